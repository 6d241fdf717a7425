/*
 * Checks how a link to a source file, with an optional line range, becomes a checked location
 * inside a working folder. SourceReference::parse only splits text into path and range; the
 * resolve tests go further and need real files, folders, symbolic links and permissions, which the
 * fixture builds in a temporary folder. A link that leads outside the working folder, or to
 * something missing or unreadable, must give no result. Further tests cover the id text, QUrl and
 * QVariant input, and the fallback to the current folder.
 */
#include "core/SourceReference.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using namespace quelvar;

namespace {

using Kind = SourceReference::Kind;

// A working folder "app" holding src/app.ts, docs/, an unreadable file and
// symbolic links, next to a folder "elsewhere" that lies outside it.
class SourceReferenceResolve : public ::testing::Test {
protected:
    // A fatal failure in here keeps the test body from running, so the tests can rely on the whole
    // tree being there.
    void SetUp() override
    {
        ASSERT_TRUE(m_tmp.isValid());
        QDir base(m_tmp.path());
        ASSERT_TRUE(base.mkpath("app/src") && base.mkpath("app/docs") && base.mkpath("elsewhere"));
        write("app/src/app.ts", "let x = 1;\n");
        write("app/src/secret.ts", "secret\n");
        write("elsewhere/file.txt", "outside\n");
        // Comes after the write, since the empty permission set also takes away the right to open
        // the file for writing.
        QFile::setPermissions(root() + "/src/secret.ts", QFileDevice::Permissions());
        // A relative target is read from the folder that holds the link, so "../elsewhere" starts
        // at app and lands beside it.
        ASSERT_TRUE(QFile::link("../elsewhere/file.txt", root() + "/link-out"));
        ASSERT_TRUE(QFile::link("../elsewhere", root() + "/linkdir-out"));
        ASSERT_TRUE(QFile::link("src/app.ts", root() + "/link-in"));
    }

    // Returns void because the ASSERT macros need it. The file is flushed and closed when the
    // local QFile goes out of scope.
    void write(const QString &relative, const QByteArray &bytes)
    {
        QFile file(QDir(m_tmp.path()).filePath(relative));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    QString root() const { return m_tmp.path() + "/app"; }
    QUrl folder() const { return QUrl::fromLocalFile(root()); }

    // Removes the tree when destroyed. GoogleTest builds a new fixture for each test, so no test
    // sees files changed by another.
    QTemporaryDir m_tmp;
};

// Both line numbers left empty mean that the link names no range.
struct Expected {
    QString relative; // inside the working folder; "" is the folder itself
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    Kind kind = Kind::file;
};

} // namespace

TEST_F(SourceReferenceResolve, LinkFormsTable)
{
    const QString r = root();
    const QString outsideFile = m_tmp.path() + "/elsewhere/file.txt";
    struct Case {
        QString link;
        std::optional<Expected> expected;
        bool needsPermissions = false;
    };
    const std::vector<Case> cases = {
        {"src/app.ts#L12-L20", Expected{"src/app.ts", 12, 20}},
        {"src/app.ts#L12-20", Expected{"src/app.ts", 12, 20}},
        {"src/app.ts:12-20", Expected{"src/app.ts", 12, 20}},
        {"src/app.ts#L7", Expected{"src/app.ts", 7, 7}},
        {"src/app.ts:7", Expected{"src/app.ts", 7, 7}},
        {"src/app.ts#L20-L12", Expected{"src/app.ts", 20, 20}},
        {"src/app.ts", Expected{"src/app.ts", {}, {}}},
        {"src/../src/app.ts", Expected{"src/app.ts", {}, {}}},
        {"docs", Expected{"docs", {}, {}, Kind::directory}},
        {".", Expected{"", {}, {}, Kind::directory}},
        {r + "/src/app.ts#L3", Expected{"src/app.ts", 3, 3}},
        {"file://" + r + "/src/app.ts:5", Expected{"src/app.ts", 5, 5}},
        {"file://" + r + "/src/app.ts#L5", Expected{"src/app.ts", {}, {}}},
        {"link-in:2", Expected{"link-in", 2, 2}},
        // Outside the folder, however it is written.
        {"../elsewhere/file.txt", std::nullopt},
        {"src/../../elsewhere/file.txt", std::nullopt},
        {outsideFile, std::nullopt},
        {"/", std::nullopt},
        // Links inside the folder that lead out of it.
        {"link-out", std::nullopt},
        {"link-out:3", std::nullopt},
        {"linkdir-out/file.txt", std::nullopt},
        {"linkdir-out", std::nullopt},
        // Missing or unreadable.
        {"src/missing.ts", std::nullopt},
        {"src/app.ts#L99999999999999999999", std::nullopt},
        {"src/secret.ts", std::nullopt, true},
    };
    // The effective user id is the one that decides file access.
    const bool privileged = ::geteuid() == 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.link.toStdString());
        if (c.needsPermissions && privileged)
            continue; // the superuser can read any file
        const auto got = SourceReference::resolve(c.link, folder());
        if (!c.expected) {
            // The streamed text is evaluated only when the check fails, which is when got holds a
            // value.
            EXPECT_FALSE(got.has_value()) << got->fileURL.toString().toStdString();
            continue;
        }
        ASSERT_TRUE(got.has_value());
        // For the folder itself nothing is appended, because a trailing slash would make the URL
        // differ.
        const QString path = c.expected->relative.isEmpty() ? r : r + "/" + c.expected->relative;
        // The path is cleaned but links are not replaced by their targets: "src/../src/app.ts"
        // gives src/app.ts, yet "link-in:2" still names link-in.
        EXPECT_EQ(got->fileURL, QUrl::fromLocalFile(path));
        EXPECT_EQ(got->startLine, c.expected->start);
        EXPECT_EQ(got->endLine, c.expected->end);
        EXPECT_EQ(got->kind, c.expected->kind);
    }
}

TEST_F(SourceReferenceResolve, IdentityNamesPathAndRange)
{
    const QString r = root();
    struct Case {
        QString link;
        QString id;
    };
    // A range is written in full even for one line, so "#L4" ends in ":4-4". A directory ends in
    // ":directory" whether or not the link had a line, as "docs:3" shows.
    for (const Case &c : {Case{"src/app.ts:12-20", r + "/src/app.ts:12-20"},
                          Case{"src/app.ts#L4", r + "/src/app.ts:4-4"},
                          Case{"src/app.ts", r + "/src/app.ts:full"},
                          Case{"docs", r + "/docs:directory"},
                          Case{"docs:3", r + "/docs:directory"}}) {
        SCOPED_TRACE(c.link.toStdString());
        const auto got = SourceReference::resolve(c.link, folder());
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->id(), c.id);
    }
    // Built by hand to reach a start without an end, a state the links above do not produce; the
    // id then repeats the start.
    const SourceReference noEnd{QUrl::fromLocalFile("/w/a.ts"), 9, std::nullopt, Kind::file};
    EXPECT_EQ(noEnd.id(), "/w/a.ts:9-9");
}

TEST_F(SourceReferenceResolve, UrlAndVariantLinks)
{
    const QString r = root();
    QUrl withFragment = QUrl::fromLocalFile(r + "/src/app.ts");
    withFragment.setFragment("L5");

    const auto fromFileUrl = SourceReference::resolve(withFragment, folder());
    ASSERT_TRUE(fromFileUrl.has_value());
    EXPECT_EQ(fromFileUrl->startLine, std::nullopt); // the fragment is not part of the path

    // A relative QUrl differs from the file URL above: its fragment does count as a line range.
    const auto relative = SourceReference::resolve(QUrl("src/app.ts#L4-L6"), folder());
    ASSERT_TRUE(relative.has_value());
    EXPECT_EQ(relative->startLine, 4);
    EXPECT_EQ(relative->endLine, 6);

    EXPECT_FALSE(SourceReference::resolve(QUrl("mailto:someone@example.com"), folder()));
    // The path ends like a real file in the folder, so this shows that the scheme alone rules the
    // link out.
    EXPECT_FALSE(SourceReference::resolve(QUrl("https://example.com/src/app.ts"), folder()));
    EXPECT_FALSE(SourceReference::resolve(QUrl::fromLocalFile(m_tmp.path() + "/elsewhere/file.txt"), folder()));

    // A variant is accepted when it holds a QUrl or a QString; a number or an empty variant gives
    // no result.
    EXPECT_TRUE(SourceReference::resolve(QVariant(QUrl("src/app.ts")), folder()));
    EXPECT_TRUE(SourceReference::resolve(QVariant(QString("src/app.ts:1")), folder()));
    EXPECT_FALSE(SourceReference::resolve(QVariant(42), folder()));
    EXPECT_FALSE(SourceReference::resolve(QVariant(), folder()));
}

TEST_F(SourceReferenceResolve, FallsBackToTheCurrentFolderOnlyInsideTheWorkingFolder)
{
    // The current folder belongs to the whole process, so it is saved here for the tests that run
    // later.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(root() + "/src"));
    // There is no app.ts directly in the working folder, so only the current folder, app/src, can
    // supply it.
    const auto inside = SourceReference::resolve(QString("app.ts:2"), folder());
    ASSERT_TRUE(QDir::setCurrent(m_tmp.path() + "/elsewhere"));
    // The file does exist in the current folder, so the refusal comes from its place outside the
    // working folder.
    const auto outside = SourceReference::resolve(QString("file.txt"), folder());
    // Put back before the results are checked, since a failing ASSERT below would leave the test
    // early.
    QDir::setCurrent(previous);

    ASSERT_TRUE(inside.has_value());
    EXPECT_EQ(inside->fileURL, QUrl::fromLocalFile(root() + "/src/app.ts"));
    EXPECT_FALSE(outside.has_value());
}

TEST(SourceReferenceParse, PathAndRange)
{
    using P = SourceReference::Parsed;
    struct Case {
        QString text;
        P expected;
    };
    // These are plain texts, and the files need not exist. A suffix counts only at the very end,
    // so "C:12 notes" stays whole, and "#L" without digits stays in the path. An unreadable start
    // leaves the suffix in the path, whereas an unreadable end falls back to the start, giving
    // 5-5.
    const std::vector<Case> cases = {
        {"a.ts#L12-L20", P{"a.ts", 12, 20}},
        {"a.ts#L12-20", P{"a.ts", 12, 20}},
        {"a.ts:12-20", P{"a.ts", 12, 20}},
        {"a.ts#L20-L12", P{"a.ts", 20, 20}},
        {"a.ts:20-12", P{"a.ts", 20, 20}},
        {"a.ts#L7", P{"a.ts", 7, 7}},
        {"a.ts", P{"a.ts", {}, {}}},
        {"a.ts#L", P{"a.ts#L", {}, {}}},
        {"a.ts#L99999999999999999999", P{"a.ts#L99999999999999999999", {}, {}}},
        // A trailing ":12" counts even after a "#L" form that cannot be read.
        {"a#L99999999999999999999:12", P{"a#L99999999999999999999", 12, 12}},
        // The large end does not read; the start is kept for both.
        {"a.ts#L5-L99999999999999999999", P{"a.ts", 5, 5}},
        {"file:///w/a.ts#L3", P{"/w/a.ts", {}, {}}},
        {"file:///w/a.ts:3", P{"/w/a.ts", 3, 3}},
        {"C:12 notes", P{"C:12 notes", {}, {}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        EXPECT_EQ(SourceReference::parse(c.text), c.expected);
    }
}
