/*
 * Tests the snapshots GitService takes of a work tree, the baseline and change count built on
 * them, and the restore. A snapshot is a commit of what is on disk, made without touching the
 * user's index, HEAD or refs; userState and tree capture those and the files on disk, so a test
 * can compare before and after. A restore takes two commits, the one to go back to and a safety
 * snapshot taken just before, and it refuses when the second is missing or when it would cost
 * files the safety snapshot does not hold.
 */
#include "services/Diagnostics.h"
#include "services/git/GitService.h"
#include "services/git/Ship.h"
#include "support/TempGitRepo.h"
#include "support/TestEnvironment.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>

using namespace quelvar;
using quelvar::test::TempGitRepo;

namespace {

// Points the temporary folder at a fresh one for the test, so that nothing a
// snapshot leaves behind can hide among other processes' files.
class PrivateTmp {
public:
    // m_dir is declared first and so is created in the old temporary folder, before TMPDIR
    // changes. The tests create this object before the repository, so it outlives the repository.
    PrivateTmp() : m_previous(qgetenv("TMPDIR")) { qputenv("TMPDIR", m_dir.path().toLocal8Bit()); }
    ~PrivateTmp()
    {
        // An unset variable and an empty one both read as empty; either ends up unset.
        if (m_previous.isEmpty())
            qunsetenv("TMPDIR");
        else
            qputenv("TMPDIR", m_previous);
    }
    // What snapshots left behind: anything named like their index files.
    QStringList leftovers() const
    {
        // System makes special files and dangling links count as well. The pattern must follow the
        // name the snapshots give their index files, or the list stays empty whatever they leave.
        return QDir(m_dir.path()).entryList({QStringLiteral("quelvar-snapshot-*")},
                                            QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }

private:
    QTemporaryDir m_dir;
    QByteArray m_previous;
};

// Every file under the work tree (outside .git) with its bytes.
std::map<QString, QByteArray> tree(const TempGitRepo &repo)
{
    // A map sorts by path, so two results compare equal whatever order the folder walk takes.
    // Empty folders leave no trace in it.
    std::map<QString, QByteArray> files;
    QDirIterator it(repo.path(), QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    const QDir root(repo.path());
    while (it.hasNext()) {
        const QString path = root.relativeFilePath(it.next());
        // Snapshots add objects under .git, so that folder is left out; the slash keeps .gitignore
        // in the result.
        if (!path.startsWith(QLatin1String(".git/")))
            files[path] = repo.read(path);
    }
    return files;
}

// What a snapshot must leave as it was. The defaulted comparison takes in any field added later.
struct UserState {
    // Compared as raw bytes, so that even a refresh of the index counts as a change.
    QByteArray index;
    QString status;
    QString head;
    QString refs;
    bool operator==(const UserState &) const = default;
};

UserState userState(const TempGitRepo &repo)
{
    QString head;
    repo.gitStatus({QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("-q"), QStringLiteral("HEAD")},
                   &head);
    QString refs;
    repo.gitStatus({QStringLiteral("for-each-ref")}, &refs);
    // The braces evaluate from left to right, so the index is read before status runs, which may
    // itself refresh and rewrite the index file.
    return {repo.read(QStringLiteral(".git/index")), repo.git({QStringLiteral("status"), QStringLiteral("--porcelain")}),
            head, refs};
}

QString show(const TempGitRepo &repo, const QString &commit, const QString &path)
{
    return repo.git({QStringLiteral("show"), commit + QLatin1Char(':') + path});
}

// A repository with staged, unstaged and untracked changes, an ignored file
// and a tracked file that an ignore rule also matches.
void makeBusy(const TempGitRepo &repo)
{
    repo.write(QStringLiteral(".gitignore"), "*.log\n");
    repo.write(QStringLiteral("tracked.txt"), "v1\n");
    repo.write(QStringLiteral("gone.txt"), "g\n");
    repo.write(QStringLiteral("keep.log"), "tracked although ignored\n");
    // keep.log matches *.log, so git add would refuse it without -f. Once it is tracked, the rule
    // no longer applies to it.
    repo.git({QStringLiteral("add"), QStringLiteral("-f"), QStringLiteral("keep.log")});
    repo.commitAll(QStringLiteral("busy"));
    // tracked.txt ends with three versions: v1 in HEAD, v2 in the index and v3 on disk, so a test
    // can tell which one a snapshot took.
    repo.write(QStringLiteral("tracked.txt"), "v2 staged\n");
    repo.git({QStringLiteral("add"), QStringLiteral("tracked.txt")});
    repo.write(QStringLiteral("tracked.txt"), "v3 on disk\n");
    repo.remove(QStringLiteral("gone.txt"));
    repo.write(QStringLiteral("new/ünïcode.txt"), "new\n");
    repo.write(QStringLiteral("debug.log"), "ignored\n");
}

} // namespace

TEST(GitSnapshotTest, SnapshotRecordsTheDiskAndLeavesTheUserStateAlone)
{
    PrivateTmp tmp;
    TempGitRepo repo;
    makeBusy(repo);
    const UserState before = userState(repo);

    const std::optional<QString> snap = GitService::snapshotWorkingTree(repo.path());
    ASSERT_TRUE(snap);
    EXPECT_EQ(show(repo, *snap, QStringLiteral("tracked.txt")), QStringLiteral("v3 on disk\n"));
    EXPECT_EQ(show(repo, *snap, QStringLiteral("new/ünïcode.txt")), QStringLiteral("new\n"));
    EXPECT_EQ(show(repo, *snap, QStringLiteral("keep.log")), QStringLiteral("tracked although ignored\n"));
    const QString files = repo.git({QStringLiteral("ls-tree"), QStringLiteral("-r"), QStringLiteral("--name-only"),
                                    QStringLiteral("-z"), *snap});
    EXPECT_FALSE(files.contains(QStringLiteral("gone.txt")));
    EXPECT_FALSE(files.contains(QStringLiteral("debug.log")));
    // %P prints all parents, so this also checks that HEAD's commit is the one and only parent.
    EXPECT_EQ(repo.git({QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%P|%s"), *snap}).trimmed(),
              before.head.trimmed() + QStringLiteral("|Quelvar workspace snapshot"));

    // Baselines and counts take snapshots and run status: still nothing of
    // the user's changes, the index file included, byte for byte.
    EXPECT_TRUE(GitService::workspaceBaseline(repo.path()));
    // Checks that a count comes back, whatever its value; it is run for its effect on the user's
    // state.
    EXPECT_TRUE(GitService::changedFileCount(repo.path(), *snap));
    EXPECT_EQ(userState(repo), before);
    EXPECT_TRUE(tmp.leftovers().isEmpty()) << tmp.leftovers().join(' ').toStdString();
}

TEST(GitSnapshotTest, SnapshotWithoutCommitsIsARootCommitAndOutsideARepositoryNothing)
{
    PrivateTmp tmp;
    TempGitRepo repo(false);
    repo.write(QStringLiteral("a.txt"), "a\n");
    const std::optional<QString> snap = GitService::snapshotWorkingTree(repo.path());
    ASSERT_TRUE(snap);
    // --parents prints the commit and then its parents, so the bare identifier means there are
    // none.
    EXPECT_EQ(repo.git({QStringLiteral("rev-list"), QStringLiteral("--parents"), QStringLiteral("-n1"), *snap}).trimmed(),
              *snap);

    QTemporaryDir plain;
    EXPECT_EQ(GitService::snapshotWorkingTree(plain.path()), std::nullopt);
    EXPECT_EQ(GitService::workspaceBaseline(plain.path()), std::nullopt);
    EXPECT_TRUE(tmp.leftovers().isEmpty()) << tmp.leftovers().join(' ').toStdString();
}

TEST(GitSnapshotTest, BaselineAndChangesSinceIt)
{
    TempGitRepo repo;
    const QString head = repo.head();
    const std::optional<QString> clean = GitService::workspaceBaseline(repo.path());
    // With nothing changed no snapshot is needed: the baseline is HEAD itself.
    EXPECT_EQ(clean, head);
    EXPECT_EQ(GitService::changedFileCount(repo.path(), *clean), 0);

    repo.write(QStringLiteral("README.md"), "edited\n");
    repo.write(QStringLiteral("new.txt"), "new\n");
    EXPECT_EQ(GitService::changedFileCount(repo.path(), *clean), 2);

    const std::optional<QString> dirty = GitService::workspaceBaseline(repo.path());
    ASSERT_TRUE(dirty);
    EXPECT_NE(*dirty, head);
    EXPECT_EQ(repo.git({QStringLiteral("rev-parse"), *dirty + QStringLiteral("^")}).trimmed(), head);
    // From the new baseline the same disk counts 0, where it counted 2 from the clean one: the
    // snapshot already holds both changes.
    EXPECT_EQ(GitService::changedFileCount(repo.path(), *dirty), 0);

    EXPECT_EQ(GitService::changedFileCount(repo.path(), QStringLiteral("0000000000000000000000000000000000000000")),
              std::nullopt);
    // Text that Git would read as an option gives nothing, which a caller can tell from a count of
    // 0.
    EXPECT_EQ(GitService::changedFileCount(repo.path(), QStringLiteral("--all")), std::nullopt);
}

TEST(GitSnapshotTest, SnapshotsNeedNoGitIdentityButTheUsersCommitDoes)
{
    TempGitRepo repo;
    const QString head = repo.head();
    // In force until the test ends, so the snapshots and the user's commit below run under the
    // same conditions.
    test::NoGitIdentity fresh;
    repo.write(QStringLiteral("README.md"), "edited\n");

    const std::optional<QString> baseline = GitService::workspaceBaseline(repo.path());
    ASSERT_TRUE(baseline);
    EXPECT_NE(*baseline, head);
    EXPECT_EQ(GitService::changedFileCount(repo.path(), *baseline), 0);
    repo.write(QStringLiteral("new.txt"), "new\n");
    EXPECT_EQ(GitService::changedFileCount(repo.path(), *baseline), 1);

    // The user's own commit keeps the user's identity, and says there is none
    // in Git's own words.
    const GitOutcome commit = GitService::commitAll(repo.path(), QStringLiteral("mine"));
    EXPECT_FALSE(commit.ok);
    EXPECT_TRUE(commit.detail.contains(QStringLiteral("Please tell me who you are"))) << commit.detail.toStdString();
    EXPECT_EQ(repo.head(), head);
}

TEST(GitSnapshotTest, RestoreRoundTrip)
{
    TempGitRepo repo;
    makeBusy(repo);
    const std::optional<QString> first = GitService::snapshotWorkingTree(repo.path());
    ASSERT_TRUE(first);
    const auto firstTree = tree(repo);

    // The agent's turn: edits, deletions (the tracked-but-ignored file too),
    // new files with awkward names, a file already gone from a new folder.
    repo.write(QStringLiteral("tracked.txt"), "agent\n");
    repo.remove(QStringLiteral("keep.log"));
    repo.remove(QStringLiteral("new/ünïcode.txt"));
    repo.write(QStringLiteral("日本/新.txt"), "new\n");
    // "-rf" looks like an option and "*" like a pattern. The first snapshot has neither, so the
    // restore must delete both by their literal names.
    repo.write(QStringLiteral("-rf"), "dash\n");
    repo.write(QStringLiteral("*"), "star\n");
    repo.write(QStringLiteral("more.log"), "ignored, stays\n");
    const UserState before = userState(repo);
    const auto secondTree = tree(repo);

    // Records the agent's files before the restore deletes them, which is what makes the way back
    // possible.
    const std::optional<QString> safety = GitService::snapshotWorkingTree(repo.path());
    ASSERT_TRUE(safety);
    ASSERT_TRUE(GitService::restoreWorkingTree(repo.path(), *first, safety));
    // more.log is ignored, so no snapshot holds it and the restore leaves it. debug.log is in
    // firstTree already.
    auto expected = firstTree;
    expected[QStringLiteral("more.log")] = "ignored, stays\n";
    EXPECT_EQ(tree(repo), expected);
    // The restore writes the disk and not the index.
    EXPECT_EQ(repo.read(QStringLiteral(".git/index")), before.index);

    // And back again.
    const std::optional<QString> safety2 = GitService::snapshotWorkingTree(repo.path());
    // The former safety snapshot is now the target, so a new one has to cover the present state.
    ASSERT_TRUE(GitService::restoreWorkingTree(repo.path(), *safety, safety2));
    EXPECT_EQ(tree(repo), secondTree);
    EXPECT_EQ(userState(repo), before);
}

TEST(GitSnapshotTest, RestoreRefusesAndChangesNothing)
{
    TempGitRepo repo;
    // This commit has neither dir/x.txt nor new.txt, so a restore that went through would delete
    // both.
    const QString first = repo.head();
    repo.write(QStringLiteral("dir/x.txt"), "tracked later\n");
    repo.commitAll(QStringLiteral("dir"));
    repo.write(QStringLiteral("new.txt"), "untracked\n");
    const std::optional<QString> safety = GitService::snapshotWorkingTree(repo.path());
    ASSERT_TRUE(safety);
    // An existing object, so the refusal has to come from its type and not from a failed lookup.
    const QString blob = repo.git({QStringLiteral("rev-parse"), QStringLiteral("HEAD:README.md")}).trimmed();

    struct Case {
        const char *name;
        QString snapshot;
        std::optional<QString> safety;
    };
    const std::vector<Case> cases{
        {"no safety snapshot", first, std::nullopt},
        {"a safety snapshot that is no commit", first, QStringLiteral("feedface")},
        {"a blob", blob, safety},
        {"an unknown identifier", QStringLiteral("0123456789abcdef0123456789abcdef01234567"), safety},
        {"an option", QStringLiteral("--help"), safety},
        {"empty", QString(), safety},
    };
    const auto treeBefore = tree(repo);
    const UserState stateBefore = userState(repo);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(GitService::restoreWorkingTree(repo.path(), c.snapshot, c.safety));
        EXPECT_EQ(tree(repo), treeBefore);
        EXPECT_EQ(userState(repo), stateBefore);
    }

    // A tracked file reached through a folder that became a link out of the
    // repository: the restore stops before it deletes anything at all.
    QTemporaryDir outside;
    QFile victim(QDir(outside.path()).filePath(QStringLiteral("x.txt")));
    ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
    victim.write("outside\n");
    victim.close();
    // Puts a link where the folder was: dir/x.txt, still in the index, now leads to the file
    // outside.
    repo.remove(QStringLiteral("dir/x.txt"));
    QDir(repo.filePath(QStringLiteral("dir"))).removeRecursively();
    ASSERT_TRUE(QFile::link(outside.path(), repo.filePath(QStringLiteral("dir"))));
    Diagnostics::clearEntries();
    EXPECT_FALSE(GitService::restoreWorkingTree(repo.path(), first, safety));
    EXPECT_TRUE(victim.exists());
    EXPECT_TRUE(QFileInfo::exists(repo.filePath(QStringLiteral("new.txt"))));
    const QStringList log = Diagnostics::entries();
    ASSERT_FALSE(log.isEmpty());
    EXPECT_TRUE(log.last().endsWith(QStringLiteral("blocked unsafe snapshot restore path")));
}

TEST(GitSnapshotTest, RestoreNeverTakesIgnoredFilesWithIt)
{
    struct Case {
        const char *name;
        QList<std::pair<QString, QByteArray>> tracked; // committed, then the snapshot is taken
        QString replaced;                              // removed after the snapshot
        QByteArray exclude;                            // ignore rules from then on
        QList<std::pair<QString, QByteArray>> mine;    // written after the snapshot
        QStringList named;                             // empty: the restore goes through
    };
    // In the first case x/new.txt is not ignored, so the safety snapshot holds it and it is not
    // named. The third case has such a file alone, so the folder x may give way to the file x.
    const Case cases[] = {
        {"ignored files in a folder where the snapshot has a file", {{QStringLiteral("x"), "x\n"}},
         QStringLiteral("x"), ".env\n*.bin\n",
         {{QStringLiteral("x/.env"), "SECRET=mine\n"}, {QStringLiteral("x/cache/blob.bin"), "blob\n"},
          {QStringLiteral("x/new.txt"), "recorded\n"}},
         {QStringLiteral("x/.env"), QStringLiteral("x/cache/blob.bin")}},
        {"an ignored file where the snapshot has a folder", {{QStringLiteral("dir/a.txt"), "a\n"}},
         QStringLiteral("dir"), "/dir\n", {{QStringLiteral("dir"), "mine\n"}}, {QStringLiteral("dir")}},
        {"a folder of files the safety snapshot records", {{QStringLiteral("x"), "x\n"}}, QStringLiteral("x"), "",
         {{QStringLiteral("x/new.txt"), "recorded\n"}}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempGitRepo repo;
        for (const auto &[path, content] : c.tracked)
            repo.write(path, content);
        repo.commitAll(QStringLiteral("base"));
        const std::optional<QString> first = GitService::snapshotWorkingTree(repo.path());
        ASSERT_TRUE(first);
        // c.replaced is a file in two cases and a folder in one: the first call removes the file,
        // the second the folder, and the one that does not fit does nothing.
        QFile::remove(repo.filePath(c.replaced));
        QDir(repo.filePath(c.replaced)).removeRecursively();
        // The rules live under .git, so they are not part of the work tree that is recorded and
        // compared.
        repo.write(QStringLiteral(".git/info/exclude"), c.exclude);
        for (const auto &[path, content] : c.mine)
            repo.write(path, content);
        const auto treeBefore = tree(repo);

        // Taken after the user's files are written, so it holds those that no rule ignores.
        const std::optional<QString> safety = GitService::snapshotWorkingTree(repo.path());
        ASSERT_TRUE(safety);
        QStringList inTheWay;
        const bool restored = GitService::restoreWorkingTree(repo.path(), *first, safety, &inTheWay);
        EXPECT_EQ(inTheWay, c.named);
        if (c.named.isEmpty()) {
            EXPECT_TRUE(restored);
            for (const auto &[path, content] : c.tracked)
                EXPECT_EQ(repo.read(path), content) << path.toStdString();
        } else {
            EXPECT_FALSE(restored);
            EXPECT_EQ(tree(repo), treeBefore) << "nothing was touched";
        }
    }
}
