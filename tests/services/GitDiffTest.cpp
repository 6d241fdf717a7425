/*
 * Checks the diff text GitService takes from real temporary repositories and the single-hunk
 * patches it cuts out of a diff. The table test builds a fresh repository for each case, loads its
 * diff and reduces it through DiffParser to a line of paths and statuses, so a mismatch is easy to
 * read. Further tests cover a diff from a given base and a folder that is no repository. The hunk
 * test needs no repository, since extractHunkPatch() works on text alone.
 */
#include "core/DiffParser.h"
#include "services/Diagnostics.h"
#include "services/git/GitService.h"
#include "support/TempGitRepo.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

using namespace quelvar;
using quelvar::test::TempGitRepo;

namespace {

const char *statusName(FileDiff::Status s)
{
    // Without a default label, a compiler that checks switches over enums can point out a status
    // added later.
    switch (s) {
    case FileDiff::Status::added: return "added";
    case FileDiff::Status::modified: return "modified";
    case FileDiff::Status::deleted: return "deleted";
    case FileDiff::Status::renamed: return "renamed";
    case FileDiff::Status::binary: return "binary";
    }
    return "?";
}

// "path:status|path:status…" of the parsed diff, for readable comparisons.
std::string summary(const QString &diffText)
{
    QStringList parts;
    for (const FileDiff &f : DiffParser::parse(diffText))
        parts << f.path + QLatin1Char(':') + QLatin1String(statusName(f.status));
    return parts.join(QLatin1Char('|')).toStdString();
}

// Takes any folder, which the nested-repository case needs because its folder is not the root of a
// TempGitRepo. The arguments go to Git as a list, without a shell, so they need no quoting.
int runGit(const QString &dir, const QStringList &args)
{
    QProcess p;
    p.setWorkingDirectory(dir);
    p.start(QStringLiteral("/usr/bin/git"), args);
    p.waitForFinished(quelvar::test::waitCeilingMs);
    return p.exitCode();
}

// Returns void because ASSERT_TRUE needs that. A failed open ends only this helper, and the
// calling test runs on.
void makeExecutable(const QString &path, const QByteArray &script)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(script);
    // The script must be closed before anything runs it: its bytes are flushed then, and Linux
    // refuses to execute a file that is still open for writing.
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
}

// A repository whose own configuration tries every way of changing what a
// diff prints or of running a program of its choosing. Each program leaves a
// marker file in .git when it runs.
void makeHostile(const TempGitRepo &repo)
{
    // Inside .git the script and its marker cannot show up as untracked files in the diff under
    // test.
    const QString evil = repo.filePath(QStringLiteral(".git/evil.sh"));
    makeExecutable(evil, "#!/bin/sh\ntouch \"$(dirname \"$0\")/pwned\"\necho injected\nexit 1\n");
    // Ties every .txt file to the diff driver "conv", without which diff.conv.textconv below would
    // never apply to tracked.txt.
    repo.write(QStringLiteral(".gitattributes"), "*.txt diff=conv\n");
    repo.write(QStringLiteral("tracked.txt"), "one\n");
    repo.commitAll(QStringLiteral("attributes"));
    const QList<QStringList> settings{
        {"color.ui", "always"},        {"color.diff", "always"},         {"diff.noprefix", "true"},
        {"diff.mnemonicPrefix", "true"}, {"diff.external", evil},        {"diff.conv.textconv", evil},
        {"core.fsmonitor", evil},      {"core.quotePath", "true"},      {"diff.relative", "true"},
    };
    // Set only after the commit: with core.fsmonitor in place, the helper's own add or commit
    // could run the script and leave the marker before the loader is called.
    for (const QStringList &kv : settings)
        repo.git({QStringLiteral("config"), kv[0], kv[1]});
    repo.write(QStringLiteral("tracked.txt"), "two\n");
    repo.write(QStringLiteral("naïve.txt"), "new\n");
}

struct FullDiffCase {
    const char *name;
    // False leaves HEAD without a commit, so there is nothing to compare the files with.
    bool initialCommit;
    std::function<void(const TempGitRepo &)> setup;
    std::string expected;
};

} // namespace

TEST(GitDiffTest, FullDiffOverRepositoryKinds)
{
    const std::vector<FullDiffCase> cases{
        {"clean", true, [](const TempGitRepo &) {}, ""},
        {"one untracked file", true, [](const TempGitRepo &r) { r.write("new.txt", "n\n"); }, "new.txt:added"},
        {"tracked change, then the untracked files in Git's order", true,
         [](const TempGitRepo &r) {
             r.write("README.md", "changed\n");
             // Written in the order b, a but expected as a, b: the list follows names, not
             // creation. The missing newline at the end of a.txt also brings Git's "No newline at
             // end of file" line into the text.
             r.write("b.txt", "b\n");
             r.write("a.txt", "a");
         },
         "README.md:modified|a.txt:added|b.txt:added"},
        {"many untracked files keep Git's order", true,
         [](const TempGitRepo &r) {
             // Two digits with a leading zero, n00 to n23, make Git's byte order equal the numeric
             // order; n2 would otherwise come after n10.
             for (int i = 0; i < 24; ++i)
                 r.write(QStringLiteral("n%1.txt").arg(i, 2, 10, QLatin1Char('0')), QByteArray::number(i) + '\n');
         },
         [] {
             QStringList s;
             for (int i = 0; i < 24; ++i)
                 s << QStringLiteral("n%1.txt:added").arg(i, 2, 10, QLatin1Char('0'));
             return s.join(QLatin1Char('|')).toStdString();
         }()},
        {"staged, deleted and renamed files", true,
         [](const TempGitRepo &r) {
             // Committed first and then moved unchanged, so Git can pair the two names as a
             // rename. The summary then holds one entry under the new path instead of a deletion
             // and an addition.
             r.write("old.txt", "line one\nline two\nline three\n");
             r.write("gone.txt", "g\n");
             r.commitAll("more");
             r.git({"mv", "old.txt", "new.txt"});
             r.remove("gone.txt");
             r.write("README.md", "staged\n");
             r.git({"add", "README.md"});
         },
         "README.md:modified|gone.txt:deleted|new.txt:renamed"},
        {"no commits yet", false,
         [](const TempGitRepo &r) {
             r.write("staged.txt", "s\n");
             r.git({"add", "staged.txt"});
             r.write("untracked.txt", "u\n");
         },
         "staged.txt:added|untracked.txt:added"},
        {"non-ASCII names", true,
         [](const TempGitRepo &r) {
             // By default Git quotes such names with octal escapes, é as \303\251, so the expected
             // plain names show that quoting is off or undone.
             r.write("é/ü.txt", "1\n");
             r.commitAll("accents");
             r.write("é/ü.txt", "2\n");
             r.write("日本.md", "new\n");
         },
         "é/ü.txt:modified|日本.md:added"},
        {"names starting with a dash", true,
         [](const TempGitRepo &r) {
             // A name like this is taken for an option if it reaches a Git command line without a
             // "--" or a path prefix before it.
             r.write("-n", "1\n");
             r.commitAll("dash");
             r.write("-n", "2\n");
             r.write("--help", "new\n");
         },
         "-n:modified|--help:added"},
        {"files named HEAD and main", true,
         [](const TempGitRepo &r) {
             // HEAD can mean a revision or this file, and Git rejects such an argument as
             // ambiguous unless "--" separates revisions from paths.
             r.write("HEAD", "1\n");
             r.commitAll("head file");
             r.write("HEAD", "2\n");
             r.write("main", "new\n");
         },
         "HEAD:modified|main:added"},
        {"ignored files and a nested repository", true,
         [](const TempGitRepo &r) {
             r.write(".gitignore", "*.log\n");
             // Committed so that .gitignore itself stays out of the diff; the expected summary is
             // empty.
             r.commitAll("ignore");
             r.write("debug.log", "x\n");
             QDir().mkpath(r.filePath("nested"));
             runGit(r.filePath("nested"), {"init", "-q"});
             r.write("nested/inner.txt", "x\n");
         },
         ""},
        {"hostile repository configuration", true, makeHostile, "tracked.txt:modified|naïve.txt:added"},
    };

    for (const FullDiffCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempGitRepo repo(c.initialCommit);
        c.setup(repo);
        const GitService::DiffText diff = GitService::loadFullDiff(repo.path());
        EXPECT_TRUE(diff.ok) << diff.error.toStdString();
        EXPECT_EQ(summary(diff.text), c.expected) << diff.text.toStdString();
        // fullDiff() returns the bare text and must agree with loadFullDiff() in every case.
        EXPECT_EQ(GitService::fullDiff(repo.path()), diff.text);
        // Nothing the repository configured ran, and the text stays plain.
        EXPECT_FALSE(QFile::exists(repo.filePath(QStringLiteral(".git/pwned"))));
        // The escape character starts terminal colour codes, which color.ui=always would put into
        // the text.
        EXPECT_FALSE(diff.text.contains(QChar(0x1b)));
        EXPECT_FALSE(diff.text.contains(QStringLiteral("injected")));
        for (const QString &line : diff.text.split(QLatin1Char('\n'))) {
            if (line.startsWith(QLatin1String("diff --git "))) {
                // diff.noprefix would drop the a/ and diff.mnemonicPrefix would put another letter
                // there. File content cannot be mistaken for this line, as hunk lines start with a
                // space, a sign or a backslash.
                EXPECT_TRUE(line.startsWith(QLatin1String("diff --git a/"))) << line.toStdString();
            }
        }
    }
}

TEST(GitDiffTest, FullDiffFromABaseIncludesCommittedAndStagedChanges)
{
    TempGitRepo repo;
    // Taken before the next commit, so committed.txt counts as a change from here but not from
    // HEAD.
    const QString base = repo.head();
    repo.write(QStringLiteral("committed.txt"), "c\n");
    repo.commitAll(QStringLiteral("after base"));
    repo.write(QStringLiteral("staged.txt"), "s\n");
    repo.git({QStringLiteral("add"), QStringLiteral("staged.txt")});

    EXPECT_EQ(summary(GitService::fullDiff(repo.path(), base)), "committed.txt:added|staged.txt:added");
    // Against HEAD only the staged file differs.
    EXPECT_EQ(summary(GitService::fullDiff(repo.path())), "staged.txt:added");
    // A base that looks like an option is still only a revision.
    const GitService::DiffText bad = GitService::loadFullDiff(repo.path(), QStringLiteral("--output=/tmp/x"));
    // Git's diff does have an --output option; read as one, the call could succeed and write a
    // file instead of failing on an unknown revision.
    EXPECT_FALSE(bad.ok);
}

TEST(GitDiffTest, FullDiffOutsideARepositoryIsAFailure)
{
    QTemporaryDir plain;
    const GitService::DiffText diff = GitService::loadFullDiff(plain.path());
    EXPECT_FALSE(diff.ok);
    EXPECT_TRUE(diff.error.startsWith(QStringLiteral("fatal: not a git repository"))) << diff.error.toStdString();
    // fullDiff() carries no error, so a failure looks the same as a repository without changes;
    // callers who must tell them apart need loadFullDiff().
    EXPECT_TRUE(GitService::fullDiff(plain.path()).isEmpty());
}

TEST(GitDiffTest, ExtractHunkPatchChoosesByHeaderAndText)
{
    const QString header = QStringLiteral("diff --git a/f b/f\nindex 1..2 100644\n--- a/f\n+++ b/f\n");
    const QString diff = header +
                         QStringLiteral("@@ -1,2 +1,2 @@\n a\n-b\n+B\n"
                                        "@@ -1,2 +1,2 @@\n a\n-c\n+C\n"
                                        "@@ -9,2 +9,2 @@ fn\n x\n-y\n+Y\n\\ No newline at end of file\n\n\n");
    struct Case {
        const char *name;
        QString hunkHeader;
        // The hunk's lines without its header; nullopt means that the header alone decides.
        std::optional<QStringList> lines;
        std::optional<QString> patch;
    };
    const std::vector<Case> cases{
        {"header only: the first of two equal headers", "@@ -1,2 +1,2 @@", std::nullopt,
         header + "@@ -1,2 +1,2 @@\n a\n-b\n+B\n"},
        {"the same header with the second hunk's text", "@@ -1,2 +1,2 @@", QStringList{" a", "-c", "+C"},
         header + "@@ -1,2 +1,2 @@\n a\n-c\n+C\n"},
        {"header text after the second @@ counts; trailing empty lines dropped", "@@ -9,2 +9,2 @@ fn",
         QStringList{" x", "-y", "+Y"}, header + "@@ -9,2 +9,2 @@ fn\n x\n-y\n+Y\n\\ No newline at end of file\n"},
        {"moved line numbers: the one hunk with this text", "@@ -12,2 +12,2 @@ fn", QStringList{" x", "-y", "+Y"},
         header + "@@ -9,2 +9,2 @@ fn\n x\n-y\n+Y\n\\ No newline at end of file\n"},
        {"a header that is not there", "@@ -5,2 +5,2 @@", std::nullopt, std::nullopt},
        {"the header with a text no hunk has", "@@ -1,2 +1,2 @@", QStringList{" a", "-z", "+Z"}, std::nullopt},
        {"a header without its trailing text", "@@ -9,2 +9,2 @@", std::nullopt, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QString> patch = GitService::extractHunkPatch(diff, c.hunkHeader, c.lines);
        // Stops the test on a mismatch, so both optionals hold a value when they are dereferenced
        // below.
        ASSERT_EQ(patch.has_value(), c.patch.has_value());
        if (patch) {
            EXPECT_EQ(patch->toStdString(), c.patch->toStdString());
        }
    }

    // Two hunks with the same text and neither with the header: ambiguous.
    const QString twins = header + QStringLiteral("@@ -1,2 +1,2 @@\n a\n-b\n+B\n@@ -7,2 +7,2 @@\n a\n-b\n+B\n");
    EXPECT_EQ(GitService::extractHunkPatch(twins, QStringLiteral("@@ -4,2 +4,2 @@"), QStringList{" a", "-b", "+B"}),
              std::nullopt);
    EXPECT_EQ(GitService::extractHunkPatch(QStringLiteral("no hunks here\n"), QStringLiteral("@@")), std::nullopt);
}
