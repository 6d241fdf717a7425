/*
 * Runs GitService's read-only queries (repository check, branch, changed file count, file list)
 * against real throwaway repositories. Each test brings a TempGitRepo into a known state with file
 * writes and Git commands, then compares the answer with one worked out by hand, or with what
 * loadGitDiff finds. Four of the tests also ask about a plain temporary folder, where the answers
 * are false, nothing, 0 and an empty list instead of an error.
 */
#include "services/git/GitDiffLoader.h"
#include "services/git/GitService.h"
#include "support/TempGitRepo.h"

#include <QDir>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quelvar;
using quelvar::test::TempGitRepo;

namespace {

// Joins the names so that one comparison checks content, order and number together.
std::string joined(const QStringList &list)
{
    return list.join(QLatin1Char('|')).toStdString();
}

} // namespace

TEST(GitQueriesTest, IsRepoInWorkTreeAndSubfolderOnly)
{
    TempGitRepo repo;
    repo.write(QStringLiteral("src/deep/a.txt"), "a\n");
    QTemporaryDir plain;

    EXPECT_TRUE(GitService::isRepo(repo.path()));
    // Git looks upwards for the repository, so a folder without a .git of its own counts too.
    EXPECT_TRUE(GitService::isRepo(repo.filePath(QStringLiteral("src/deep"))));
    EXPECT_FALSE(GitService::isRepo(plain.path()));
    EXPECT_FALSE(GitService::isRepo(repo.filePath(QStringLiteral("missing"))));
}

TEST(GitQueriesTest, BranchIsNothingWhenDetachedUnbornOrNoRepository)
{
    TempGitRepo repo;
    EXPECT_EQ(GitService::branch(repo.path()), QStringLiteral("main"));
    repo.git({QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("feature/x")});
    EXPECT_EQ(GitService::branch(repo.path()), QStringLiteral("feature/x"));
    // A detached HEAD points at a commit directly, so there is no branch to name.
    repo.git({QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("--detach")});
    EXPECT_EQ(GitService::branch(repo.path()), std::nullopt);

    // Without a first commit HEAD names a branch that does not exist yet, and the answer is
    // nothing, not that name.
    TempGitRepo unborn(false);
    EXPECT_EQ(GitService::branch(unborn.path()), std::nullopt);

    QTemporaryDir plain;
    EXPECT_EQ(GitService::branch(plain.path()), std::nullopt);
}

TEST(GitQueriesTest, ChangedFileCountCountsEachPathOnce)
{
    TempGitRepo repo;
    repo.write(QStringLiteral("a.txt"), "a\n");
    repo.write(QStringLiteral("b.txt"), "b\n");
    repo.commitAll(QStringLiteral("two files"));
    EXPECT_EQ(GitService::changedFileCount(repo.path()), 0);

    // A staged rename is one entry even though "-z" prints both names.
    repo.git({QStringLiteral("mv"), QStringLiteral("a.txt"), QStringLiteral("renamed.txt")});
    repo.write(QStringLiteral("b.txt"), "changed\n");
    repo.write(QStringLiteral("new file.txt"), "n\n");
    repo.write(QStringLiteral("naïve.txt"), "n\n");
    // The new .gitignore counts as a file itself, while its rule keeps ignored.log out of the
    // count.
    repo.write(QStringLiteral(".gitignore"), "*.log\n");
    repo.write(QStringLiteral("ignored.log"), "x\n");
    // renamed.txt, b.txt, "new file.txt", naïve.txt, .gitignore
    EXPECT_EQ(GitService::changedFileCount(repo.path()), 5);

    QTemporaryDir plain;
    EXPECT_EQ(GitService::changedFileCount(plain.path()), 0);
}

TEST(GitQueriesTest, ChangedFileCountCountsTheFilesTheDiffLists)
{
    // An untracked folder of many files (nested too) beside tracked edits,
    // a rename and ignored files: the count is the number of files the
    // changes panel lists, not one for the folder.
    TempGitRepo repo;
    repo.write(QStringLiteral("a.txt"), "a\n");
    repo.write(QStringLiteral("b.txt"), "b\n");
    repo.write(QStringLiteral(".gitignore"), "*.log\n");
    repo.commitAll(QStringLiteral("start"));
    repo.git({QStringLiteral("mv"), QStringLiteral("a.txt"), QStringLiteral("renamed.txt")});
    repo.write(QStringLiteral("b.txt"), "changed\n");
    // These 40 files and deeper/g.txt make 41; with renamed.txt and b.txt the total is 43.
    // skip.log is ignored, and .gitignore is already committed.
    for (int i = 0; i < 40; ++i)
        repo.write(QStringLiteral("generated/f%1.txt").arg(i), "g\n");
    repo.write(QStringLiteral("generated/deeper/g.txt"), "g\n");
    repo.write(QStringLiteral("generated/skip.log"), "x\n");

    const DiffLoadCoordinator::LoadResult diff = loadGitDiff(repo.path());
    ASSERT_FALSE(diff.failure);
    EXPECT_EQ(diff.files.size(), 43u);
    EXPECT_EQ(GitService::changedFileCount(repo.path()), int(diff.files.size()));
}

TEST(GitQueriesTest, ListFilesInGitOrderWithLimitAndWithoutIgnored)
{
    TempGitRepo repo;
    repo.write(QStringLiteral(".gitignore"), "build/\n");
    repo.write(QStringLiteral("b.txt"), "b\n");
    repo.write(QStringLiteral("c.txt"), "c\n");
    repo.commitAll(QStringLiteral("files"));
    repo.write(QStringLiteral("d.txt"), "untracked\n");
    repo.write(QStringLiteral("é.txt"), "untracked\n");
    repo.write(QStringLiteral("build/out.o"), "ignored\n");

    // Git prints the untracked files first; the non-ASCII name comes unquoted.
    EXPECT_EQ(joined(GitService::listFiles(repo.path(), 100)), "d.txt|é.txt|.gitignore|README.md|b.txt|c.txt");
    // The limit cuts Git's order from the front, and the next line shows that 0 means no files,
    // not no limit.
    EXPECT_EQ(joined(GitService::listFiles(repo.path(), 2)), "d.txt|é.txt");
    EXPECT_TRUE(GitService::listFiles(repo.path(), 0).isEmpty());

    QTemporaryDir plain;
    EXPECT_TRUE(GitService::listFiles(plain.path(), 10).isEmpty());
}
