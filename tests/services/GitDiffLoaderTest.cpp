/*
 * Loads diffs of temporary repositories through the real Git loader and checks the file list that
 * comes out. One test goes through DiffLoadCoordinator, whose reload() returns before the result
 * is there, so it waits for the phase to leave loading before it reads the phase or the files. The
 * other calls loadGitDiff() directly and needs no wait, because the result is its return value.
 */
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
    // Letter case is ignored, so n comes before R; by code point README.md would be first.
    EXPECT_EQ(received[0].path, QStringLiteral("new.txt"));
    EXPECT_EQ(received[1].path, QStringLiteral("README.md"));

    // Not a repository: a failure with Git's words, and the list stays.
    coordinator.reload(plain.path());
    // This wait relies on reload() entering the loading phase before it returns; otherwise it
    // would end at once on the first load's loaded phase.
    ASSERT_TRUE(waitUntil([&] { return coordinator.phase() != Phase::loading(); }, quelvar::test::waitCeilingMs));
    EXPECT_EQ(coordinator.phase().kind, Phase::Kind::failed);
    EXPECT_TRUE(coordinator.phase().message.contains(QStringLiteral("not a git repository"), Qt::CaseInsensitive))
        << coordinator.phase().message.toStdString();
    EXPECT_EQ(coordinator.files().size(), 2u);
}

TEST(GitDiffLoaderTest, ListsFilesInNaturalOrder)
{
    // Tracked and untracked files, numbered names, a letter's case and
    // folders: one list in the order a person reads it, not Git's tracked-
    // then-untracked code-point order.
    TempGitRepo repo;
    for (const char *name : {"f1.txt", "f10.txt", "f100.txt", "f11.txt", "f2.txt"})
        repo.write(QString::fromLatin1(name), "old\n");
    repo.commitAll(QStringLiteral("numbered"));
    for (const char *name : {"f1.txt", "f10.txt", "f100.txt", "f11.txt", "f2.txt"})
        repo.write(QString::fromLatin1(name), "new\n");
    for (const char *name : {"f3.txt", "F20.txt", "src/f9.txt", "src/f10.txt", "src-old/a.txt"})
        repo.write(QString::fromLatin1(name), "added\n");

    const DiffLoadCoordinator::LoadResult result = loadGitDiff(repo.path());
    ASSERT_FALSE(result.failure);
    QStringList paths;
    for (const FileDiff &file : result.files)
        paths << file.path;
    // Numbers compare by value and case is ignored, so F20 falls between f11 and f100. Files at
    // the root precede folders, and src precedes src-old although '-' sorts before '/' by code
    // point.
    EXPECT_EQ(paths, (QStringList{"f1.txt", "f2.txt", "f3.txt", "f10.txt", "f11.txt", "F20.txt", "f100.txt",
                                  "src/f9.txt", "src/f10.txt", "src-old/a.txt"}));
}
