/*
 * Pins down how a shell command line becomes an icon name and a short title. The cases show the
 * path a command takes: a shell wrapper is peeled off, the line is split into segments, and these
 * are walked from the left until one decides. A command that no rule covers is shown as itself on
 * one line, cut to sixty characters. Several of the helpers behind these steps are also tested
 * directly, which helps to trace a wrong title to the step that caused it.
 */
#include "protocol/CommandGloss.h"

#include <gtest/gtest.h>

using namespace quelvar;

namespace quelvar {
// googletest finds PrintTo through argument-dependent lookup, so it must stay in the namespace of
// CommandSummary; a failure then prints as (icon, title).
void PrintTo(const CommandSummary &s, std::ostream *os)
{
    *os << "(" << s.icon.toStdString() << ", " << s.title.toStdString() << ")";
}
} // namespace quelvar

namespace {

struct GlossCase {
    const char *command;
    const char *icon;
    const char *title;
};

// Failures are reported at the line in this helper rather than at the row, so the command is
// streamed to tell which row it was.
void expectGlosses(std::initializer_list<GlossCase> cases)
{
    for (const auto &c : cases) {
        EXPECT_EQ(CommandGloss::summarize(QString::fromUtf8(c.command)),
                  (CommandSummary{QString::fromUtf8(c.icon), QString::fromUtf8(c.title)}))
            << c.command;
    }
}

} // namespace

TEST(CommandGloss, EmptyAndUnknownCommands)
{
    // Blank input gets a fixed title, an unknown program shows the command itself. cd is passed
    // over when something follows it: in "cd src; ls; pwd" ls decides and pwd is not reached. With
    // cd alone nothing decides, so the whole command is shown.
    expectGlosses({
        {"", "terminal", "Run command"},
        {"   \n\t", "terminal", "Run command"},
        {"npx prettier --write .", "terminal", "npx prettier --write ."},
        {"npx prettier . > out.txt", "square.and.pencil", "Write out.txt"},
        {"cargo test", "terminal", "cargo test"},
        {"open -a Preview", "terminal", "open -a Preview"},
        // A table program that decides stops the walk; an unknown one stops it too
        // and the whole command is shown.
        {"cd src; ls; pwd", "folder", "List files"},
        {"cd src && foo && ls", "terminal", "cd src && foo && ls"},
        {"cd /tmp", "terminal", "cd /tmp"},
    });
}

TEST(CommandGloss, UnwrapsShells)
{
    // The shell is recognised by its base name, as in /bin/zsh, and the c option may follow others
    // such as -x. A blank script is not unwrapped, and neither is a script file, so those commands
    // are shown as typed.
    expectGlosses({
        {"bash -lc 'cd app && npm test'", "checkmark.diamond", "Run tests"},
        {"/bin/zsh -c 'ls -la src'", "folder", "List src"},
        {"bash script.sh", "terminal", "bash script.sh"},
        {"sh -c '   '", "terminal", "sh -c '   '"},
        {"bash -x -c \"cat 'my notes.md'\"", "doc.text", "Read my notes.md"},
        // The option with "c" must be followed by a word.
        {"bash run.sh -c", "terminal", "bash run.sh -c"},
        {"fish --command 'git push'", "arrow.triangle.branch", "Git push"},
    });
    EXPECT_EQ(CommandGloss::unwrapShell(QStringLiteral("bash -lc 'cd app && npm test'")),
              QStringLiteral("cd app && npm test"));
}

TEST(CommandGloss, HereDocuments)
{
    // The here-document stays out of the title: "psql <<SQL" falls back to psql alone. An
    // interpreter fed this way reads "Run Python", without the word script, and cat with a target
    // counts as a write. The last row has to be unwrapped before the same rule can apply.
    expectGlosses({
        {"cat > notes.md <<'EOF'\n# Notes\nline\nEOF", "square.and.pencil", "Write notes.md"},
        {"python3 - <<'PY'\nprint(1)\nPY", "play", "Run Python"},
        {"node <<EOF\nconsole.log(1)\nEOF", "play", "Run JavaScript"},
        {"ruby <<-\"RB\"\nputs 1\nRB", "play", "Run Ruby"},
        {"git commit -F - <<EOF\nmsg\nEOF", "arrow.triangle.branch", "Git commit"},
        {"git <<EOF", "arrow.triangle.branch", "Git"},
        {"psql <<SQL\nselect 1;\nSQL", "terminal", "psql"},
        {"bash -lc \"cat > out.txt <<'X'\nhi\nX\"", "square.and.pencil", "Write out.txt"},
    });
}

TEST(CommandGloss, Redirections)
{
    // A redirection to a file outranks the program, so cat becomes a write. Sending output to
    // /dev/null or to a descriptor, or only stderr to a file, does not count, and echo keeps its
    // own title. In the make row the & of 2>&1 must not split the segment, and make decides before
    // tee is reached.
    expectGlosses({
        {"cat a.txt > b.txt", "square.and.pencil", "Write b.txt"},
        {"echo hi >> log.txt", "square.and.pencil", "Write log.txt"},
        {"echo hi >'quoted.txt'", "square.and.pencil", "Write quoted.txt"},
        {"echo done", "text.bubble", "Print text"},
        {"echo hi 2> err.log", "text.bubble", "Print text"},
        {"echo hi > /dev/null", "text.bubble", "Print text"},
        {"echo hi >&2", "text.bubble", "Print text"},
        {"make 2>&1 | tee build.log", "hammer", "Build"},
        {"tee build.log", "square.and.pencil", "Write build.log"},
        {"tee", "square.and.pencil", "Write file"},
    });
    // The target comes back as written, directory included; <> and >| are not taken as plain
    // writes.
    EXPECT_EQ(CommandGloss::redirectTarget(u"printf x > dir/out.txt"), QStringLiteral("dir/out.txt"));
    EXPECT_EQ(CommandGloss::redirectTarget(u"cmd <> file"), std::nullopt);
    EXPECT_EQ(CommandGloss::redirectTarget(u"cmd >|x"), std::nullopt);
}

TEST(CommandGloss, ReadingAndEditingFiles)
{
    // An option's value has to be skipped to reach the file: "head -n 20" must not give 20. For
    // sed the first plain word is the script, so 's/a/b/' alone leaves "Read file", while -i, with
    // or without a suffix, turns reading into editing. A word starting with a dash is not taken as
    // a file, even after --.
    expectGlosses({
        {"cat README.md", "doc.text", "Read README.md"},
        {"head -n 20 src/app/main.c", "doc.text", "Read main.c"},
        {"tail -f", "doc.text", "Read file"},
        {"bat --paging=never src/x.rs", "doc.text", "Read x.rs"},
        {"sed -i 's/a/b/' src/x.c", "square.and.pencil", "Edit x.c"},
        {"sed -i.bak 's/a/b/' f", "square.and.pencil", "Edit f"},
        {"sed -i -e 's/a/b/' -- -weird", "square.and.pencil", "Edit file"},
        {"sed -n '1,20p' log.txt", "doc.text", "Read log.txt"},
        {"sed 's/a/b/'", "doc.text", "Read file"},
        {"wc -l src/main.c", "doc.text", "Read main.c"},
        {"sort", "doc.text", "Inspect output"},
    });
}

TEST(CommandGloss, SearchingAndListing)
{
    // The quoted search text may hold 32 characters, ellipsis included: 40 x's become 31 and an
    // ellipsis, while exactly 32 y's stay whole.
    const QString forty = QString(40, u'x');
    const QString cut = QString(31, u'x') + QStringLiteral("\u2026");
    EXPECT_EQ(CommandGloss::summarize(QStringLiteral("rg '") + forty + QStringLiteral("' src")).title,
              QStringLiteral("Search \u201C") + cut + QStringLiteral("\u201D"));
    const QString thirtyTwo = QString(32, u'y');
    EXPECT_EQ(CommandGloss::summarize(QStringLiteral("grep ") + thirtyTwo).title,
              QStringLiteral("Search \u201C") + thirtyTwo + QStringLiteral("\u201D"));
    // The values of -e, --glob and -C are skipped with their options, which is why "grep -e foo
    // bar.txt" shows bar.txt. A lone dot adds nothing to ls and is left out, and src/ loses its
    // slash.
    expectGlosses({
        {"rg -n 'parse' src", "magnifyingglass", "Search \u201Cparse\u201D"},
        {"grep -e foo bar.txt", "magnifyingglass", "Search \u201Cbar.txt\u201D"},
        {"rg --glob '*.c' -C 3 main", "magnifyingglass", "Search \u201Cmain\u201D"},
        {"rg --files", "magnifyingglass", "Search files"},
        {"ls", "folder", "List files"},
        {"ls .", "folder", "List files"},
        {"ls -la src/", "folder", "List src"},
        {"find . -name '*.c'", "magnifyingglass", "Find files"},
        {"which git", "info.circle", "Check environment"},
    });
}

TEST(CommandGloss, ProgramsAndTools)
{
    // Git is labelled with its first word that is not an option, so "git -C repo status" gives
    // "Git repo"; deno likewise gives "Run run". Subcommands without a rule, such as "npm ci", are
    // shown as typed. When curl or wget has no host to show, the title is "Fetch URL".
    expectGlosses({
        {"git -C repo status", "arrow.triangle.branch", "Git repo"},
        {"git", "arrow.triangle.branch", "Git"},
        {"/usr/bin/git --no-pager diff", "arrow.triangle.branch", "Git diff"},
        {"swift build", "hammer", "Build (Swift)"},
        {"swift test --parallel", "checkmark.diamond", "Run tests (Swift)"},
        {"swift run app", "play", "Run (Swift)"},
        {"swift package resolve", "terminal", "swift package resolve"},
        {"swift", "terminal", "swift"},
        {"cargo build --release", "hammer", "Build"},
        {"make -j8", "hammer", "Build"},
        {"npm run test", "checkmark.diamond", "Run tests"},
        {"yarn test", "checkmark.diamond", "Run tests"},
        {"npm run build", "play", "Run build"},
        {"pnpm add zod", "shippingbox", "Install packages"},
        {"npm i", "shippingbox", "Install packages"},
        {"npm ci", "terminal", "npm ci"},
        {"npm run", "terminal", "npm run"},
        {"bun", "terminal", "bun"},
        {"pytest -q tests", "checkmark.diamond", "Run tests"},
        {"python -c 'print(1)'", "play", "Run Python script"},
        {"node", "play", "Run JavaScript script"},
        {"python3 manage.py runserver", "play", "Run manage.py"},
        {"deno run main.ts", "play", "Run run"},
        {"mkdir -p src/new", "folder.badge.plus", "Create new/"},
        {"mkdir", "folder.badge.plus", "Create directory"},
        {"touch", "doc.badge.plus", "Create file"},
        {"touch src/a.h", "doc.badge.plus", "Create a.h"},
        {"rm -rf build", "trash", "Delete build"},
        {"mv a.txt b.txt", "arrow.right.doc.on.clipboard", "Move a.txt"},
        {"cp -r src dst", "doc.on.doc", "Copy src"},
        {"chmod +x run.sh", "lock", "Change permissions"},
        {"curl -sSL https://example.com/install.sh", "arrow.down.circle", "Fetch example.com"},
        {"wget http://", "arrow.down.circle", "Fetch URL"},
        {"curl -o out.bin", "arrow.down.circle", "Fetch URL"},
    });
}

TEST(CommandGloss, OneLineFormIsCutAtSixtyCharacters)
{
    // Emoji count as one character each, however many UTF-16 units they take.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    // "tool " and fifty a's make 55 characters, and five emoji bring them to 60. In UTF-16 units
    // that is 95, so a limit counted in units would cut this text.
    QString sixty = QStringLiteral("tool ");
    while (sixty.size() < 55)
        sixty += u'a';
    for (int i = 0; i < 5; ++i)
        sixty += family;
    ASSERT_EQ(CommandGloss::oneLine(sixty), sixty);
    EXPECT_EQ(CommandGloss::summarize(sixty).title, sixty);

    // A sixth emoji makes 61 characters. The ellipsis counts towards the limit, so only four emoji
    // remain: 55 + 4 + 1 = 60.
    const QString sixtyOne = sixty + family;
    QString expected = QStringLiteral("tool ");
    while (expected.size() < 55)
        expected += u'a';
    for (int i = 0; i < 4; ++i)
        expected += family;
    expected += QStringLiteral("\u2026");
    EXPECT_EQ(CommandGloss::summarize(sixtyOne), (CommandSummary{QStringLiteral("terminal"), expected}));

    // Line feeds become spaces in the fallback.
    EXPECT_EQ(CommandGloss::summarize(u"foo\nbar").title, QStringLiteral("foo bar"));
}

TEST(CommandGloss, SegmentsAndWords)
{
    struct Case {
        const char *command;
        QStringList segments;
    };
    // Separators inside quotes are plain text, and empty pieces are dropped, so ";;" gives no
    // segments. A single & splits "sleep 1 & wait" but not the 2>&1 of the make row.
    const Case cases[] = {
        {"a && b || c ; d | e", {"a", "b", "c", "d", "e"}},
        {"make 2>&1 | tee x", {"make 2>&1", "tee x"}},
        {"echo 'a;b' \"c|d\" && e", {"echo 'a;b' \"c|d\"", "e"}},
        {"sleep 1 & wait", {"sleep 1", "wait"}},
        {";;", {}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CommandGloss::segments(QString::fromUtf8(c.command)), c.segments) << c.command;

    // Quotes are removed and touching pieces join, so a"b c"d is the one word "ab cd". A double
    // quote inside single quotes stays, and an unclosed quote runs to the end of the input.
    EXPECT_EQ(CommandGloss::tokenize(u"a\"b c\"d 'e\"f' \t\ng 'open"),
              (QStringList{"ab cd", "e\"f", "g", "open"}));
    // Quotes and trailing slashes go before the last part is taken; a path of slashes alone still
    // gives one slash, not an empty name.
    EXPECT_EQ(CommandGloss::baseName(u"'/usr/bin/'"), QStringLiteral("bin"));
    EXPECT_EQ(CommandGloss::baseName(u"///"), QStringLiteral("/"));
}
