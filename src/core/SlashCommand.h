#pragma once

#include <QString>
#include <QStringView>

#include <optional>
#include <variant>
#include <vector>

namespace quelvar {

// One command the composer offers after "/": a built-in row or one loaded
// from a repository's prompt files. Its identity is its name.
class SlashCommand {
public:
    enum class Source { builtin, codexPrompts, claudeCommands };
    enum class ActionID { model, diff, changes, terminal, activity, newSession, rename, copyLast, status };
    enum class ClientID { goal, compact, fork, side, agent };

    // An action of the application itself; nothing goes to the agent.
    struct Action {
        ActionID id;
        bool operator==(const Action &) const = default;
    };
    // A command the chat client handles, usually with arguments.
    struct Client {
        ClientID id;
        bool operator==(const Client &) const = default;
    };
    // A prompt sent to the agent; "$ARGUMENTS" in the text stands for what was
    // typed after the command.
    struct PromptTemplate {
        QString templateText;
        bool takesArgs = false;
        bool operator==(const PromptTemplate &) const = default;
    };
    // A prompt loaded from a repository prompt file; the text is its body.
    struct Custom {
        QString templateText;
        bool operator==(const Custom &) const = default;
    };
    using Kind = std::variant<Action, Client, PromptTemplate, Custom>;

    SlashCommand(QString name, QString summary, QString systemImage, Kind kind,
                 Source source = Source::builtin);

    const QString &id() const { return m_name; }
    const QString &name() const { return m_name; }
    const QString &summary() const { return m_summary; }
    const QString &systemImage() const { return m_systemImage; }
    const Kind &kind() const { return m_kind; }
    Source source() const { return m_source; }
    void setSource(Source source) { m_source = source; }

    bool operator==(const SlashCommand &) const = default;

private:
    QString m_name;
    QString m_summary;
    QString m_systemImage;
    Kind m_kind;
    Source m_source;
};

namespace SlashRegistry {

// The sixteen built-in commands, in menu order.
const std::vector<SlashCommand> &builtins();
// The client command a name stands for, ignoring case; "btw" is "side".
std::optional<SlashCommand::ClientID> clientID(QStringView name);
// The first row named `name` ignoring case; "btw" falls back to the row named
// exactly "side".
std::optional<SlashCommand> command(QStringView name, const std::vector<SlashCommand> &commands);

} // namespace SlashRegistry

namespace SlashParser {

// A draft that is a slash command: the name as typed and its arguments,
// trimmed (they may span several lines).
struct Command {
    QString name;
    QString args;
    bool operator==(const Command &) const = default;
};

// The partial command name while the draft is "/" plus a name being typed
// (leading white space allowed); nothing once white space follows.
std::optional<QString> typingToken(QStringView draft);
// The command and its arguments of a draft that starts with "/name".
std::optional<Command> command(QStringView draft);

} // namespace SlashParser
} // namespace quelvar
