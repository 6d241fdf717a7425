/*
 * Checks the command palette's item table and the filter over it, without showing a palette. The
 * fixture hands one model, one updater and one set of menu commands to paletteItems, which returns
 * the rows for the state at that moment, so tests rebuild the list when they want to see a change.
 * Where a list is kept across changes, the closures inside its rows are under test. One filter
 * test needs no model: it compares a PaletteFilter that lives through many queries with
 * filterPaletteItems run anew for each.
 */
#include "views/palette/PaletteItems.h"

#include "AppModelFixture.h"
#include "core/FuzzyMatch.h"
#include "core/Uuid.h"
#include "support/Wait.h"
#include "views/shell/MenuCommands.h"

#include <QAction>
#include <QApplication>
#include <QMessageBox>

using namespace quelvar;

namespace {

class PaletteItemsTest : public test::AppModelFixture {
protected:
    // Made by a member initializer, so the base fixture's constructor must already have created
    // app and updater; creating them in SetUp would be too late.
    MenuCommands commands{*app, updater.get()};

    // Leaves the window in the environment empty, which is why the update-check test builds its
    // own environment for the message box.
    QList<PaletteItem> items() { return paletteItems(PaletteEnvironment{app.get(), updater.get(), &commands, {}}); }
    // Reduces a table to its ids, so that one comparison covers both which rows exist and their
    // order.
    static QStringList ids(const QList<PaletteItem> &list)
    {
        QStringList out;
        for (const PaletteItem &item : list)
            out << item.id;
        return out;
    }
    // The pointer leads into the list passed in. With a temporary, as in find(items(), id)->run(),
    // it holds only to the end of that statement; keep the list in a variable to use a row for
    // longer. An unknown id gives null, so a caller that dereferences at once relies on the row
    // being there.
    const PaletteItem *find(const QList<PaletteItem> &list, const QString &id)
    {
        for (const PaletteItem &item : list) {
            if (item.id == id)
                return &item;
        }
        return nullptr;
    }
    static QString hint(QAction *action) { return action->shortcut().toString(QKeySequence::NativeText); }
};

QMessageBox *visibleBox(const QString &objectName)
{
    // topLevelWidgets also returns hidden windows, so the visibility test keeps out a box that was
    // closed but not yet deleted.
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible() && box->objectName() == objectName)
            return box;
    }
    return nullptr;
}

} // namespace

// Grows one model in steps, from empty to two sessions to a session with an entry, and rebuilds
// the table after each step to see which rows the new state adds.
TEST_F(PaletteItemsTest, TableFollowsTheModelInItsOrder)
{
    // An empty application: the three fixed actions.
    QList<PaletteItem> list = items();
    EXPECT_EQ(ids(list), (QStringList{"open-repo", "check-updates", "settings"}));

    const Repository alpha = addFolder(QStringLiteral("alpha"));
    const Repository beta = addFolder(QStringLiteral("beta"));
    const auto first = app->createSession(alpha, false, true);
    first->setTitle(QStringLiteral("Parser"));
    first->setModelID(QStringLiteral("openai/gpt-5.3-codex"));
    const auto second = app->createSession(beta, false, true);
    second->setTitle(QStringLiteral("Lexer"));
    // With no model ID the row must still say something after the dot: "beta · Select model".
    second->setModelID(QString());
    // Decides which session the rename, fork and delete rows belong to. The older session is
    // chosen, so the selected one is not also the top row.
    app->setSelectedSessionID(first->id());

    // A selected session with an empty transcript: no copy item.
    list = items();
    // The session created later is expected on top although the other one is selected: selection
    // does not move session rows.
    const QString s1 = QStringLiteral("session-") + uuidText(second->id());
    const QString s2 = QStringLiteral("session-") + uuidText(first->id());
    // The ids come from the model's own list, not from alpha and beta, so the rows are held to the
    // model's order whatever that order is.
    const QString n1 = QStringLiteral("new-") + uuidText(app->repositories().at(0).id);
    const QString n2 = QStringLiteral("new-") + uuidText(app->repositories().at(1).id);
    // Ten rows: two sessions, two repositories, open-repo, the three actions on the selected
    // session, then the two closing actions.
    EXPECT_EQ(ids(list), (QStringList{s1, s2, n1, n2, "open-repo", "rename-session", "fork-session", "delete-session",
                                      "check-updates", "settings"}));
    ASSERT_TRUE(find(list, s2));
    EXPECT_EQ(find(list, s2)->title, QStringLiteral("Parser"));
    // Only the part of the model ID after the slash is shown: "openai/gpt-5.3-codex" becomes
    // "gpt-5.3-codex".
    EXPECT_EQ(find(list, s2)->subtitle, QStringLiteral("alpha \u00B7 gpt-5.3-codex"));
    EXPECT_EQ(find(list, s1)->subtitle, QStringLiteral("beta \u00B7 Select model"));
    EXPECT_EQ(find(list, n1)->title, QStringLiteral("New Session in ") + app->repositories().at(0).name);
    EXPECT_EQ(find(list, n1)->subtitle, app->repositories().at(0).path);
    for (const char *action : {"rename-session", "fork-session", "delete-session"})
        EXPECT_EQ(find(list, action)->subtitle, QStringLiteral("Parser")) << action;
    EXPECT_EQ(find(list, "open-repo")->subtitle, QStringLiteral("Add a folder and start a session"));
    EXPECT_EQ(find(list, "settings")->subtitle, std::nullopt);

    // Entries bring the copy item, after delete.
    first->postSystemNote(QStringLiteral("note"), QStringLiteral("info.circle"));
    list = items();
    // indexOf gives -1 for a missing id. Without a copy-md row, -1 would be compared with 0 or
    // more, so this also proves that the row exists.
    EXPECT_EQ(ids(list).indexOf("copy-md"), ids(list).indexOf("delete-session") + 1);

    // Icons follow the status.
    struct Case {
        SessionStatus status;
        const char *icon;
    };
    // Running comes first, so the idle case also proves that the icon changes back from the filled
    // bubble.
    for (const Case &c : {Case{SessionStatus::running, "bubble.left.and.text.bubble.right.fill"},
                          Case{SessionStatus::idle, "bubble.left"}, Case{SessionStatus::failed, "bubble.left"}}) {
        first->setStatus(c.status);
        EXPECT_EQ(find(items(), s2)->icon, QString::fromLatin1(c.icon));
    }
    first->setStatus(SessionStatus::idle);

    // Every icon is a known symbol.
    for (const PaletteItem &item : items())
        EXPECT_FALSE(item.icon.isEmpty());
}

// Compares the hints with the menu's actions and then with fixed text. The first ties the palette
// to the menu; the second catches a changed binding, or hints that match only because both sides
// are empty. The fixed texts are Qt's native notation on Linux and Windows; macOS uses symbols.
TEST_F(PaletteItemsTest, HintsAreTheMenusShortcuts)
{
    const Repository alpha = addFolder(QStringLiteral("alpha"));
    // Brings in the rename, fork and delete rows, which an application without sessions lacks and
    // which are dereferenced below unchecked.
    app->createSession(alpha, false, true);
    const QList<PaletteItem> list = items();
    EXPECT_EQ(find(list, "open-repo")->shortcutHint, hint(commands.openRepositoryAction()));
    EXPECT_EQ(find(list, "rename-session")->shortcutHint, hint(commands.renameSessionAction()));
    EXPECT_EQ(find(list, "fork-session")->shortcutHint, hint(commands.forkSessionAction()));
    EXPECT_EQ(find(list, "delete-session")->shortcutHint, hint(commands.deleteSessionAction()));
    EXPECT_EQ(find(list, "settings")->shortcutHint, hint(commands.settingsAction()));
    EXPECT_EQ(find(list, "open-repo")->shortcutHint, QStringLiteral("Ctrl+O"));
    EXPECT_EQ(find(list, "rename-session")->shortcutHint, QStringLiteral("Ctrl+R"));
    EXPECT_EQ(find(list, "fork-session")->shortcutHint, QStringLiteral("Ctrl+Shift+F"));
    EXPECT_EQ(find(list, "delete-session")->shortcutHint, QStringLiteral("Ctrl+Shift+Del"));
    EXPECT_EQ(find(list, "settings")->shortcutHint, QStringLiteral("Ctrl+,"));
    EXPECT_EQ(find(list, "check-updates")->shortcutHint, std::nullopt);
}

// Each subtitle is read right after its signal, with no waiting, so the updater has to take the
// result in during the emit.
TEST_F(PaletteItemsTest, UpdateSubtitleAndCheck)
{
    EXPECT_EQ(find(items(), "check-updates")->subtitle, std::nullopt);
    struct Case {
        const char *display;
        const char *subtitle;
    };
    // The subtitle uses the display version, "1.4" and not "1.4.0". When that is empty a question
    // mark stands in; the full version is not used instead.
    for (const Case &c : {Case{"1.4", "Version 1.4 available"}, Case{"", "Version ? available"}}) {
        emit manualUpdater.updateFound(
            UpdateInfo{QStringLiteral("1.4.0"), QString::fromUtf8(c.display), QUrl(), QUrl()}, false);
        EXPECT_EQ(find(items(), "check-updates")->subtitle, QString::fromUtf8(c.subtitle));
    }
    emit manualUpdater.noUpdateFound(false);
    EXPECT_EQ(find(items(), "check-updates")->subtitle, std::nullopt);

    // A check that can start asks the updater; one that cannot says why.
    find(items(), "check-updates")->run();
    EXPECT_EQ(manualUpdater.userChecks, 1);
    // From here on run() must not reach the updater, so the count stays at 1 and a message box
    // appears instead.
    manualUpdater.setCanCheck(false);
    // Declared before the list, so it outlives the rows whose environment points to it.
    QWidget window;
    const QList<PaletteItem> list = paletteItems(PaletteEnvironment{app.get(), updater.get(), &commands, &window});
    find(list, "check-updates")->run();
    EXPECT_EQ(manualUpdater.userChecks, 1);
    // run() has returned while the box is still visible, so the box must be shown without
    // blocking; a nested exec() would hold the test up before this line.
    QMessageBox *box = visibleBox(QStringLiteral("updateCheckResult"));
    ASSERT_TRUE(box) << "the result window says why";
    EXPECT_EQ(box->text(), QStringLiteral("Quelvar could not check for updates."));
    EXPECT_FALSE(box->informativeText().isEmpty());
    box->close();
}

TEST_F(PaletteItemsTest, RepositoriesOfOneNameAreToldApartByPath)
{
    const QString one = newFolder(QStringLiteral("app"));
    const QString two = newFolder(QStringLiteral("app"));
    app->addRepository(one);
    app->addRepository(two);
    QStringList paths;
    for (const PaletteItem &item : items()) {
        if (item.id.startsWith(QStringLiteral("new-"))) {
            EXPECT_EQ(item.title, QStringLiteral("New Session in app"));
            // A missing subtitle counts as empty text, so two rows without one would be equal and
            // fail the last check.
            paths << item.subtitle.value_or(QString());
        }
    }
    // Stops the test before at(1) could read past the end.
    ASSERT_EQ(paths.size(), 2);
    EXPECT_NE(paths.at(0), paths.at(1));
}

TEST_F(PaletteItemsTest, FilterRanksAndKeepsTableOrderOnTies)
{
    const Repository alpha = addFolder(QStringLiteral("alpha"));
    const auto other = app->createSession(alpha, false, true);
    other->setTitle(QStringLiteral("Unrelated"));
    const auto chosen = app->createSession(alpha, false, true);
    chosen->setTitle(QStringLiteral("Tokenizer rewrite"));
    // The selected session's title is the subtitle of the rename, fork and delete rows, so a query
    // for that title finds them as well.
    app->setSelectedSessionID(chosen->id());
    // For "Tokenizer rewrite" four rows are expected: the session through its title, then the
    // three actions, whose equal subtitles tie and so leave them in table order.
    const QList<PaletteItem> all = items();

    // Nothing to match on keeps everything in order.
    for (const QString &query : {QString(), QStringLiteral("  "), QStringLiteral("-.?!")})
        EXPECT_EQ(ids(filterPaletteItems(all, query)), ids(all)) << query.toStdString();

    // The selected session's title: its row, then the actions on it.
    EXPECT_EQ(ids(filterPaletteItems(all, QStringLiteral("Tokenizer rewrite"))),
              (QStringList{QStringLiteral("session-") + uuidText(chosen->id()), "rename-session", "fork-session",
                           "delete-session"}));
    // A prefix beats a piece inside; no match drops the item.
    EXPECT_EQ(ids(filterPaletteItems(all, QStringLiteral("sett"))).value(0), QStringLiteral("settings"));
    EXPECT_TRUE(filterPaletteItems(all, QStringLiteral("zzzzqqq")).isEmpty());
}

// Typing, deleting and changing a query keep finding what a fresh filter
// finds, also where a combining mark changes the last character typed.
TEST(PaletteFilter, TypingFindsWhatAFreshFilterFinds)
{
    QList<PaletteItem> table;
    for (const QString &title : {QStringLiteral("Parser rewrite"), QStringLiteral("Patch the upload"),
                                 QStringLiteral("x\u0301yz accent"), QStringLiteral("xyz plain"),
                                 QStringLiteral("Caf\u00e9 menu"), QStringLiteral("Cafe menu"), QStringLiteral("Pasta")}) {
        PaletteItem item;
        item.id = title;
        item.title = title;
        // Every row has this subtitle, so "re" and "repo" can match all of them through it.
        item.subtitle = QStringLiteral("repo \u00b7 model");
        // These items do not come from paletteItems, so the test has to fill in the normalized
        // keys itself.
        item.titleKey = FuzzyMatch::normalize(title);
        item.subtitleKey = FuzzyMatch::normalize(*item.subtitle);
        table.append(item);
    }
    // PaletteFilter answers with row numbers, not items. They index the table given to setItems,
    // so that table must stay unchanged while they are used.
    const auto ids = [&](const std::vector<qsizetype> &rows) {
        QStringList out;
        for (qsizetype row : rows)
            out << table.at(row).id;
        return out;
    };
    const QStringList typed = {"p",    "pa",      "par", "pa",  "pat", "patx", "",
                               "x",    "x\u0301", "x",   "xy",  "c",   "caf",  "cafe",
                               "caf",  "caf\u00e9", "e",  "e\u0301", "re",  "repo"};
    // One filter goes through the whole sequence, so that anything it keeps from an earlier query
    // is put to the test.
    PaletteFilter filter;
    filter.setItems(table);
    for (const QString &query : typed) {
        SCOPED_TRACE(query.toStdString());
        QStringList fresh;
        for (const PaletteItem &item : filterPaletteItems(table, query))
            fresh << item.id;
        EXPECT_EQ(ids(filter.filter(query)), fresh);
    }
}

TEST_F(PaletteItemsTest, ActionsActOnWhatTheyCaptured)
{
    const Repository alpha = addFolder(QStringLiteral("alpha"));
    const auto source = app->createSession(alpha, false, true);
    source->setTitle(QStringLiteral("Source"));
    // Built while source is the only session and kept for most of the test, so its rows run
    // against a model that has since moved on.
    const QList<PaletteItem> list = items();

    // Fork takes the entries as they are when it runs.
    source->postSystemNote(QStringLiteral("added after the table was built"), QStringLiteral("info.circle"));
    find(list, "fork-session")->run();
    ASSERT_EQ(app->sessions().size(), 2);
    // The fork is expected to be the selected session once the action has run.
    const auto fork = app->selectedSession();
    ASSERT_NE(fork, source);
    EXPECT_EQ(fork->title(), QStringLiteral("Source (fork)"));
    // The source's one note, then the fork's own.
    EXPECT_EQ(fork->entries().size(), source->entries().size() + 1);

    // Jumping to a session selects it.
    find(list, QStringLiteral("session-") + uuidText(source->id()))->run();
    EXPECT_EQ(app->selectedSessionID(), source->id());

    // "Open Repository…" on a registered folder makes a session there and
    // registers nothing new; a cancelled panel does nothing.
    picker->answer = alpha.path;
    // Sessions go from 2 to 3 while repositories stay at 1, because the picked path already
    // belongs to alpha.
    find(list, "open-repo")->run();
    EXPECT_EQ(app->repositories().size(), 1);
    EXPECT_EQ(app->sessions().size(), 3);
    EXPECT_EQ(app->selectedSession()->repo().id, alpha.id);
    // An empty answer plays the cancelled panel, after which the count must still be 3.
    picker->answer.reset();
    find(list, "open-repo")->run();
    EXPECT_EQ(app->sessions().size(), 3);

    // A new session in a repository.
    find(items(), QStringLiteral("new-") + uuidText(alpha.id))->run();
    EXPECT_EQ(app->sessions().size(), 4);

    // "Settings…" goes through the menu's open-settings action.
    int opened = 0;
    // Set after the list was built, so the row passes only if it reaches this callback when it
    // runs, not through a copy made with the table.
    commands.openSettings = [&] { ++opened; };
    find(list, "settings")->run();
    EXPECT_EQ(opened, 1);
}
