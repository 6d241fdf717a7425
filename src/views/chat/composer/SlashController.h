#pragma once

#include "core/SlashCommand.h"

#include <QObject>
#include <QString>

#include <optional>
#include <vector>

namespace quelvar {

// The state of the slash-command menu: whether it is open, the word typed
// after the slash and the highlighted row. Widget-free; one per chat screen.
// Each stored property signals its own change, and visibleChanged() follows
// every change that may alter the rows.
class SlashController final : public QObject {
    Q_OBJECT
public:
    explicit SlashController(QObject *parent = nullptr);

    // The repository's prompt-file commands, in loader order; they survive
    // opening and closing.
    const std::vector<SlashCommand> &customCommands() const { return m_customCommands; }
    void setCustomCommands(std::vector<SlashCommand> commands);

    // The highlighted row; the menu writes it when the pointer hovers a row.
    int selectedIndex() const { return m_selectedIndex; }
    void setSelectedIndex(int index);

    bool isOpen() const { return m_isOpen; }
    // The word after the slash, as typed.
    const QString &query() const { return m_query; }

    // The built-ins followed by the custom commands: the list a typed name
    // is looked up in.
    std::vector<SlashCommand> commandList() const;

    // The rows: empty while closed; every candidate for an empty query;
    // otherwise the candidates whose name or summary match the query, best
    // score first, ties by name in code-point order, equal names in
    // candidate order. Recomputed on each call.
    std::vector<SlashCommand> visible() const;
    // The highlighted row clamped into the list; none for an empty list.
    std::optional<SlashCommand> selected() const;
    // Whether the menu shows and takes the menu keys: open with rows.
    bool showsMenu() const { return m_isOpen && !visible().empty(); }

    // Opens on a draft that is one slash word (leading white space allowed),
    // at the first row when it was closed; keeps the highlight otherwise,
    // clamped to the new rows; closes on any other draft.
    void update(const QString &draft);
    void close();
    // Moves the highlight by `delta` rows, wrapping at both ends.
    void move(int delta);

signals:
    void customCommandsChanged();
    void selectedIndexChanged();
    void isOpenChanged();
    void queryChanged();
    void visibleChanged();

private:
    void setIsOpen(bool open);
    void setQuery(QString query);

    std::vector<SlashCommand> m_customCommands;
    int m_selectedIndex = 0;
    bool m_isOpen = false;
    QString m_query;
};

} // namespace quelvar
