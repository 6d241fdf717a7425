#pragma once

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <vector>


namespace quelvar {

class AppModel;
class AppUpdater;
class MenuCommands;

// One row of the command palette: a session to jump to or an action.
// `run` holds what it acts on by value or shared pointer, so an item copied
// out of a table stays safe to run after the model changed.
struct PaletteItem {
    QString id;
    QString title;
    std::optional<QString> subtitle;
    QString icon; // a symbol name
    std::optional<QString> shortcutHint;
    std::function<void()> run;

    // The title and subtitle as FuzzyMatch::normalize gives them, made once
    // with the item so a keystroke only scores.
    QString titleKey;
    std::optional<QString> subtitleKey;
};

// What the palette's actions reach: the application model, the update
// controller and the menu commands (each of the latter two may be null;
// hints and "Settings…" come from the commands), and the window that the
// actions' dialogs open over.
struct PaletteEnvironment {
    AppModel *app = nullptr;
    AppUpdater *updater = nullptr;
    MenuCommands *commands = nullptr;
    QPointer<QWidget> window;
};

// The whole table, in order: a row per session (in the model's list order),
// a "New Session in …" row per repository, "Open Repository…", the four
// actions on the selected session ("Copy Session as Markdown" only when its
// transcript has entries), "Check for Updates…" and "Settings…".
QList<PaletteItem> paletteItems(const PaletteEnvironment &environment);

// The items that match `query`, best first; items of equal score keep their
// order. A query without letters or digits keeps every item in order.
QList<PaletteItem> filterPaletteItems(const QList<PaletteItem> &items, const QString &query);

// Filtering one table as the user types. The items carry their normalized
// keys; a query whose key extends the previous one's is scored only against
// the items the previous one kept, since an item that fails a query fails
// every longer one.
class PaletteFilter {
public:
    // A new table: the next query is scored against all of it.
    void setItems(QList<PaletteItem> items);
    const QList<PaletteItem> &items() const { return m_items; }

    // Positions in items() of the matches for `query`, as filterPaletteItems
    // orders them.
    std::vector<qsizetype> filter(const QString &query);

private:
    QList<PaletteItem> m_items;
    std::optional<QString> m_key;  // the previous query's key
    std::vector<qsizetype> m_kept; // the positions it kept, in table order
};

// A check for updates the user asked for. When the updater cannot start one
// now (no feed set, a check already running, no updater at all) the update
// result window says why instead of nothing happening.
void requestUserUpdateCheck(AppUpdater *updater, QWidget *window);

} // namespace quelvar
