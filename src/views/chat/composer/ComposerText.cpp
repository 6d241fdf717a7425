/*
 * Converts between a session draft such as "/name arguments" and a field that shows only the
 * arguments once the command is recognised. commandToken() decides whether there is such a
 * command, and its result must be passed to fieldText() and draftFromField() so that both cut and
 * restore the same prefix. Without a token, text passes through unchanged.
 */
#include "views/chat/composer/ComposerText.h"

#include <variant>

namespace quelvar::ComposerText {

namespace {

const QString runHint = QStringLiteral("Press Enter to run");
const QString argumentsHint = QStringLiteral("Arguments…");

} // namespace

std::optional<CommandToken> commandToken(QStringView draft, const std::vector<SlashCommand> &commands)
{
    // Tested first, so a name still being typed stays plain text even if it already matches a
    // command.
    if (SlashParser::typingToken(draft))
        return std::nullopt;
    const auto parsed = SlashParser::command(draft);
    if (!parsed)
        return std::nullopt;
    auto command = SlashRegistry::command(parsed->name, commands);
    if (!command)
        return std::nullopt;
    return CommandToken{parsed->name, std::move(*command)};
}

QString fieldText(const QString &draft, const std::optional<CommandToken> &token)
{
    if (!token)
        return draft;
    qsizetype start = 0;
    while (start < draft.size() && draft.at(start).isSpace())
        ++start;
    const QStringView text = QStringView(draft).sliced(start);
    // The slash plus the name: 7 for "/review". A draft that ends there leaves the field empty.
    const qsizetype prefix = 1 + token->name.size();
    if (prefix >= text.size())
        return QString();
    qsizetype from = prefix;
    // Only one separator is dropped, so "/review  a" gives " a" and spaces the user types first
    // are kept.
    if (text.at(from).isSpace())
        ++from;
    return text.sliced(from).toString();
}

QString draftFromField(const QString &value, const std::optional<CommandToken> &token)
{
    if (!token)
        return value;
    // Whitespace before the slash is not restored, and the separator becomes a space: "/review", a
    // line break and "x" comes back as "/review x".
    return QStringLiteral("/") + token->name + u' ' + value;
}

QString commandHint(const SlashCommand &command)
{
    using C = SlashCommand::ClientID;
    // The last branch takes every remaining kind, so a new one must have templateText or get its
    // own branch.
    return std::visit(
        [](const auto &kind) -> QString {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, SlashCommand::Action>) {
                return runHint;
            } else if constexpr (std::is_same_v<K, SlashCommand::Client>) {
                switch (kind.id) {
                case C::goal:
                    return QStringLiteral("Set the session objective, or Enter to view");
                case C::compact:
                    return QStringLiteral("Press Enter to compact this conversation");
                case C::fork:
                    return QStringLiteral("Press Enter to fork this session");
                case C::side:
                    return QStringLiteral("Start an aside, or press Enter");
                case C::agent:
                    return QStringLiteral("agent name, then the task…");
                }
                return runHint;
            } else if constexpr (std::is_same_v<K, SlashCommand::PromptTemplate>) {
                return kind.takesArgs ? argumentsHint : runHint;
            } else {
                // Matches acceptSlash(), which waits for arguments on the same test.
                return kind.templateText.contains(QStringLiteral("$ARGUMENTS")) ? argumentsHint : runHint;
            }
        },
        command.kind());
}

} // namespace quelvar::ComposerText
