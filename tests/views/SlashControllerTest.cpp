/*
 * Drives a SlashController with draft texts and checks the rows, the selection and the signals
 * that follow. update() is the entry point: the draft decides whether the controller is open, what
 * the query is and which rows are visible. The selected index lives on between updates while it
 * stays open, so the tests for wrapping, clamping and reopening depend on the order of their
 * calls. Built-in rows come from SlashRegistry, custom ones from setCustomCommands(), and the two
 * are merged into one ranked list.
 */
#include "views/chat/composer/SlashController.h"

#include <QSignalSpy>
#include <QStringList>

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

SlashCommand custom(const QString &name, const QString &summary = QStringLiteral("A prompt file"))
{
    return SlashCommand(name, summary, QStringLiteral("doc.text"), SlashCommand::Custom{QStringLiteral("Do it.")},
                        SlashCommand::Source::codexPrompts);
}

// Reduces rows to their names in row order, so that a failed comparison prints a readable list.
QStringList names(const std::vector<SlashCommand> &rows)
{
    QStringList out;
    for (const SlashCommand &row : rows)
        out << row.name();
    return out;
}

QStringList builtinNames()
{
    return names(SlashRegistry::builtins());
}

} // namespace

TEST(SlashControllerTest, RanksTheQueryOverNamesAndSummaries)
{
    struct Case {
        const char *draft;
        QStringList expected;
    };
    const Case cases[] = {
        // copy 1498, compact 1495, side 971 (its summary), plan 964 (through
        // "code"), model 8, then activity, fork, goal, review at 4 in name order.
        {"  /co", {"copy", "compact", "side", "plan", "model", "activity", "fork", "goal", "review"}},
        // rename and review tie at 1496 (name order), diff 1478 through its summary.
        {"/re", {"rename", "review", "diff"}},
        {"/zzzq", {}},
    };
    for (const Case &c : cases) {
        SlashController slash;
        slash.update(QString::fromUtf8(c.draft));
        const QStringList rows = names(slash.visible());
        EXPECT_TRUE(slash.isOpen()) << c.draft;
        // Compares just the head of the list, as many rows as the case names; rows ranked below
        // those may follow without failing the case.
        EXPECT_EQ(rows.mid(0, c.expected.size()), c.expected) << c.draft << ": " << rows.join(u' ').toStdString();
    }
}

TEST(SlashControllerTest, ALoneSlashListsBuiltinsThenCustomCommands)
{
    SlashController slash;
    slash.setCustomCommands({custom(QStringLiteral("deploy")), custom(QStringLiteral("goal"))});
    slash.update(QStringLiteral("/"));
    // With an empty query nothing is ranked: the built-ins keep their registry order and the
    // custom commands the order they were set in.
    EXPECT_EQ(names(slash.visible()), builtinNames() + QStringList({"deploy", "goal"}));
    EXPECT_EQ(slash.selectedIndex(), 0);
    // Index 0 is the first built-in, so this also fixes goal as the first entry of the registry;
    // the custom goal is the last row here.
    EXPECT_EQ(slash.selected()->name(), QStringLiteral("goal"));
    EXPECT_TRUE(slash.showsMenu());

    // A custom command named like a built-in is a second row, after it.
    slash.update(QStringLiteral("/goal"));
    const std::vector<SlashCommand> rows = slash.visible();
    // Stops the test before rows[0] and rows[1] are read from a list that is too short.
    ASSERT_GE(rows.size(), 2u);
    EXPECT_EQ(rows[0].source(), SlashCommand::Source::builtin);
    EXPECT_EQ(rows[1].name(), QStringLiteral("goal"));
    EXPECT_EQ(rows[1].source(), SlashCommand::Source::codexPrompts);
}

TEST(SlashControllerTest, ANonMatchingQueryKeepsItOpenWithoutAMenu)
{
    SlashController slash;
    slash.update(QStringLiteral("/qqqqxz"));
    EXPECT_TRUE(slash.isOpen());
    EXPECT_TRUE(slash.visible().empty());
    EXPECT_FALSE(slash.selected().has_value());
    EXPECT_FALSE(slash.showsMenu());
    // With no rows there is nothing to wrap around; the index must stay 0 rather than be computed
    // from a count of zero.
    slash.move(1);
    EXPECT_EQ(slash.selectedIndex(), 0);
}

TEST(SlashControllerTest, ASpaceClosesAndDeletingBackReopensAtTheFirstRow)
{
    SlashController slash;
    slash.update(QStringLiteral("/"));
    slash.move(1);
    slash.move(1);
    EXPECT_EQ(slash.selectedIndex(), 2);
    // The space ends the command name. Closing empties the query and the rows and forgets the
    // selection, so index 2 does not come back when the space is deleted.
    slash.update(QStringLiteral("/goal "));
    EXPECT_FALSE(slash.isOpen());
    EXPECT_TRUE(slash.visible().empty());
    EXPECT_EQ(slash.query(), QString());
    slash.update(QStringLiteral("/goal"));
    EXPECT_TRUE(slash.isOpen());
    EXPECT_EQ(slash.selectedIndex(), 0);
    EXPECT_EQ(slash.query(), QStringLiteral("goal"));

    // Plain text, an empty draft, a slash after other text and a tab after the name all leave it
    // closed. Leading spaces alone do not: the ranking test opens with "  /co".
    for (const char *other : {"hello", "", "a /goal", "/goal\tx"}) {
        slash.update(QString::fromUtf8(other));
        EXPECT_FALSE(slash.isOpen()) << other;
    }
}

TEST(SlashControllerTest, MovesWrapBothWaysAndNarrowingClamps)
{
    SlashController slash;
    slash.update(QStringLiteral("/cop"));
    ASSERT_EQ(names(slash.visible()), QStringList({"copy", "compact", "fork"}));
    // Three rows: one step back from 0 wraps to 2, and one step on from 2 wraps to 0.
    slash.move(-1);
    EXPECT_EQ(slash.selectedIndex(), 2);
    slash.move(1);
    EXPECT_EQ(slash.selectedIndex(), 0);

    // From the fifth row to a query with two rows: the second row.
    slash.update(QStringLiteral("/"));
    for (int i = 0; i < 4; ++i)
        slash.move(1);
    EXPECT_EQ(slash.selectedIndex(), 4);
    // The draft stays a slash query, so the index is carried over and clamped: 4 with two rows
    // becomes 1, not 0.
    slash.update(QStringLiteral("/mod"));
    const std::vector<SlashCommand> rows = slash.visible();
    ASSERT_EQ(rows.size(), 2u) << names(rows).join(u' ').toStdString();
    EXPECT_EQ(slash.selectedIndex(), 1);
    EXPECT_EQ(slash.selected()->name(), rows[1].name());

    // A hovered index past the rows still selects a clamped row.
    slash.setSelectedIndex(9);
    EXPECT_EQ(slash.selected()->name(), rows[1].name());
}

TEST(SlashControllerTest, SignalsOnlyRealChanges)
{
    SlashController slash;
    // The spies are attached before the first update, so the counts below include the first
    // opening.
    QSignalSpy open(&slash, &SlashController::isOpenChanged);
    QSignalSpy query(&slash, &SlashController::queryChanged);
    QSignalSpy visible(&slash, &SlashController::visibleChanged);
    QSignalSpy customs(&slash, &SlashController::customCommandsChanged);
    slash.update(QStringLiteral("hello"));
    EXPECT_EQ(open.count() + query.count() + visible.count(), 0);
    slash.update(QStringLiteral("/c"));
    EXPECT_EQ(open.count(), 1);
    EXPECT_EQ(query.count(), 1);
    // How many times the rows are announced for one update is left open; the count is kept so that
    // the repeated draft can be shown to add nothing.
    const int visibleBefore = visible.count();
    EXPECT_GT(visibleBefore, 0);
    slash.update(QStringLiteral("/c"));
    EXPECT_EQ(query.count(), 1);
    EXPECT_EQ(visible.count(), visibleBefore);
    // The two lists are built separately but hold equal commands, so the second call must be
    // recognised as no change by value.
    slash.setCustomCommands({custom(QStringLiteral("x"))});
    slash.setCustomCommands({custom(QStringLiteral("x"))});
    EXPECT_EQ(customs.count(), 1);
    // Second change of the open state: opened by "/c", closed here.
    slash.close();
    EXPECT_EQ(open.count(), 2);
    // The custom commands survive closing.
    EXPECT_EQ(slash.customCommands().size(), 1u);
}
