/*
 * Fills two completion lists, one of slash commands and one of file paths, from the controllers
 * that hold their state. In both, refresh() copies the visible entries, the highlight and the open
 * state from the controller into the base menu, and is called once at construction. A pick comes
 * back from the base menu as a row index, which is range-checked and turned into a command or path
 * for the callback.
 */
#include "views/chat/composer/CompletionMenus.h"

#include "views/chat/composer/MentionController.h"
#include "views/chat/composer/SlashController.h"

#include <variant>

namespace quelvar {

SlashMenu::SlashMenu(SlashController &slash, std::function<void(const SlashCommand &)> onPick, QWidget *parent)
    : CompletionMenu(parent)
    , m_slash(slash)
{
    setObjectName(QStringLiteral("slashMenu"));
    setAccessibleName(QStringLiteral("Commands"));
    follow(m_slash);
    connect(this, &CompletionMenu::picked, this, [this, onPick = std::move(onPick)](int index) {
        if (onPick && index >= 0 && index < static_cast<int>(m_commands.size())) {
            // A copy, because the callback may close the menu, and a refresh then replaces
            // m_commands under a reference.
            const SlashCommand command = m_commands[static_cast<size_t>(index)];
            onPick(command);
        }
    });
    refresh();
}

CompletionMenu::Row SlashMenu::rowFor(const SlashCommand &command)
{
    Row row;
    row.symbol = command.systemImage();
    row.title = QStringLiteral("/") + command.name();
    row.subtitle = command.summary();
    row.subtitleElision = Qt::ElideRight;
    switch (command.source()) {
    case SlashCommand::Source::codexPrompts:
        row.badgeText = QStringLiteral(".codex/prompts");
        break;
    case SlashCommand::Source::claudeCommands:
        row.badgeText = QStringLiteral(".claude/commands");
        break;
    case SlashCommand::Source::builtin:
        // Among built-ins only prompt templates get the pill; actions and client commands carry no
        // badge.
        row.promptPill = std::holds_alternative<SlashCommand::PromptTemplate>(command.kind());
        break;
    }
    return row;
}

void SlashMenu::refresh()
{
    // Kept as a member so that a picked index is looked up in the same list the rows were built
    // from.
    m_commands = m_slash.visible();
    QList<Row> rows;
    for (const SlashCommand &command : m_commands)
        rows << rowFor(command);
    // Rows go first: the highlight set next is an index into them.
    setRows(rows);
    setSelectedIndex(m_slash.selectedIndex());
    setOpen(m_slash.isOpen());
}

MentionMenu::MentionMenu(MentionController &mention, std::function<void(const QString &)> onPick, QWidget *parent)
    : CompletionMenu(parent)
    , m_mention(mention)
{
    setObjectName(QStringLiteral("mentionMenu"));
    setAccessibleName(QStringLiteral("Files"));
    follow(m_mention);
    connect(this, &CompletionMenu::picked, this, [this, onPick = std::move(onPick)](int index) {
        // No list is kept here, so the index is checked against the controller's current one.
        if (onPick && index >= 0 && index < m_mention.visible().size()) {
            const QString path = m_mention.visible().at(index);
            onPick(path);
        }
    });
    refresh();
}

CompletionMenu::Row MentionMenu::rowFor(const QString &path)
{
    Row row;
    row.symbol = QStringLiteral("doc.text");
    // "src/ui/main.cpp" gives "main.cpp"; a path without a slash is its own title.
    row.title = path.section(u'/', -1);
    row.subtitle = path;
    row.subtitleElision = Qt::ElideMiddle;
    return row;
}

void MentionMenu::refresh()
{
    QList<Row> rows;
    for (const QString &path : m_mention.visible())
        rows << rowFor(path);
    setRows(rows);
    setSelectedIndex(m_mention.selectedIndex());
    setOpen(m_mention.isOpen());
}

} // namespace quelvar
