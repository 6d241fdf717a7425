/*
 * Covers how files are handed to the desktop: revealing an item through the file manager's D-Bus
 * service, opening documents, and starting programs detached. The fixture builds a scratch
 * directory with a plain file and a folder, and gives DesktopFileManager an opener that only
 * records paths, so no real application starts. Tests call serveFileManager() when the service
 * should exist and leave it out to reach the fallback. The last test needs no bus and inspects a
 * real child process instead.
 */
#include "platform/DesktopHandOver.h"
#include "platform/FileManager.h"

#include "support/PrivateBus.h"
#include "support/Wait.h"

#include <QDBusConnection>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

using quelvar::DesktopFileManager;

namespace {

// A stand-in for the desktop's file manager, on a private bus.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // One entry per call, so the size counts calls and each list keeps the addresses that came
    // together.
    QList<QStringList> shownItems;

public slots:
    // The slot's name and parameter types form the D-Bus method that callers look up, so changing
    // either makes the call fail. The second string is ignored.
    void ShowItems(const QStringList &uris, const QString &) { shownItems.append(uris); }
};

class FileManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (bus.address.isEmpty())
            GTEST_SKIP() << "dbus-daemon is not installed";
        client = bus.connect(QStringLiteral("client"));
        ASSERT_TRUE(client.isConnected());
        file = dir.filePath(QStringLiteral("notes.txt"));
        writeFile(file, QFile::ReadOwner | QFile::WriteOwner);
        QDir(dir.path()).mkdir(QStringLiteral("worktree"));
        folder = dir.filePath(QStringLiteral("worktree"));
    }

    // Puts the fake file manager on the bus.
    void serveFileManager()
    {
        service = bus.connect(QStringLiteral("file-manager"));
        // The object is registered before the name is claimed, so a caller that sees the name
        // finds the object already there.
        ASSERT_TRUE(service.registerObject(QString::fromLatin1(DesktopFileManager::objectPath), &fake,
                                           QDBusConnection::ExportAllSlots));
        ASSERT_TRUE(service.registerService(QString::fromLatin1(DesktopFileManager::serviceName)));
    }

    static void writeFile(const QString &path, QFile::Permissions permissions)
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("x\n");
        f.close();
        // Set explicitly after writing, so the executable bit depends on the argument and not on
        // defaults.
        ASSERT_TRUE(f.setPermissions(permissions));
    }

    DesktopFileManager manager() const
    {
        // The lambda keeps a pointer to the fixture, so the returned manager must not be used
        // after the fixture is gone. Returning true reports every open as successful.
        return DesktopFileManager(client, [this](const QUrl &url) {
            opened.append(url.toLocalFile());
            return true;
        });
    }

    quelvar::test::PrivateBus bus;
    FakeFileManager fake;
    QDBusConnection service{QString()};
    QDBusConnection client{QString()};
    QTemporaryDir dir;
    QString file, folder;
    // Mutable because the lambda in the const manager() sees a const fixture and still has to
    // append.
    mutable QStringList opened;
};

} // namespace

TEST_F(FileManagerTest, RevealSelectsTheItemItselfAndOpensNothing)
{
    serveFileManager();
    DesktopFileManager files = manager();
    files.revealItem(file);
    files.revealItem(folder + QStringLiteral("/")); // a folder, written with its slash
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return fake.shownItems.size() == 2; }));
    EXPECT_EQ(fake.shownItems.at(0), QStringList{QUrl::fromLocalFile(file).toString()});
    // The trailing slash is gone from the address: with it, the path would name the folder's
    // contents rather than the folder as an item.
    EXPECT_EQ(fake.shownItems.at(1), QStringList{QUrl::fromLocalFile(folder).toString()});
    // The condition never holds, so this just runs the event loop for a while and gives a late,
    // unwanted open the chance to show up.
    quelvar::test::waitUntil([] { return false; }, 100);
    EXPECT_TRUE(opened.isEmpty());
}

TEST_F(FileManagerTest, WithoutAFileManagerRevealOpensTheHoldingFolder)
{
    DesktopFileManager files = manager();
    files.revealItem(file);
    files.revealItem(folder);
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return opened.size() == 2; }));
    // Even for the folder it is the parent that opens, so both reveals give the scratch directory.
    EXPECT_EQ(opened, (QStringList{dir.path(), dir.path()}));
}

TEST_F(FileManagerTest, OnlyDocumentsThatCannotRunAreOpened)
{
    const QString program = dir.filePath(QStringLiteral("build.sh"));
    writeFile(program, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString launcher = dir.filePath(QStringLiteral("evil.desktop"));
    // It has no executable bit, so this case can only be refused for being a desktop entry.
    writeFile(launcher, QFile::ReadOwner | QFile::WriteOwner);
    const QString link = dir.filePath(QStringLiteral("innocent.txt"));
    // The link has a harmless name but points to build.sh, so the decision has to follow the
    // target.
    ASSERT_TRUE(QFile::link(program, link));

    DesktopFileManager files = manager();
    const struct {
        QString path;
        bool opens;
    } cases[] = {
        {file, true},    {program, false}, {launcher, false},
        {link, false},   {folder, false},  {dir.filePath(QStringLiteral("missing.txt")), false},
        {QString(), false},
    };
    for (const auto &c : cases) {
        opened.clear();
        EXPECT_EQ(files.openFile(c.path), c.opens) << c.path.toStdString();
        // An accepted path must reach the opener exactly once and unchanged; a refused one must
        // not reach it at all.
        EXPECT_EQ(opened, c.opens ? QStringList{c.path} : QStringList()) << c.path.toStdString();
    }
}

// A hand-over starts the program in a session of its own, away from the
// application's, and says so only when the program really runs.
TEST(DesktopHandOver, StartsTheProgramDetachedOrSaysItCouldNot)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString plain = dir.filePath(QStringLiteral("plain.sh"));
    QFile script(plain);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write("#!/bin/sh\n");
    script.close();
    EXPECT_FALSE(quelvar::DesktopHandOver::startDetached(plain, {})) << "not executable";
    EXPECT_FALSE(quelvar::DesktopHandOver::startDetached(dir.filePath(QStringLiteral("missing")), {}));

    // Its parent and its session, once its input (/dev/null) has ended.
    const QString report = dir.filePath(QStringLiteral("ids"));
    // The report path follows the -c script and so becomes its $0. cat returns only at end of
    // input, so an inherited terminal would block here. In /proc/PID/stat field 4 is the parent
    // and field 6 the session. Writing to a .part file and renaming it means the report exists
    // only once it is complete.
    ASSERT_TRUE(quelvar::DesktopHandOver::startDetached(
        QStringLiteral("/bin/sh"),
        {QStringLiteral("-c"), QStringLiteral("cat; set -- $(cat /proc/$$/stat); echo $4 $6 > \"$0.part\" && mv \"$0.part\" \"$0\""),
         report}));
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return QFile::exists(report); }));
    QFile ids(report);
    ASSERT_TRUE(ids.open(QIODevice::ReadOnly));
    const QList<QByteArray> fields = ids.readAll().trimmed().split(' ');
    ASSERT_EQ(fields.size(), 2);
    EXPECT_NE(fields[0].toLong(), long(::getpid())) << "not this process's child";
    // getsid(0) gives the calling process's own session, which a detached program must have left.
    EXPECT_NE(fields[1].toLong(), long(::getsid(0))) << "not in this process's session";
}

#include "FileManagerTest.moc"
