/*
 * Checks the path from typed draft text to a slash command, and the detection of an unfinished "@"
 * mention. SlashParser works on the text alone: typingToken serves while the name is still being
 * typed, command splits a draft into name and arguments. SlashRegistry then matches a name against
 * a list of rows, or against the client commands. The tests are tables of input and expected
 * result, where std::nullopt stands for no match.
 */
#include "core/Mention.h"
#include "core/SlashCommand.h"

#include <QStringList>

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

using Client = SlashCommand::ClientID;
using Action = SlashCommand::ActionID;

} // namespace

TEST(SlashRegistry, BuiltinTable)
{
    const auto &rows = SlashRegistry::builtins();
    QStringList names;
    for (const auto &row : rows) {
        names << row.name();
        EXPECT_EQ(row.source(), SlashCommand::Source::builtin);
        EXPECT_EQ(row.id(), row.name());
    }
    // The order matters as well as the names, since the checks below, and the lookup test after
    // this one, pick rows by index: 6 is plan, 9 is side, 10 is agent.
    EXPECT_EQ(names, (QStringList{"goal", "model", "diff", "changes", "terminal", "review", "plan", "compact",
                                  "fork", "side", "agent", "new", "rename", "copy", "status", "activity"}));
    EXPECT_EQ(rows[11].kind(), SlashCommand::Kind(SlashCommand::Action{Action::newSession}));
    EXPECT_EQ(rows[13].kind(), SlashCommand::Kind(SlashCommand::Action{Action::copyLast}));
    EXPECT_EQ(rows[9].kind(), SlashCommand::Kind(SlashCommand::Client{Client::side}));
    const auto *plan = std::get_if<SlashCommand::PromptTemplate>(&rows[6].kind());
    // get_if gives null when the row holds another kind, so the test must stop here before reading
    // through the pointer.
    ASSERT_NE(plan, nullptr);
    EXPECT_TRUE(plan->takesArgs);
    EXPECT_TRUE(plan->templateText.endsWith(QStringLiteral("plan for: $ARGUMENTS")));
    EXPECT_EQ(rows[10].summary(), QStringLiteral("Delegate a subtask to a subagent: /agent <name> <task>"));
}

TEST(SlashRegistry, Lookups)
{
    const auto &builtins = SlashRegistry::builtins();
    // The two custom rows have names that differ only in case, so their summaries are what tells
    // which one was found.
    const SlashCommand custom(QStringLiteral("Deploy"), QStringLiteral("first"), QStringLiteral("doc"),
                              SlashCommand::Custom{QStringLiteral("ship it")}, SlashCommand::Source::codexPrompts);
    const SlashCommand later(QStringLiteral("deploy"), QStringLiteral("second"), QStringLiteral("doc"),
                             SlashCommand::Custom{QStringLiteral("again")}, SlashCommand::Source::claudeCommands);
    const SlashCommand upperSide(QStringLiteral("SIDE"), QString(), QString(), SlashCommand::Custom{});
    struct Case {
        const char *name;
        std::vector<SlashCommand> list;
        std::optional<QString> found; // the summary of the row found
    };
    // Names match without regard to case, and the first match in list order wins: swapping custom
    // and later changes the answer from "first" to "second". A prefix such as "pla" finds nothing.
    // The alias "btw" leads to the side row, but only if the list has one.
    const Case cases[] = {
        {"PLAN", builtins, builtins[6].summary()},
        {"BTW", builtins, builtins[9].summary()},
        {"btw", {custom}, std::nullopt},
        // "btw" falls back to a row named exactly "side", not "SIDE".
        {"btw", {upperSide}, std::nullopt},
        {"deploy", {custom, later}, QStringLiteral("first")},
        {"DEPLOY", {later, custom}, QStringLiteral("second")},
        {"", builtins, std::nullopt},
        {"pla", builtins, std::nullopt},
    };
    for (const auto &c : cases) {
        const auto row = SlashRegistry::command(QString::fromUtf8(c.name), c.list);
        EXPECT_EQ(row ? std::optional(row->summary()) : std::nullopt, c.found) << c.name;
    }

    // This lookup takes no list. The alias "btw" gives side here too, while "review" is a builtin
    // without a client id.
    const std::pair<const char *, std::optional<Client>> clients[] = {
        {"Side", Client::side}, {"btw", Client::side},     {"GOAL", Client::goal}, {"compact", Client::compact},
        {"fork", Client::fork}, {"Agent", Client::agent}, {"review", std::nullopt}, {"", std::nullopt},
    };
    for (const auto &[name, id] : clients)
        EXPECT_EQ(SlashRegistry::clientID(QString::fromUtf8(name)), id) << name;
}

TEST(SlashParser, TypingToken)
{
    // Blanks before the slash are skipped, but a blank after it, even a line break or U+00A0,
    // means the name is finished and gives std::nullopt. A lone "/" gives an empty token instead,
    // so a caller can tell a name just begun from no command.
    const std::pair<QString, std::optional<QString>> cases[] = {
        {QString(), std::nullopt},
        {QStringLiteral("   "), std::nullopt},
        {QStringLiteral("/"), QString()},
        {QStringLiteral("  /pl"), QStringLiteral("pl")},
        {QStringLiteral("\n\t/pl"), QStringLiteral("pl")},
        {QStringLiteral("/plan x"), std::nullopt},
        {QStringLiteral("x /plan"), std::nullopt},
        {QStringLiteral("/pl\n"), std::nullopt},
        {QStringLiteral("/pl\u00A0"), std::nullopt},
        {QStringLiteral("//x"), QStringLiteral("/x")},
    };
    for (const auto &[draft, token] : cases)
        EXPECT_EQ(SlashParser::typingToken(draft), token) << draft.toStdString();
}

TEST(SlashParser, Command)
{
    using C = SlashParser::Command;
    // The name must follow the slash directly and keeps its case; matching it is left to the
    // registry, so "btw" stays "btw". Arguments start after the first run of blanks and lose
    // blanks at both ends, while inner spacing and line breaks survive, as in "reviewer  check\n
    // the tests".
    const std::pair<QString, std::optional<C>> cases[] = {
        {QStringLiteral("/"), std::nullopt},
        {QStringLiteral("  /  "), std::nullopt},
        {QStringLiteral("/ plan"), std::nullopt},
        {QStringLiteral("plan"), std::nullopt},
        {QStringLiteral("x /plan"), std::nullopt},
        {QStringLiteral("/plan"), C{"plan", ""}},
        {QStringLiteral("  /Plan   fix the parser  "), C{"Plan", "fix the parser"}},
        {QStringLiteral("/plan\nline one\nline two"), C{"plan", "line one\nline two"}},
        {QStringLiteral("\n/agent\treviewer  check\n  the tests\n\n"), C{"agent", "reviewer  check\n  the tests"}},
        {QStringLiteral("/btw what is this?"), C{"btw", "what is this?"}},
    };
    for (const auto &[draft, command] : cases)
        EXPECT_EQ(SlashParser::command(draft), command) << draft.toStdString();
}

TEST(MentionParser, Token)
{
    using T = MentionParser::Token;
    // The fields are the position of the "@", the length including it, and the text after it. In
    // "see @src/ma" the "@" is at 4 and the length is 1 + 6 = 7. Positions count UTF-16 units: the
    // emoji takes two and the space one, which puts the "@" at 3. An "@" inside a word, as in
    // "me@host", starts no mention, and a blank after the "@" ends it.
    const std::pair<QString, std::optional<T>> cases[] = {
        {QStringLiteral("see @src/ma"), T{4, 7, "src/ma"}},
        {QStringLiteral("@"), T{0, 1, ""}},
        {QStringLiteral("line\n@x"), T{5, 2, "x"}},
        {QStringLiteral("mail me@host"), std::nullopt},
        {QStringLiteral("write to a@b.c and @"), T{19, 1, ""}},
        {QStringLiteral("@a b"), std::nullopt},
        {QStringLiteral("x @a @b"), T{5, 2, "b"}},
        // Only the last "@" counts: a finished mention never reopens.
        {QStringLiteral("@done me@host"), std::nullopt},
        {QStringLiteral("no mention"), std::nullopt},
        {QStringLiteral("\U0001F600 @caf\u00e9"), T{3, 5, "caf\u00e9"}},
    };
    for (const auto &[draft, token] : cases)
        EXPECT_EQ(MentionParser::token(draft), token) << draft.toStdString();
}
