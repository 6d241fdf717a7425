/*
 * Checks that tests stay apart from the user's own setup: the support folder and the settings lie
 * in the scratch home, and a temporary repository commits under a test identity. The ScratchHome
 * has to exist before SupportFolder is asked for a path.
 */
#include "services/SupportFolder.h"
#include "support/ScratchHome.h"
#include "support/TempGitRepo.h"

#include <QFileInfo>

#include <gtest/gtest.h>

using namespace quelvar;

TEST(SupportFolder, IsTheScratchHomeAndPrivateToTheUser)
{
    test::ScratchHome home;
    // Nothing exists yet, so the folders and permissions checked below come from the subfolder()
    // call.
    EXPECT_FALSE(QFileInfo::exists(home.path()));
    const QString sessions = SupportFolder::subfolder(QStringLiteral("sessions"));
    ASSERT_FALSE(sessions.isEmpty());
    EXPECT_EQ(SupportFolder::path(), home.path());
    for (const QString &p : {home.path(), sessions}) {
        QFileInfo info(p);
        EXPECT_TRUE(info.isDir()) << p.toStdString();
        // Leaves the owner's bits out: mode 0700 gives an empty set and passes, while 0750 leaves
        // ReadGroup and ExeGroup and fails.
        EXPECT_EQ(info.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                        QFile::WriteOther | QFile::ExeOther),
                  QFile::Permissions())
            << p.toStdString();
    }
}

TEST(SupportFolder, SettingsLiveInTheScratchHome)
{
    test::ScratchHome home;
    auto settings = home.settings();
    settings->setValue(QStringLiteral("selectedModelID"), QStringLiteral("m"));
    settings->sync();
    EXPECT_TRUE(settings->fileName().startsWith(home.path())) << settings->fileName().toStdString();
}

TEST(TempGitRepo, CommitsWithTheIsolatedIdentity)
{
    test::TempGitRepo repo;
    repo.write(QStringLiteral("a/b.txt"), "hello\n");
    const QString id = repo.commitAll(QStringLiteral("Add b"));
    // A full SHA-1 commit ID has 40 hex digits; an abbreviated one would fail.
    EXPECT_EQ(id.size(), 40);
    EXPECT_EQ(repo.git({QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%an <%ae>")}).trimmed(),
              QStringLiteral("Quelvar Test <test@quelvar.invalid>"));
    EXPECT_EQ(repo.git({QStringLiteral("branch"), QStringLiteral("--show-current")}).trimmed(),
              QStringLiteral("main"));
}
