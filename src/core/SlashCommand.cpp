/*
 * Supplies the built-in slash commands, looks commands up by name and reads them out of a typed
 * draft. The parser knows nothing of the registry: it only cuts the draft into a name and
 * arguments, so an unknown name still parses. That name can then be looked up among a list of rows
 * or mapped to a client command. The only state kept is the built-in table, which is shared and
 * constant.
 */
#include "core/SlashCommand.h"

#include "protocol/Text.h"

#include <utility>

namespace quelvar {

SlashCommand::SlashCommand(QString name, QString summary, QString systemImage, Kind kind, Source source)
    : m_name(std::move(name))
    , m_summary(std::move(summary))
    , m_systemImage(std::move(systemImage))
    , m_kind(std::move(kind))
    , m_source(source)
{
}

namespace SlashRegistry {

const std::vector<SlashCommand> &builtins()
{
    using A = SlashCommand::ActionID;
    using C = SlashCommand::ClientID;
    using Action = SlashCommand::Action;
    using Client = SlashCommand::Client;
    using Template = SlashCommand::PromptTemplate;
    auto row = [](const char *name, const char *summary, const char *image, SlashCommand::Kind kind) {
        return SlashCommand(QString::fromUtf8(name), QString::fromUtf8(summary), QString::fromUtf8(image),
                            std::move(kind));
    };
    // Filled once, on the first call, and kept until the program ends, so callers may hold the
    // returned reference. A new Client row also needs its name in clientID below, which has its
    // own list.
    static const std::vector<SlashCommand> rows{
        row("goal", "Set or view a persistent objective for this session", "target", Client{C::goal}),
        row("model", "Choose the active model", "cpu", Action{A::model}),
        row("diff", "Review the working-tree diff", "plus.forwardslash.minus", Action{A::diff}),
        row("changes", "Toggle the changes panel", "sidebar.right", Action{A::changes}),
        row("terminal", "Toggle the integrated terminal", "terminal", Action{A::terminal}),
        row("review", "Review your working-tree changes for issues", "checkmark.seal",
            Template{QStringLiteral("Review my current working-tree changes. List any bugs, risks, or "
                                    "improvements grouped by severity, and cite file:line."),
                     false}),
        row("plan", "Draft a step-by-step plan before changing code", "list.bullet.clipboard",
            Template{QStringLiteral("Before making any changes, think through and lay out a concise "
                                    "step-by-step plan for: $ARGUMENTS"),
                     true}),
        row("compact", "Compact the active Codex context", "rectangle.compress.vertical", Client{C::compact}),
        row("fork", "Branch this session to explore another approach", "arrow.triangle.branch",
            Client{C::fork}),
        row("side", "Open an ephemeral side conversation", "bubble.left.and.bubble.right", Client{C::side}),
        row("agent", "Delegate a subtask to a subagent: /agent <name> <task>", "person.2", Client{C::agent}),
        row("new", "Start a new session in this repository", "square.and.pencil", Action{A::newSession}),
        row("rename", "Rename this session", "pencil", Action{A::rename}),
        row("copy", "Copy the latest response", "doc.on.doc", Action{A::copyLast}),
        row("status", "Show this session's status", "info.circle", Action{A::status}),
        row("activity", "Show background activity (running turns & subagents)", "circle.dotted",
            Action{A::activity}),
    };
    return rows;
}

std::optional<SlashCommand::ClientID> clientID(QStringView name)
{
    using C = SlashCommand::ClientID;
    // Lowering the name once lets plain comparisons ignore case. "btw" has no row in the built-in
    // table, so it is matched here as a second name for "side".
    const QString lower = name.toString().toLower();
    if (lower == u"goal")
        return C::goal;
    if (lower == u"compact")
        return C::compact;
    if (lower == u"fork")
        return C::fork;
    if (lower == u"side" || lower == u"btw")
        return C::side;
    if (lower == u"agent")
        return C::agent;
    return std::nullopt;
}

std::optional<SlashCommand> command(QStringView name, const std::vector<SlashCommand> &commands)
{
    // With duplicate names that differ at most in case, the earlier row wins, so the order of the
    // list matters. The caller gets a copy of the row.
    for (const auto &c : commands) {
        if (QStringView(c.name()).compare(name, Qt::CaseInsensitive) == 0)
            return c;
    }
    // Tried only after the full search, so a row really named "btw" comes before the alias. If the
    // list has no "side" row, the alias finds nothing.
    if (name.compare(u"btw", Qt::CaseInsensitive) == 0) {
        for (const auto &c : commands) {
            if (c.name() == u"side")
                return c;
        }
    }
    return std::nullopt;
}

} // namespace SlashRegistry

namespace SlashParser {

std::optional<QString> typingToken(QStringView draft)
{
    qsizetype i = 0;
    while (i < draft.size() && text::isWhiteSpace(draft[i]))
        ++i;
    if (i == draft.size() || draft[i] != u'/')
        return std::nullopt;
    // A lone "/" gives an empty token, not none, since slicing at the very end is allowed. "  /mo"
    // gives "mo", while "/model " gives none because of the trailing space.
    const QStringView rest = draft.sliced(i + 1);
    if (text::containsWhiteSpace(rest))
        return std::nullopt;
    return rest.toString();
}

std::optional<Command> command(QStringView draft)
{
    const QString trimmed = text::trimWhiteSpace(draft);
    if (!trimmed.startsWith(u'/'))
        return std::nullopt;
    const QStringView rest = QStringView(trimmed).sliced(1);
    // Rejects "/" alone and "/ text", so a returned command has a non-empty name.
    if (rest.isEmpty() || text::isWhiteSpace(rest.front()))
        return std::nullopt;
    for (qsizetype i = 0; i < rest.size(); ++i) {
        // The first white space ends the name: "/goal ship it" gives "goal" and "ship it". Both
        // parts are copied into new strings because rest only points into the local trimmed text.
        if (text::isWhiteSpace(rest[i]))
            return Command{rest.first(i).toString(), text::trimWhiteSpace(rest.sliced(i + 1))};
    }
    return Command{rest.toString(), QString()};
}

} // namespace SlashParser
} // namespace quelvar
