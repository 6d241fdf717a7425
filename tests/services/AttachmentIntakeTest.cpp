/*
 * Exercises how pasted and dropped content turns into image attachments: image files are kept
 * where they are, while raw image data is written to a new file in the attachments folder. Pasting
 * returns its list at once; dropping goes through load(), which reports later through a callback
 * from the event loop. The fixture supplies source files and builds the clipboard or drag
 * payloads. Cases within one test share the attachments folder, so saved files add up from case to
 * case.
 */
#include "services/AttachmentIntake.h"

#include "support/ScratchHome.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeData>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

#include <sys/stat.h>

using namespace quelvar;
using quelvar::test::ScratchHome;
using quelvar::test::waitUntil;

namespace {

// A failed stat gives 0, so a missing file fails the comparison with 0600 or 0700. The mask also
// keeps the setuid, setgid and sticky bits.
unsigned modeOf(const QString &path)
{
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The PNG signature is enough for detection by content; the rest isn't a real picture, so nothing
// that uses these bytes may depend on decoding them.
const QByteArray kPngBytes = QByteArray("\x89PNG\r\n\x1a\n", 8) + QByteArray("not really pixels");

class AttachmentIntakeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_files.isValid()); }

    // The file object flushes and closes as it goes out of scope on return, so the caller finds
    // the bytes on disk. A repeated name overwrites the earlier file.
    QUrl file(const QString &name, const QByteArray &bytes = "text\n")
    {
        QFile f(m_files.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return QUrl::fromLocalFile(f.fileName());
    }

    static QStringList attachmentFiles()
    {
        return QDir(AttachmentIntake::directory()).entryList(QDir::Files, QDir::Name);
    }

    // Empty arguments set nothing, so mime({}) offers no format at all rather than an empty link
    // list.
    static std::unique_ptr<QMimeData> mime(const QList<QUrl> &urls, const QString &format = {},
                                           const QByteArray &bytes = {})
    {
        auto data = std::make_unique<QMimeData>();
        if (!urls.isEmpty())
            data->setUrls(urls);
        if (!format.isEmpty())
            data->setData(format, bytes);
        return data;
    }

    ScratchHome m_home;
    QTemporaryDir m_files;
};

} // namespace

TEST_F(AttachmentIntakeTest, IsImageByContentTypeElseByExtension)
{
    struct Case {
        const char *name;
        QUrl url;
        bool expected;
    };
    // Content decides when the file exists: capture has no extension but counts as an image by its
    // bytes. For a missing file only the extension is left, compared without regard to case.
    const std::vector<Case> cases = {
        {"png file", file("shot.png", kPngBytes), true},
        {"text file", file("notes.txt"), false},
        {"png content without extension", file("capture", kPngBytes), true},
        {"missing file, WEBP in capitals", QUrl::fromLocalFile("/nowhere/photo.WEBP"), true},
        {"missing file, pdf", QUrl::fromLocalFile("/nowhere/paper.pdf"), false},
        {"missing file, no extension", QUrl::fromLocalFile("/nowhere/picture"), false},
        {"folder named like an image", [this] {
             // Runs while the table is built, so the folder exists by the time isImage looks; if
             // it were missing, the .png name alone would make it an image.
             QDir(m_files.path()).mkdir("album.png");
             return QUrl::fromLocalFile(m_files.filePath("album.png"));
         }(), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(AttachmentIntake::isImage(c.url), c.expected);
    }
}

TEST_F(AttachmentIntakeTest, PasteTakesImageFilesInOrderElseSavesImageData)
{
    const QUrl first = file("b.png", kPngBytes);
    const QUrl second = file("a.jpg", "jpeg");
    const QUrl text = file("readme.txt");
    const QUrl web("https://example.com/cat.png");

    struct Case {
        const char *name;
        std::unique_ptr<QMimeData> data;
        QList<QUrl> expectedFiles; // taken where they are
        bool savesData;            // one new file holding the offered bytes
    };
    std::vector<Case> cases;
    cases.push_back({"two images and a text file", mime({first, text, second}), {first, second}, false});
    cases.push_back({"only a text file", mime({text}), {}, false});
    cases.push_back({"image file beside image data", mime({first}, "image/png", "other"), {first}, false});
    cases.push_back({"screenshot data", mime({}, "image/png", kPngBytes), {}, true});
    cases.push_back({"a web link is not a file", mime({web}), {}, false});
    cases.push_back({"web link with the image's data", mime({web}, "image/png", kPngBytes), {}, true});
    cases.push_back({"nothing", mime({}), {}, false});

    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Taken anew for each case, since files saved by earlier ones stay in the folder; only the
        // difference tells whether this case wrote anything.
        const QStringList before = attachmentFiles();
        const QList<QUrl> got = AttachmentIntake::imagesFromPasteboard(c.data.get());
        const QStringList after = attachmentFiles();
        if (!c.savesData) {
            EXPECT_EQ(got, c.expectedFiles);
            EXPECT_EQ(after, before);
            continue;
        }
        ASSERT_EQ(got.size(), 1);
        ASSERT_EQ(after.size(), before.size() + 1);
        const QString path = got.first().toLocalFile();
        EXPECT_EQ(QFileInfo(path).absolutePath(), AttachmentIntake::directory());
        EXPECT_EQ(QFileInfo(path).suffix(), "png");
        QFile saved(path);
        ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
        EXPECT_EQ(saved.readAll(), kPngBytes);
    }
    EXPECT_EQ(AttachmentIntake::imagesFromPasteboard(nullptr), QList<QUrl>());
}

TEST_F(AttachmentIntakeTest, SavedImagesArePrivateAndNamedByUuid)
{
    const auto url = AttachmentIntake::saveImageData(kPngBytes, "png");
    ASSERT_TRUE(url.has_value());
    const QFileInfo info(url->toLocalFile());
    EXPECT_EQ(modeOf(info.filePath()), 0600);
    EXPECT_EQ(modeOf(AttachmentIntake::directory()), 0700);
    const QString base = info.completeBaseName();
    // 32 hex digits and 4 hyphens, without braces.
    EXPECT_EQ(base.size(), 36);
    EXPECT_EQ(base, base.toUpper());

    EXPECT_FALSE(AttachmentIntake::saveImageData({}, "png"));
    EXPECT_FALSE(AttachmentIntake::saveImage(QVariant(QByteArray("not an image value"))));
    EXPECT_FALSE(AttachmentIntake::saveImage(QVariant()));
}

TEST_F(AttachmentIntakeTest, FolderIsRecreatedWhenDeleted)
{
    // This call makes sure there is a folder to delete. After the removal, the next call to
    // directory() has to create it again, so the isDir check must come after that call.
    const QString folder = AttachmentIntake::directory();
    ASSERT_TRUE(QDir(folder).removeRecursively());
    EXPECT_EQ(AttachmentIntake::directory(), folder);
    EXPECT_TRUE(QFileInfo(folder).isDir());
}

TEST_F(AttachmentIntakeTest, DropCallsBackOnceLaterWithImagesInDropOrder)
{
    const QUrl a = file("a.png", kPngBytes);
    const QUrl b = file("b.gif", "GIF89a");
    const QUrl text = file("c.txt");
    const QUrl web("https://example.com/d.png");

    struct Case {
        const char *name;
        std::unique_ptr<QMimeData> data;
        QList<QUrl> expectedFiles;
        QString savedExtension; // empty: nothing written
    };
    std::vector<Case> cases;
    cases.push_back({"files in order, text and web link skipped", mime({b, text, web, a}), {b, a}, {}});
    cases.push_back({"WebP data", mime({}, "image/webp", "RIFFxxxxWEBP"), {}, "webp"});
    cases.push_back({"JPEG data from a browser", mime({web}, "image/jpeg", "jpeg"), {}, "jpeg"});
    cases.push_back({"image data of an unknown type", mime({}, "image/x-made-up", "bytes"), {}, "png"});
    cases.push_back({"only text", mime({text}), {}, {}});
    cases.push_back({"nothing at all", mime({}), {}, {}});

    for (Case &c : cases) {
        SCOPED_TRACE(c.name);
        QObject receiver;
        int calls = 0;
        QList<QUrl> got;
        // load() must take what it needs from the mime data before it returns, because the data is
        // destroyed right afterwards while the callback is still to come.
        AttachmentIntake::load(c.data.get(), &receiver, [&](QList<QUrl> urls) {
            ++calls;
            got = std::move(urls);
        });
        c.data.reset(); // the drop's data goes away with its event
        EXPECT_EQ(calls, 0) << "called from inside load()";
        ASSERT_TRUE(waitUntil([&] { return calls > 0; }));
        waitUntil([] { return false; }, 30); // a second call would come now
        EXPECT_EQ(calls, 1);
        // Saved data gets a generated name, so there the suffix and folder are checked instead of
        // the full link: image/webp gives webp, while an unknown image type gives png.
        if (c.savedExtension.isEmpty()) {
            EXPECT_EQ(got, c.expectedFiles);
            continue;
        }
        ASSERT_EQ(got.size(), 1);
        EXPECT_EQ(QFileInfo(got.first().toLocalFile()).suffix(), c.savedExtension);
        EXPECT_EQ(QFileInfo(got.first().toLocalFile()).absolutePath(), AttachmentIntake::directory());
    }
}

TEST_F(AttachmentIntakeTest, DropDoesNotCallBackAReceiverThatIsGone)
{
    auto receiver = std::make_unique<QObject>();
    bool called = false;
    auto data = mime({file("a.png", kPngBytes)});
    AttachmentIntake::load(data.get(), receiver.get(), [&](QList<QUrl>) { called = true; });
    // Destroyed before the event loop runs again, so the pending callback has to be dropped with
    // its receiver. The mime data stays alive throughout.
    receiver.reset();
    waitUntil([] { return false; }, 200);
    EXPECT_FALSE(called);
}
