#include "services/git/GitDiffLoader.h"
#include "support/TempGitRepo.h"
#include "support/Wait.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quelvar;
using quelvar::test::TempGitRepo;
using quelvar::test::waitUntil;
using Phase = DiffLoadCoordinator::Phase;

TEST(GitDiffLoaderTest, LoadsARepositoryAndReportsGitFailures)
{
    TempGitRepo repo;
    repo.write(QStringLiteral("README.md"), "changed\n");
    repo.write(QStringLiteral("new.txt"), "new\n");
    QTemporaryDir plain;

    DiffLoadCoordinator coordinator(gitDiffLoader());
    std::vector<FileDiff> received;
    coordinator.reload(repo.path(), [&](const std::vector<FileDiff> &files) { received = files; });
    ASSERT_TRUE(waitUntil([&] { return coordinator.phase() != Phase::loading(); }, quelvar::test::waitCeilingMs));
    ASSERT_EQ(coordinator.phase(), Phase::loaded());
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].path, QStringLiteral("README.md"));
    EXPECT_EQ(received[1].path, QStringLiteral("new.txt"));

    // Not a repository: a failure with Git's words, and the list stays.
    coordinator.reload(plain.path());
    ASSERT_TRUE(waitUntil([&] { return coordinator.phase() != Phase::loading(); }, quelvar::test::waitCeilingMs));
    EXPECT_EQ(coordinator.phase().kind, Phase::Kind::failed);
    EXPECT_TRUE(coordinator.phase().message.contains(QStringLiteral("not a git repository"), Qt::CaseInsensitive))
        << coordinator.phase().message.toStdString();
    EXPECT_EQ(coordinator.files().size(), 2u);
}
