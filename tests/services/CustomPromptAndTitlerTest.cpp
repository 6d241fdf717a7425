/*
 * Checks two sources of short text: prompt files in a repository that become slash commands, and
 * titles made from a session's first words or by a language model. The prompt tests go from
 * parsing one text to loading whole folders, with their rules on names, precedence, links and
 * size. The title tests cover the pure text rules first, then the model path. That path runs on a
 * manual clock, so its time limit is reached by advancing the clock and not by real waiting.
 */
#include "services/CustomPromptLoader.h"
#include "services/SessionTitler.h"
#include "support/RunTask.h"

#include "platform/LanguageModel.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quelvar;
using namespace std::chrono_literals;

namespace {

// ASSERT_TRUE returns from this helper only, so after a failed open the calling test still goes
// on, though it is marked as failed.
void write(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(content);
}

} // namespace

TEST(CustomPromptLoader, ParseTable)
{
    struct Case {
        const char *text;
        std::optional<QString> description;
        QString body;
    };
    // A header counts only when its closing dashes are there: without them the whole text stays
    // the body and its heading gives the description. Keys match in any case, the last description
    // wins, and an empty one yields an empty string, not a missing value. Bodies lose the blank
    // space around them.
    const Case cases[] = {
        {"---\ndescription: 'Run the release checklist'\n---\n\nDo X.\n", QStringLiteral("Run the release checklist"),
         QStringLiteral("Do X.")},
        {"---\nDescription: 'Ship it'\n---\nGo", QStringLiteral("Ship it"), QStringLiteral("Go")},
        {"# Fix flaky tests\nRe-run ...", QStringLiteral("Fix flaky tests"),
         QStringLiteral("# Fix flaky tests\nRe-run ...")},
        {"Just do it", std::nullopt, QStringLiteral("Just do it")},
        {"###\n# Later heading", std::nullopt, QStringLiteral("###\n# Later heading")},
        {"---\n# Title\nbody", QStringLiteral("Title"), QStringLiteral("---\n# Title\nbody")},
        {"---\ndescription:\n---\nx", QString(), QStringLiteral("x")},
        {"---\ndescription: a\ndescription: \"b\"\nother: c\n---\nx", QStringLiteral("b"), QStringLiteral("x")},
        // Saved with CRLF line ends: the same header, and a body with LF.
        {"---\r\ndescription: 'Ship it'\r\n---\r\nStep one.\r\nStep two.\r\n", QStringLiteral("Ship it"),
         QStringLiteral("Step one.\nStep two.")},
        {"# Heading\r\nbody\r\n", QStringLiteral("Heading"), QStringLiteral("# Heading\nbody")},
    };
    for (const auto &c : cases) {
        const auto parsed = CustomPromptLoader::parse(QString::fromUtf8(c.text));
        EXPECT_EQ(parsed.description, c.description) << c.text;
        EXPECT_EQ(parsed.body, c.body) << c.text;
    }
}

TEST(CustomPromptLoader, FoldersNamesAndPrecedence)
{
    QTemporaryDir repo;
    EXPECT_TRUE(CustomPromptLoader::loadSync(repo.path()).empty());

    // Both paths end in a slash so that file names can be appended directly; the link targets
    // further down chop it off again.
    const QString codex = repo.filePath(QStringLiteral(".codex/prompts/"));
    const QString claude = repo.filePath(QStringLiteral(".claude/commands/"));
    write(codex + "fix-tests.md", "# Fix the tests\nRun them.");
    write(codex + "review.md", "shadowed by a built-in");
    write(codex + "Plan.md", "shadowed by a built-in, any case");
    write(codex + "a b.md", "blank in the name");
    write(codex + ".md", "no name");
    write(codex + "notes.txt", "not markdown");
    write(codex + "Guide.MD", "upper-case extension");
    write(codex + "deploy.md", "from codex");
    write(codex + "bad.md", QByteArray("\xff\xfe broken utf-8"));
    // A folder with a fitting name must not be taken for a prompt.
    QDir().mkpath(codex + "folder.md");
    write(claude + "deploy.md", "from claude");
    write(claude + "Zeta.md", "Z");
    write(claude + "zeta.md", "z");

    const auto rows = CustomPromptLoader::loadSync(repo.path());
    QStringList names;
    for (const auto &r : rows)
        names << r.name();
    // Rows from .codex come before those from .claude, and within each, capitals sort before small
    // letters, so `Guide` precedes `deploy`. The second `deploy` is dropped as a duplicate, and so
    // is `zeta`, since names that differ only in case count as the same.
    EXPECT_EQ(names, (QStringList{"Guide", "deploy", "fix-tests", "Zeta"}));

    const auto &deploy = rows[1];
    EXPECT_EQ(deploy.source(), SlashCommand::Source::codexPrompts);
    EXPECT_EQ(std::get<SlashCommand::Custom>(deploy.kind()).templateText, QStringLiteral("from codex"));
    // A prompt without a header or heading falls back to this fixed summary.
    EXPECT_EQ(deploy.summary(), QStringLiteral("Custom prompt"));
    EXPECT_EQ(rows[2].summary(), QStringLiteral("Fix the tests"));
    EXPECT_EQ(rows[2].systemImage(), QStringLiteral("text.book.closed"));
    EXPECT_EQ(rows[3].source(), SlashCommand::Source::claudeCommands);

    // Links that lead out of the repository and oversized files are skipped.
    QTemporaryDir outside;
    write(outside.filePath(QStringLiteral("secret.md")), "outside");
    QFile::link(outside.filePath(QStringLiteral("secret.md")), codex + "leak.md");
    write(codex + "huge.md", QByteArray(300 * 1024, 'x'));
    // This link stays within the repository, so it is accepted and listed under the link's own
    // name.
    QFile::link(codex + "fix-tests.md", claude + "inside-link.md");
    names.clear();
    for (const auto &r : CustomPromptLoader::loadSync(repo.path()))
        names << r.name();
    EXPECT_EQ(names, (QStringList{"Guide", "deploy", "fix-tests", "Zeta", "inside-link"}));

    QTemporaryDir linked;
    QFile::link(codex.chopped(1), linked.filePath(QStringLiteral("prompts")));
    QDir().mkpath(linked.filePath(QStringLiteral("repo/.codex")));
    // The target's prompts load when reached from their own repository, so only the link out of
    // this one can keep them away.
    QFile::link(codex.chopped(1), linked.filePath(QStringLiteral("repo/.codex/prompts")));
    EXPECT_TRUE(CustomPromptLoader::loadSync(linked.filePath(QStringLiteral("repo"))).empty())
        << "a prompts folder that is a link out of the repository is not read";

    auto loaded = test::runTask(CustomPromptLoader::load(repo.path()));
    ASSERT_TRUE(loaded.has_value());
    // The four earlier rows and `inside-link`, the same as the blocking call gives.
    EXPECT_EQ(loaded->size(), 5u);
}

TEST(SessionTitler, TextRules)
{
    // The limit counts words. Three words within a limit of five come back untouched, blanks
    // included, while cutting to two also collapses the blanks.
    EXPECT_EQ(SessionTitler::compact(QStringLiteral("  Fix   the parser  "), 5), QStringLiteral("  Fix   the parser  "));
    EXPECT_EQ(SessionTitler::compact(QStringLiteral("  Fix   the parser  "), 2), QStringLiteral("Fix the…"));

    // Without a maximum the text is a prompt, and the title its provisional
    // one; with one, a reply sanitized to that length.
    struct Case {
        QString text;
        std::optional<int> max;
        std::optional<QString> title;
    };
    // Titles stop at five words even when more would fit: "Add support for exporting sessions as
    // Markdown" is 46 characters, under 48, yet only the first five words stay. The maximum cuts
    // at a word end where it can, so 15 keeps the 11 letters of "Refactoring". With 10 the word
    // itself is split, and the ellipsis is not counted.
    const Case cases[] = {
        {QStringLiteral("Please refactor the session store so that saving stays fast"), std::nullopt,
         QStringLiteral("Please refactor the session store…")},
        {QStringLiteral("\u201CAdd login redirect tests.\u201D"), 48, QStringLiteral("Add login redirect tests")},
        {QStringLiteral("Ok."), 48, std::nullopt},
        {QStringLiteral("\n\n  Add dark mode toggle\nExplanation: ..."), 48, QStringLiteral("Add dark mode toggle")},
        {QStringLiteral("Add support for exporting sessions as Markdown files"), 48,
         QStringLiteral("Add support for exporting sessions…")},
        {QStringLiteral("Refactoring everything"), 15, QStringLiteral("Refactoring…")},
        {QStringLiteral("Refactoring everything"), 10, QStringLiteral("Refactorin…")},
        {QStringLiteral("`Fix  it...`"), 48, QStringLiteral("Fix it")},
        {QStringLiteral("  \n "), 48, std::nullopt},
        {QStringLiteral("\uFFFC\uFFFC\uFFFC"), 48, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.max ? SessionTitler::sanitize(c.text, *c.max) : SessionTitler::provisionalTitle(c.text), c.title)
            << c.text.toStdString();

    // When nothing is left to make a title from, the prompt itself comes back unchanged.
    EXPECT_EQ(SessionTitler::provisionalTitle(QStringLiteral("# \n")), QStringLiteral("# \n"));
}

namespace {

// A model that answers after the test says so, or never.
class FakeModel : public LanguageModel {
public:
    bool available = true;
    QString lastPrompt;
    std::optional<QString> answer;
    bool hang = false;
    // Not owned; it must be set before `respond` is called, which uses it without a check.
    ManualClock *clock = nullptr;

    bool isAvailable() const override { return available; }
    QCoro::Task<std::optional<QString>> respond(QString instructions, QString prompt,
                                                std::shared_ptr<std::atomic<bool>> cancelled) override
    {
        EXPECT_EQ(instructions, SessionTitler::instructions());
        lastPrompt = prompt;
        // A hanging model sleeps for 60 seconds, well beyond the title's time limit, but does end
        // once the clock gets there.
        co_await clock->sleep(hang ? 60s : 1s);
        // The flag is shared, so it can still be read here after the caller has given up waiting.
        if (*cancelled)
            co_return std::nullopt;
        co_return answer;
    }
};

} // namespace

TEST(SessionTitler, GeneratedTitleWithinTheTimeLimit)
{
    ManualClock clock;
    FakeModel model;
    model.clock = &clock;
    model.answer = QStringLiteral("Add dark mode toggle.");

    // The outer optional tells whether the task has finished, the inner one whether it produced a
    // title.
    std::optional<std::optional<QString>> out;
    test::start(SessionTitler::aiTitle(QString(5000, QLatin1Char('x')), &model, &clock), &out);
    clock.advance(1s);
    ASSERT_TRUE(test::waitUntil([&] { return out.has_value(); }));
    EXPECT_EQ(*out, QStringLiteral("Add dark mode toggle"));
    // The prompt of 5000 characters reaches the model cut to 1200.
    EXPECT_EQ(model.lastPrompt.size(), 1200);

    model.hang = true;
    // Without the reset, the first run's result would satisfy the checks below at once.
    out.reset();
    test::start(SessionTitler::aiTitle(QStringLiteral("prompt"), &model, &clock), &out);
    clock.advance(9s);
    // Lets work that is already due run, so that a title given up too early would show. Nine
    // seconds pass without a result and the tenth ends the wait.
    QCoreApplication::processEvents();
    EXPECT_FALSE(out.has_value());
    clock.advance(1s);
    ASSERT_TRUE(test::waitUntil([&] { return out.has_value(); }));
    EXPECT_EQ(*out, std::nullopt);
    // The clock now stands 70 seconds past the start, so the 60-second sleep ends while the model
    // and the clock still exist.
    clock.advance(60s); // the abandoned generation ends quietly

    model.available = false;
    // The clock is not advanced here, so an unavailable model has to give its empty answer without
    // waiting for it.
    const auto unavailable = test::runTask(SessionTitler::aiTitle(QStringLiteral("prompt"), &model, &clock));
    ASSERT_TRUE(unavailable.has_value());
    EXPECT_FALSE(unavailable->has_value());
    EXPECT_FALSE(LanguageModel::systemDefault()->isAvailable());
}
