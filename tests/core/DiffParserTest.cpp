/*
 * Checks DiffParser::parse against diffs that git itself produces and against handwritten text
 * that git would not normally give. The first kind builds a temporary repository, commits a base,
 * changes it and collects the output through workingTreeDiff. Both kinds end in expectFiles, which
 * compares the parsed files, in order, with a table whose lines are written in the short code read
 * by lines(). A last test covers FileDiff::directory, which needs no parsing.
 */
#include "core/DiffParser.h"

#include "support/TempGitRepo.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using namespace quelvar;
using quelvar::test::TempGitRepo;

namespace {

using Status = FileDiff::Status;

// The working-tree diff as the application builds it: the tracked changes
// against HEAD, then one diff from /dev/null per untracked file.
QString workingTreeDiff(const TempGitRepo &repo, const QStringList &extra = {})
{
    QString out;
    // The extra arguments go before HEAD, where git still takes them as options, such as --binary.
    repo.gitStatus(QStringList{"diff", "--no-ext-diff"} + extra + QStringList{"HEAD"}, &out);
    // With -z the names end in a NUL and are not quoted, so names with blanks or accented letters
    // can be passed back to git as they are.
    const QString others = repo.git({"ls-files", "--others", "--exclude-standard", "-z"});
    for (const QString &name : others.split(QChar(0), Qt::SkipEmptyParts)) {
        QString one;
        // With --no-index git exits with 1 when the files differ, so a nonzero status is the
        // normal outcome here.
        repo.gitStatus({"diff", "--no-ext-diff", "--no-index", "--", "/dev/null", name}, &one);
        if (one.isEmpty())
            continue;
        // Each "diff --git" must start a line of its own; without the line feed it would run on
        // from the text before it.
        if (!out.isEmpty() && !out.endsWith(u'\n'))
            out += u'\n';
        out += one;
    }
    return out;
}

// Expected lines are written with their kind first: 'h' hunk, 'c' context,
// 'a' addition, 'd' deletion, followed by the line's text.
std::vector<DiffLine> lines(std::initializer_list<const char *> coded)
{
    // Only the first letter is the code. The rest keeps the diff's own marker column, so "a+hello"
    // is an addition whose text is "+hello", and "c" alone is a context line with empty text. An
    // entry must have at least its code letter.
    std::vector<DiffLine> out;
    for (const char *c : coded) {
        const QString s = QString::fromUtf8(c);
        DiffLine::Kind kind = DiffLine::Kind::context;
        switch (s.front().toLatin1()) {
        case 'h': kind = DiffLine::Kind::hunk; break;
        case 'a': kind = DiffLine::Kind::addition; break;
        case 'd': kind = DiffLine::Kind::deletion; break;
        // 'c' arrives here and keeps the initial kind; so does a mistyped letter, which then shows
        // up as a kind mismatch.
        default: break;
        }
        out.push_back({kind, s.mid(1)});
    }
    return out;
}

// What one parsed file should look like. For the lines, lines({}) demands that there are none,
// whereas an absent value skips the check.
struct Expected {
    const char *path;
    std::optional<QString> oldPath;
    Status status;
    bool binary;
    int additions;
    int deletions;
    std::optional<std::vector<DiffLine>> lines; // unchecked when absent
};

// Compares position by position, so the order of the files is part of what is tested. A fatal
// assertion leaves only this function; the calling test continues after it.
void expectFiles(const std::vector<FileDiff> &files, const std::vector<Expected> &expected)
{
    QStringList paths;
    for (const auto &f : files)
        paths << f.path;
    // Must hold before the loop, which uses one index for both lists. The parsed paths are printed
    // because a count alone would not tell which file is missing or extra.
    ASSERT_EQ(files.size(), expected.size()) << paths.join(u", ").toStdString();
    for (size_t i = 0; i < files.size(); ++i) {
        const FileDiff &f = files[i];
        const Expected &e = expected[i];
        SCOPED_TRACE(e.path);
        EXPECT_EQ(f.path, QString::fromUtf8(e.path));
        EXPECT_EQ(f.id(), f.path);
        EXPECT_EQ(f.oldPath, e.oldPath);
        EXPECT_EQ(f.status, e.status);
        EXPECT_EQ(f.isBinary, e.binary);
        EXPECT_EQ(f.additions, e.additions);
        EXPECT_EQ(f.deletions, e.deletions);
        if (e.lines) {
            // Guards the indexing below in the same way, and ends the comparison of the remaining
            // files as well if it fails.
            ASSERT_EQ(f.lines.size(), e.lines->size());
            for (size_t j = 0; j < f.lines.size(); ++j) {
                EXPECT_EQ(f.lines[j].kind, (*e.lines)[j].kind) << f.lines[j].text.toStdString();
                EXPECT_EQ(f.lines[j].text, (*e.lines)[j].text);
            }
        }
    }
}

// The length is given because the first byte is NUL, at which a plain C string would end. That
// byte also makes git treat the content as binary.
const QByteArray kBinary("\x00\x01\x02png", 6);

} // namespace

TEST(DiffParser, ParsesRealWorkingTreeDiff)
{
    TempGitRepo repo;
    repo.write("src/x.c", "int a;\nint b;\nint c;\n");
    repo.write("gone.txt", "bye\n");
    repo.write("old/a.txt", "same\n");
    repo.write("run.sh", "echo\n");
    repo.write("logo.png", kBinary);
    repo.write("old.bin", kBinary);
    repo.write("notes/comment.lua", "-- comment\nlocal x = 1\n");
    repo.write("my file.txt", "one\ntwo\n");
    repo.write("caf\xc3\xa9.txt", "x\n");
    repo.write("crlf.txt", "a\r\nb\r\n");
    repo.write("tail.txt", "a\nb");
    // Eight lines, of which only the last changes later, so the file stays similar enough for git
    // to report a rename with an edit instead of a deletion and an addition.
    repo.write("docs/old name.md", "1\n2\n3\n4\n5\n6\n7\n8\n");
    repo.commitAll("base");

    repo.write("src/x.c", "int a;\nint B;\nint B2;\nint c;\n");
    repo.remove("gone.txt");
    // git mv does not create the target's directory.
    QDir().mkpath(repo.filePath("new"));
    repo.git({"mv", "old/a.txt", "new/a.txt"});
    // The executable bit is set in the index and on disk, so that both differ from HEAD. The
    // content stays the same, which gives a section with mode lines but no hunk.
    repo.git({"update-index", "--chmod=+x", "run.sh"});
    QFile::setPermissions(repo.filePath("run.sh"), QFile::permissions(repo.filePath("run.sh")) | QFile::ExeOwner);
    repo.write("logo.png", QByteArray(kBinary).append("2"));
    repo.remove("old.bin");
    // The diff puts its marker before each line, which turns these two into "--- comment" and "+++
    // x". They then have the form of file headers, and only their place inside a hunk tells them
    // apart.
    repo.write("notes/comment.lua", "local x = 1\n++ x\n");
    repo.write("my file.txt", "one\n2\n");
    repo.write("caf\xc3\xa9.txt", "x\ny\n");
    repo.write("crlf.txt", "a\r\nc\r\n");
    repo.write("tail.txt", "a\nB");
    repo.git({"mv", "docs/old name.md", "docs/new name.md"});
    repo.write("docs/new name.md", "1\n2\n3\n4\n5\n6\n7\neight\n");
    repo.write("added.txt", "hello\n");
    repo.write("added.bin", QByteArray(kBinary).append("added"));
    // Staged so that the diff against HEAD lists them. The two files written next stay untracked
    // and take the other path through workingTreeDiff.
    repo.git({"add", "added.txt", "added.bin"});
    repo.write("u bin.dat", QByteArray(kBinary).append("untracked"));
    repo.write("zz notes.txt", "n1\nn2\n");

    const QString diff = workingTreeDiff(repo);
    // Makes sure that the input really ends in a line feed; otherwise the last entry could not
    // show that this adds no context line.
    ASSERT_TRUE(diff.endsWith(u'\n'));

    // Tracked files come first in git's path order, with renames under their new name, and the
    // untracked ones follow. Status::binary stands for a changed binary file only: an added or
    // deleted one keeps that status and is marked by the binary flag. Binary files count no
    // additions or deletions.
    expectFiles(DiffParser::parse(diff),
                {
                    {"added.bin", std::nullopt, Status::added, true, 0, 0, lines({})},
                    {"added.txt", std::nullopt, Status::added, false, 1, 0, lines({"h@@ -0,0 +1 @@", "a+hello"})},
                    // A C-quoted name is unquoted.
                    {"caf\xc3\xa9.txt", std::nullopt, Status::modified, false, 1, 0,
                     lines({"h@@ -1 +1,2 @@", "c x", "a+y"})},
                    // Carriage returns stay at the end of each line.
                    {"crlf.txt", std::nullopt, Status::modified, false, 1, 1,
                     lines({"h@@ -1,2 +1,2 @@", "c a\r", "d-b\r", "a+c\r"})},
                    {"docs/new name.md", QStringLiteral("docs/old name.md"), Status::renamed, false, 1, 1, std::nullopt},
                    {"gone.txt", std::nullopt, Status::deleted, false, 0, 1, lines({"h@@ -1 +0,0 @@", "d-bye"})},
                    {"logo.png", std::nullopt, Status::binary, true, 0, 0, lines({})},
                    // A blank in the name: the path is whole and there is no old path.
                    {"my file.txt", std::nullopt, Status::modified, false, 1, 1,
                     lines({"h@@ -1,2 +1,2 @@", "c one", "d-two", "a+2"})},
                    {"new/a.txt", QStringLiteral("old/a.txt"), Status::renamed, false, 0, 0, lines({})},
                    // A removed "-- comment" and an added "++ x" are lines, not headers.
                    {"notes/comment.lua", std::nullopt, Status::modified, false, 1, 1,
                     lines({"h@@ -1,2 +1,2 @@", "d--- comment", "c local x = 1", "a+++ x"})},
                    {"old.bin", std::nullopt, Status::deleted, true, 0, 0, lines({})},
                    {"run.sh", std::nullopt, Status::modified, false, 0, 0, lines({})},
                    {"src/x.c", std::nullopt, Status::modified, false, 2, 1,
                     lines({"h@@ -1,3 +1,4 @@", "c int a;", "d-int b;", "a+int B;", "a+int B2;", "c int c;"})},
                    // "\ No newline at end of file" is never a line.
                    {"tail.txt", std::nullopt, Status::modified, false, 1, 1,
                     lines({"h@@ -1,2 +1,2 @@", "c a", "d-b", "a+B"})},
                    // Untracked files, diffed from /dev/null.
                    {"u bin.dat", std::nullopt, Status::added, true, 0, 0, lines({})},
                    // The diff's final line feed adds no empty context line.
                    {"zz notes.txt", std::nullopt, Status::added, false, 2, 0,
                     lines({"h@@ -0,0 +1,2 @@", "a+n1", "a+n2"})},
                });
}

TEST(DiffParser, BinaryPatchHasNoLines)
{
    TempGitRepo repo;
    repo.write("img.bin", kBinary);
    repo.write("new.bin", QByteArray(300, '\0'));
    repo.commitAll("base");
    repo.write("img.bin", QByteArray(kBinary).repeated(40));
    repo.remove("new.bin");

    // With --binary git writes the encoded content in place of the "Binary files differ" line, and
    // none of that text may end up as diff lines or in the counts.
    const QString diff = workingTreeDiff(repo, {"--binary"});
    // Confirms that git chose the form under test before the parser's result is judged.
    ASSERT_TRUE(diff.contains(QStringLiteral("GIT binary patch")));
    expectFiles(DiffParser::parse(diff), {
                                             {"img.bin", std::nullopt, Status::binary, true, 0, 0, lines({})},
                                             {"new.bin", std::nullopt, Status::deleted, true, 0, 0, lines({})},
                                         });
}

TEST(DiffParser, ToleratesTextItDoesNotUnderstand)
{
    // Holds a header line that the parser has to pass over, and stops without a final line feed;
    // the table uses it both as it is and with one added, and expects the same result.
    const QString modified = QStringLiteral("diff --git a/a.txt b/a.txt\n"
                                            "dissimilarity index 80%\n"
                                            "--- a/a.txt\n"
                                            "+++ b/a.txt\n"
                                            "@@ -1 +1 @@\n"
                                            "-x\n"
                                            "+y");
    struct Case {
        const char *name;
        QString text;
        std::vector<Expected> files;
    };
    // Text before the first file header is ignored, hunks included. A header from which no name
    // can be read drops its whole section: the "-1" below "diff --git broken" is not counted for
    // file a, and b after it is still found. In quoted names the escapes are decoded, \t to a tab
    // and the octal pair \303\251, as UTF-8 bytes, to one é.
    const std::vector<Case> cases = {
        {"empty", QString(), {}},
        {"no file header", QStringLiteral("hello\n@@ -1 +1 @@\n+x\n"), {}},
        {"without final line feed", modified,
         {{"a.txt", std::nullopt, Status::modified, false, 1, 1, lines({"h@@ -1 +1 @@", "d-x", "a+y"})}}},
        {"with final line feed", modified + u'\n',
         {{"a.txt", std::nullopt, Status::modified, false, 1, 1, lines({"h@@ -1 +1 @@", "d-x", "a+y"})}}},
        {"an empty line inside a hunk is context",
         QStringLiteral("diff --git a/a b/a\n@@ -1,3 +1,3 @@\n x\n\n-y\n+z\n"),
         {{"a", std::nullopt, Status::modified, false, 1, 1, lines({"h@@ -1,3 +1,3 @@", "c x", "c", "d-y", "a+z"})}}},
        {"a section without names is left out",
         QStringLiteral("diff --git a/a b/a\n@@ -1 +1 @@\n-1\n+2\n"
                        "diff --git broken\n@@ -1 +1 @@\n-1\n"
                        "diff --git a/b b/b\nold mode 100644\nnew mode 100755\n"),
         {{"a", std::nullopt, Status::modified, false, 1, 1, std::nullopt},
          {"b", std::nullopt, Status::modified, false, 0, 0, lines({})}}},
        {"quoted names on the header line only",
         QStringLiteral("diff --git \"a/tab\\there\" \"b/tab\\there\"\nBinary files differ\n"),
         {{"tab\there", std::nullopt, Status::binary, true, 0, 0, lines({})}}},
        {"one quoted and one plain name",
         QStringLiteral("diff --git a/plain \"b/sp\\303\\251cial\"\nBinary files differ\n"),
         {{"sp\u00e9cial", std::nullopt, Status::binary, true, 0, 0, lines({})}}},
        {"a binary file with blanks in its name",
         QStringLiteral("diff --git a/my file.png b/my file.png\nnew file mode 100644\n"
                        "Binary files /dev/null and b/my file.png differ\n"),
         {{"my file.png", std::nullopt, Status::added, true, 0, 0, lines({})}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expectFiles(DiffParser::parse(c.text), c.files);
    }
}

TEST(DiffParser, Directory)
{
    // A path without a slash has no directory at all, as opposed to an empty one. A slash at the
    // end does not count as a separator: for "src/app/" the last component is app, so the
    // directory is "src" and not "src/app".
    const std::pair<const char *, std::optional<QString>> cases[] = {
        {"a.txt", std::nullopt},
        {"a/b/c.txt", QStringLiteral("a/b")},
        {"src/app/main.c", QStringLiteral("src/app")},
        {"src/app/", QStringLiteral("src")},
    };
    for (const auto &[path, directory] : cases) {
        FileDiff f;
        f.path = QString::fromUtf8(path);
        EXPECT_EQ(f.directory(), directory) << path;
    }
}
