/*
 * Runs GitService::revertHunk and revertFile on real repositories and checks what they change and
 * what they leave. The hunk tests go the way of the panel: panelHunks parses the full diff, and a
 * header with its lines goes back into revertHunk. Disk and index are then read separately, since
 * a revert may have to touch one or both. The file tests look at the return value, the names of
 * files in the way, Git's status and the Diagnostics entries. Those entries are shared by the
 * whole process, so they are cleared before a message is looked for.
 */
#include "core/DiffParser.h"
#include "services/Diagnostics.h"
#include "services/git/GitService.h"
#include "support/TempGitRepo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <functional>

#include <gtest/gtest.h>

using namespace quelvar;
using quelvar::test::TempGitRepo;

namespace {

// A hunk as the changes panel holds it: the header line and the lines after it.
struct PanelHunk {
    QString header;
    QStringList lines;
};

// The hunks of `path` in the working tree's full diff, as parsed for the panel.
std::vector<PanelHunk> panelHunks(const TempGitRepo &repo, const QString &path)
{
    // Stays empty when the path is not in the diff, so the tests assert the size before they index
    // into it.
    std::vector<PanelHunk> hunks;
    for (const FileDiff &f : DiffParser::parse(GitService::fullDiff(repo.path()))) {
        if (f.path != path)
            continue;
        for (const DiffLine &l : f.lines) {
            if (l.kind == DiffLine::Kind::hunk)
                hunks.push_back({l.text, {}});
            else if (!hunks.empty())
                hunks.back().lines << l.text;
        }
    }
    return hunks;
}

// Writes the numbers from..to one per line, with the text from `replaced` in place of the numbers
// it names: numbered(1, 4, {{3, "three"}}) gives "1\n2\nthree\n4\n". As the tests start at 1, a
// number is also its line number. The last line ends in a newline too.
QByteArray numbered(int from, int to, const std::map<int, QByteArray> &replaced = {})
{
    QByteArray out;
    for (int i = from; i <= to; ++i) {
        const auto it = replaced.find(i);
        out += (it != replaced.end() ? it->second : QByteArray::number(i)) + '\n';
    }
    return out;
}

// Raw bytes show even a rewrite of the index that leaves the same entries in it, which Git's
// status would not.
QByteArray indexBytes(const TempGitRepo &repo)
{
    return repo.read(QStringLiteral(".git/index"));
}

// A colon before the path makes Git print the version in the index, whatever is on disk.
QString staged(const TempGitRepo &repo, const QString &path)
{
    return repo.git({QStringLiteral("show"), QStringLiteral(":") + path});
}

// Compares the end of each entry, so that whatever stands before the message does not matter. The
// space in front keeps the message from matching inside a longer word.
bool diagnosticsHas(const QString &line)
{
    for (const QString &e : Diagnostics::entries()) {
        if (e.endsWith(QLatin1Char(' ') + line))
            return true;
    }
    return false;
}

class GitRevertTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        repo.write(QStringLiteral("f.txt"), numbered(1, 40));
        repo.commitAll(QStringLiteral("forty lines"));
        Diagnostics::clearEntries();
    }
    TempGitRepo repo;
};

} // namespace

TEST_F(GitRevertTest, UnstagedHunkIsReversedInTheWorkingTreeOnly)
{
    repo.write(QStringLiteral("f.txt"), numbered(1, 40, {{3, "three"}, {30, "thirty"}}));
    const auto hunks = panelHunks(repo, QStringLiteral("f.txt"));
    ASSERT_EQ(hunks.size(), 2u);

    EXPECT_TRUE(GitService::revertHunk(repo.path(), QStringLiteral("f.txt"), hunks[1].header, hunks[1].lines));
    EXPECT_EQ(repo.read(QStringLiteral("f.txt")), numbered(1, 40, {{3, "three"}}));
    EXPECT_EQ(staged(repo, QStringLiteral("f.txt")).toUtf8(), numbered(1, 40));
}

TEST_F(GitRevertTest, StagedHunkIsReversedInIndexAndWorkingTree)
{
    repo.write(QStringLiteral("f.txt"), numbered(1, 40, {{3, "three"}}));
    repo.git({QStringLiteral("add"), QStringLiteral("f.txt")});
    const auto hunks = panelHunks(repo, QStringLiteral("f.txt"));
    ASSERT_EQ(hunks.size(), 1u);

    EXPECT_TRUE(GitService::revertHunk(repo.path(), QStringLiteral("f.txt"), hunks[0].header, hunks[0].lines));
    EXPECT_EQ(repo.read(QStringLiteral("f.txt")), numbered(1, 40));
    // Reversing one side alone would show here: " M" if just the index went back, "MM" if just the
    // file did.
    EXPECT_TRUE(repo.git({QStringLiteral("status"), QStringLiteral("--porcelain")}).isEmpty());
}

TEST_F(GitRevertTest, MixedStagedAndUnstagedEditsOfOneFile)
{
    // Staged: a line inserted near the top (it moves every later line by one).
    // Unstaged: a change near the bottom. The panel shows both as hunks of the
    // diff against HEAD, whose headers match neither Git diff exactly.
    QByteArray withInsert = numbered(1, 40);
    // replace changes every match, but this text occurs once: after 32 comes 33, so its "2\n3" is
    // followed by another 3 and not by a newline.
    withInsert.replace("2\n3\n", "2\ninserted\n3\n");
    repo.write(QStringLiteral("f.txt"), withInsert);
    repo.git({QStringLiteral("add"), QStringLiteral("f.txt")});
    QByteArray both = withInsert;
    both.replace("\n35\n", "\nthirty-five\n");
    repo.write(QStringLiteral("f.txt"), both);

    auto hunks = panelHunks(repo, QStringLiteral("f.txt"));
    // With three lines of context the change of 35 reads "-32,7 +33,7" against HEAD but "-33,7
    // +33,7" against the index, where the insert has already moved it. revertHunk has to find it
    // in spite of the different old start.
    ASSERT_EQ(hunks.size(), 2u);
    EXPECT_TRUE(GitService::revertHunk(repo.path(), QStringLiteral("f.txt"), hunks[1].header, hunks[1].lines));
    EXPECT_EQ(repo.read(QStringLiteral("f.txt")), withInsert);
    EXPECT_EQ(staged(repo, QStringLiteral("f.txt")).toUtf8(), withInsert);

    // Now the staged insert, with an unstaged edit elsewhere still present.
    repo.write(QStringLiteral("f.txt"), both);
    hunks = panelHunks(repo, QStringLiteral("f.txt"));
    ASSERT_EQ(hunks.size(), 2u);
    EXPECT_TRUE(GitService::revertHunk(repo.path(), QStringLiteral("f.txt"), hunks[0].header, hunks[0].lines));
    QByteArray onlyUnstaged = numbered(1, 40);
    onlyUnstaged.replace("\n35\n", "\nthirty-five\n");
    EXPECT_EQ(repo.read(QStringLiteral("f.txt")), onlyUnstaged);
    EXPECT_EQ(staged(repo, QStringLiteral("f.txt")).toUtf8(), numbered(1, 40));
}

TEST_F(GitRevertTest, HunkWhoseTextMatchesNoGitDiffChangesNothing)
{
    // Line 10 staged as "ten", then edited again to "TEN": the panel's hunk
    // (10 -> TEN) has the same header as the unstaged (ten -> TEN) and the
    // staged (10 -> ten) hunks but neither's text.
    repo.write(QStringLiteral("f.txt"), numbered(1, 40, {{10, "ten"}}));
    repo.git({QStringLiteral("add"), QStringLiteral("f.txt")});
    repo.write(QStringLiteral("f.txt"), numbered(1, 40, {{10, "TEN"}}));
    const auto hunks = panelHunks(repo, QStringLiteral("f.txt"));
    ASSERT_EQ(hunks.size(), 1u);
    const QByteArray indexBefore = indexBytes(repo);

    EXPECT_FALSE(GitService::revertHunk(repo.path(), QStringLiteral("f.txt"), hunks[0].header, hunks[0].lines));
    // Here the lines are the panel's but the header points to the top of the file, which holds no
    // change.
    EXPECT_FALSE(GitService::revertHunk(repo.path(), QStringLiteral("f.txt"), QStringLiteral("@@ -1,3 +1,3 @@"),
                                        hunks[0].lines));
    EXPECT_EQ(repo.read(QStringLiteral("f.txt")), numbered(1, 40, {{10, "TEN"}}));
    EXPECT_EQ(indexBytes(repo), indexBefore);
}

TEST_F(GitRevertTest, RevertFileRefusesUnsafePaths)
{
    QTemporaryDir outside;
    QFile victim(QDir(outside.path()).filePath(QStringLiteral("victim.txt")));
    ASSERT_TRUE(victim.open(QIODevice::WriteOnly));
    victim.write("keep me\n");
    victim.close();
    // Through this link out/victim.txt looks like a path inside the repository but names the file
    // outside.
    ASSERT_TRUE(QFile::link(outside.path(), repo.filePath(QStringLiteral("out"))));

    // In order: empty, absolute even though it names a file in the repository, the parent, a file
    // beside the repository, a climb hidden behind a subfolder (sub/../../x is ../x), the
    // repository itself, and a way out through the link.
    const QStringList unsafe{
        QString(), repo.filePath(QStringLiteral("f.txt")), QStringLiteral(".."), QStringLiteral("../victim.txt"),
        QStringLiteral("sub/../../x"), QStringLiteral("."), QStringLiteral("out/victim.txt"),
    };
    for (const QString &path : unsafe) {
        SCOPED_TRACE(path.toStdString());
        Diagnostics::clearEntries();
        EXPECT_FALSE(GitService::revertFile(repo.path(), path, true));
        EXPECT_TRUE(diagnosticsHas(QStringLiteral("blocked unsafe git revert path")));
    }
    EXPECT_TRUE(victim.exists());
    EXPECT_TRUE(QFileInfo::exists(repo.filePath(QStringLiteral("f.txt"))));
}

TEST_F(GitRevertTest, RevertFileTouchesOnlyTheNamedFile)
{
    // "*" is a literal name, not a pattern.
    repo.write(QStringLiteral("*"), "star\n");
    repo.write(QStringLiteral("a.txt"), "a\n");
    repo.commitAll(QStringLiteral("star"));
    repo.write(QStringLiteral("*"), "changed\n");
    repo.write(QStringLiteral("a.txt"), "changed\n");
    repo.git({QStringLiteral("add"), QStringLiteral("*"), QStringLiteral("a.txt")});
    // Now "*" has three versions: "star" in HEAD, "changed" in the index and "changed twice" on
    // disk. The revert must bring both others back to HEAD's.
    repo.write(QStringLiteral("*"), "changed twice\n");

    EXPECT_TRUE(GitService::revertFile(repo.path(), QStringLiteral("*"), false));
    EXPECT_EQ(repo.read(QStringLiteral("*")), "star\n");
    EXPECT_EQ(staged(repo, QStringLiteral("*")), QStringLiteral("star\n"));
    EXPECT_EQ(repo.read(QStringLiteral("a.txt")), "changed\n");
    // a.txt keeps its staged change and "*" is gone from the list. Taken as a pattern, "*" would
    // have matched a.txt too.
    EXPECT_EQ(repo.git({QStringLiteral("status"), QStringLiteral("--porcelain")}), QStringLiteral("M  a.txt\n"));
}

TEST_F(GitRevertTest, RevertAddedFilesDeletesSingleFilesOnly)
{
    QTemporaryDir outside;
    const QString target = QDir(outside.path()).filePath(QStringLiteral("target.txt"));
    QFile t(target);
    ASSERT_TRUE(t.open(QIODevice::WriteOnly));
    t.close();

    repo.write(QStringLiteral("untracked.txt"), "u\n");
    repo.write(QStringLiteral("staged new.txt"), "s\n");
    repo.git({QStringLiteral("add"), QStringLiteral("staged new.txt")});
    ASSERT_TRUE(QFile::link(target, repo.filePath(QStringLiteral("link"))));
    repo.write(QStringLiteral("folder/inside.txt"), "x\n");

    EXPECT_TRUE(GitService::revertFile(repo.path(), QStringLiteral("untracked.txt"), true));
    EXPECT_TRUE(GitService::revertFile(repo.path(), QStringLiteral("staged new.txt"), true));
    // A link is removed itself; what it points to stays.
    EXPECT_TRUE(GitService::revertFile(repo.path(), QStringLiteral("link"), true));
    EXPECT_TRUE(QFileInfo::exists(target));
    // The index entry of "staged new.txt" has to go with the file; left behind it would be listed
    // here as "AD".
    EXPECT_EQ(repo.git({QStringLiteral("status"), QStringLiteral("--porcelain")}), QStringLiteral("?? folder/\n"));

    // A file that is already gone, and a folder (never removed), fail.
    for (const QString &path : {QStringLiteral("never-there.txt"), QStringLiteral("folder")}) {
        SCOPED_TRACE(path.toStdString());
        Diagnostics::clearEntries();
        EXPECT_FALSE(GitService::revertFile(repo.path(), path, true));
        EXPECT_TRUE(diagnosticsHas(QStringLiteral("failed to remove reverted added file")));
    }
    EXPECT_TRUE(QFileInfo::exists(repo.filePath(QStringLiteral("folder/inside.txt"))));
}

TEST_F(GitRevertTest, RevertFileOfARenameRestoresTheOldPath)
{
    repo.write(QStringLiteral("a.txt"), "alpha\n");
    repo.commitAll(QStringLiteral("a"));
    repo.git({QStringLiteral("mv"), QStringLiteral("a.txt"), QStringLiteral("b.txt")});
    // The edit must stay small for Git to see a rename: 6 of the new 11 bytes come from a.txt,
    // about 54 percent, just above Git's usual limit of 50.
    repo.write(QStringLiteral("b.txt"), "alpha\nmore\n");

    const auto files = DiffParser::parse(GitService::fullDiff(repo.path()));
    const auto renamed = std::find_if(files.begin(), files.end(), [](const FileDiff &f) { return f.path == "b.txt"; });
    ASSERT_NE(renamed, files.end());
    ASSERT_EQ(renamed->oldPath, QStringLiteral("a.txt"));

    // Both names take part: a.txt comes back with HEAD's text, and b.txt leaves the disk and the
    // index together with its extra line.
    EXPECT_TRUE(GitService::revertFile(repo.path(), renamed->path, false, renamed->oldPath));
    EXPECT_EQ(repo.read(QStringLiteral("a.txt")), "alpha\n");
    EXPECT_FALSE(QFileInfo::exists(repo.filePath(QStringLiteral("b.txt"))));
    EXPECT_EQ(repo.git({QStringLiteral("status"), QStringLiteral("--porcelain")}), QString());

    // An unsafe old path refuses the whole revert.
    repo.git({QStringLiteral("mv"), QStringLiteral("a.txt"), QStringLiteral("c.txt")});
    Diagnostics::clearEntries();
    // c.txt alone would pass, so both paths have to be checked before the first change.
    EXPECT_FALSE(GitService::revertFile(repo.path(), QStringLiteral("c.txt"), false, QStringLiteral("../a.txt")));
    EXPECT_TRUE(diagnosticsHas(QStringLiteral("blocked unsafe git revert path")));
    EXPECT_TRUE(QFileInfo::exists(repo.filePath(QStringLiteral("c.txt"))));
}

// Each case deletes or renames a tracked file and puts ignored files of the user's where it would
// come back. Bringing it back would destroy them, and Git holds no copy, so revertFile has to
// return false, name them and change nothing.
TEST(GitRevertFileTest, NeverReplacesFilesGitDoesNotTrack)
{
    struct Case {
        const char *name;
        QString path;                               // the changed file the panel lists
        std::optional<QString> oldPath;             // for a rename
        QList<std::pair<QString, QByteArray>> mine; // the user's own, ignored, where the file comes back
        QStringList named;
    };
    const Case cases[] = {
        {"ignored files in a folder where a deleted file was", QStringLiteral("a.txt"), std::nullopt,
         {{QStringLiteral("a.txt/.env"), "SECRET=mine\n"}, {QStringLiteral("a.txt/cache/blob.bin"), "blob\n"}},
         {QStringLiteral("a.txt/.env"), QStringLiteral("a.txt/cache/blob.bin")}},
        {"an ignored file where a deleted file's folder was", QStringLiteral("dir/b.txt"), std::nullopt,
         {{QStringLiteral("dir"), "mine\n"}}, {QStringLiteral("dir")}},
        {"ignored files in a folder where a renamed file was", QStringLiteral("moved.txt"), QStringLiteral("a.txt"),
         {{QStringLiteral("a.txt/.env"), "SECRET=mine\n"}}, {QStringLiteral("a.txt/.env")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempGitRepo repo;
        repo.write(QStringLiteral("a.txt"), "a\n");
        repo.write(QStringLiteral("dir/b.txt"), "b\n");
        repo.commitAll(QStringLiteral("base"));
        if (c.oldPath)
            repo.git({QStringLiteral("mv"), *c.oldPath, c.path});
        else
            repo.remove(c.path);
        // rmdir removes an empty folder and no other. In the second case dir/b.txt is gone, and
        // the folder must go as well so that a file can take its name; in the others b.txt is
        // still there and the call does nothing.
        QDir(repo.path()).rmdir(QStringLiteral("dir"));
        // Rules in .git/info/exclude take effect without adding a file to the work tree, which
        // would show in the status.
        repo.write(QStringLiteral(".git/info/exclude"), ".env\n*.bin\n/dir\n");
        for (const auto &[path, content] : c.mine)
            repo.write(path, content);
        const QString status = repo.git({QStringLiteral("status"), QStringLiteral("--porcelain")});

        QStringList inTheWay;
        EXPECT_FALSE(GitService::revertFile(repo.path(), c.path, false, c.oldPath, &inTheWay));
        EXPECT_EQ(inTheWay, c.named);
        for (const auto &[path, content] : c.mine)
            EXPECT_EQ(repo.read(path), content) << path.toStdString();
        EXPECT_EQ(repo.git({QStringLiteral("status"), QStringLiteral("--porcelain")}), status) << "nothing changed";
    }
}

// A revert writes or deletes only the file the panel shows at its path: a file
// there that Git does not track, or whose edits Git is told not to look at,
// stays as it is and is named, unless it already holds what comes back.
TEST(GitRevertFileTest, RevertsOnlyTheFileThePanelShows)
{
    struct Case {
        const char *name;
        std::function<void(const TempGitRepo &)> change; // the user's change to the base
        QString path;
        bool added;
        QStringList named;   // empty: the revert goes through
        QByteArray expected; // a.txt afterwards
    };
    // Drops a.txt from the index and leaves it on disk, so HEAD still has a file that Git no
    // longer tracks.
    const auto unstage = [](const TempGitRepo &repo) {
        repo.git({QStringLiteral("rm"), QStringLiteral("-q"), QStringLiteral("--cached"), QStringLiteral("a.txt")});
    };
    // Returns a change for one index bit. The order counts: the text is staged, the bit set, and
    // then the file edited, so that Git does not report the last edit. The inner lambda copies the
    // pointer, which stays valid because it points to a string literal.
    const auto hideEdit = [](const char *bit) {
        return [bit](const TempGitRepo &repo) {
            repo.write(QStringLiteral("a.txt"), "staged\n");
            repo.git({QStringLiteral("add"), QStringLiteral("a.txt")});
            repo.git({QStringLiteral("update-index"), QString::fromLatin1(bit), QStringLiteral("a.txt")});
            repo.write(QStringLiteral("a.txt"), "mine\n");
        };
    };
    const Case cases[] = {
        {"an ignored file of other bytes where HEAD's file was unstaged",
         [&](const TempGitRepo &repo) {
             // Ignore rules have no effect on tracked files, so the entry must leave the index for
             // the rule to apply.
             unstage(repo);
             repo.write(QStringLiteral(".git/info/exclude"), "a.txt\n");
             repo.write(QStringLiteral("a.txt"), "mine\n");
         },
         QStringLiteral("a.txt"), false, {QStringLiteral("a.txt")}, "mine\n"},
        {"an untracked file of other bytes where HEAD's file was unstaged",
         [&](const TempGitRepo &repo) {
             unstage(repo);
             repo.write(QStringLiteral("a.txt"), "mine\n");
         },
         QStringLiteral("a.txt"), false, {QStringLiteral("a.txt")}, "mine\n"},
        {"an untracked file of HEAD's bytes where HEAD's file was unstaged", unstage, QStringLiteral("a.txt"), false,
         {}, "a\n"},
        {"an edit hidden by the assume-unchanged bit", hideEdit("--assume-unchanged"), QStringLiteral("a.txt"), false,
         {QStringLiteral("a.txt")}, "mine\n"},
        {"an edit hidden by the skip-worktree bit", hideEdit("--skip-worktree"), QStringLiteral("a.txt"), false,
         {QStringLiteral("a.txt")}, "mine\n"},
        {"an ignored file named as an added one",
         [](const TempGitRepo &repo) {
             repo.write(QStringLiteral(".git/info/exclude"), "*.bin\n");
             repo.write(QStringLiteral("cache.bin"), "blob\n");
         },
         QStringLiteral("cache.bin"), true, {QStringLiteral("cache.bin")}, "a\n"},
        {"an untracked file listed as added", [](const TempGitRepo &repo) { repo.write(QStringLiteral("new.txt"), "n\n"); },
         QStringLiteral("new.txt"), true, {}, "a\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempGitRepo repo;
        repo.write(QStringLiteral("a.txt"), "a\n");
        repo.commitAll(QStringLiteral("base"));
        c.change(repo);
        const QByteArray before = repo.read(c.path);

        QStringList inTheWay;
        // The return value and the list must agree: success exactly when no file is named.
        EXPECT_EQ(GitService::revertFile(repo.path(), c.path, c.added, std::nullopt, &inTheWay), c.named.isEmpty());
        EXPECT_EQ(inTheWay, c.named);
        EXPECT_EQ(repo.read(QStringLiteral("a.txt")), c.expected);
        // When the revert goes through, the file may rightly be gone, as new.txt is, so there is
        // nothing to compare.
        if (!c.named.isEmpty()) {
            EXPECT_EQ(repo.read(c.path), before) << "the user's file stays";
        }
    }
}
