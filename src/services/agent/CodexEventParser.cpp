/*
 * Turns one line of the agent's exec output into a CodexEvent. parse() narrows the line step by
 * step, from trimmed text to JSON object to its "type" member, and falls back to a raw event with
 * the trimmed line when a step fails. The helpers above it read single members and report a wrong
 * type as absence, so one odd member need not spoil the event. No state is kept between calls;
 * following a turn across lines is left to the caller.
 */
#include "services/agent/CodexEventParser.h"

#include "core/CodexItem.h"

#include "protocol/Text.h"
#include "protocol/WireJson.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace quelvar {

namespace {

// A missing member and one of another type both give no value, but an empty string counts as
// present.
std::optional<QString> textMember(const QJsonObject &object, QLatin1String key)
{
    const QJsonValue v = object.value(key);
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

// A JSON number that is a whole number in range; booleans and fractions are
// not integers.
std::optional<qint64> integerMember(const QJsonObject &object, QLatin1String key)
{
    return jsonWholeNumber(object.value(key));
}

// The exec protocol's usage object; it carries no reasoning count.
std::optional<TokenUsage> usageFrom(const QJsonValue &value)
{
    // No value tells the consumer that usage was not reported. An object lacking some counts still
    // yields a TokenUsage with just those left unset.
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    TokenUsage usage;
    usage.inputTokens = integerMember(o, QLatin1String("input_tokens"));
    usage.outputTokens = integerMember(o, QLatin1String("output_tokens"));
    // Taken as reported, not summed from the other counts.
    usage.totalTokens = integerMember(o, QLatin1String("total_tokens"));
    usage.cachedInputTokens = integerMember(o, QLatin1String("cached_input_tokens"));
    return usage;
}

CodexEvent itemEvent(const QJsonObject &line, CodexEvent::ItemPhase phase, const QString &raw)
{
    // A missing member comes back as an undefined value, which fails the object test just as a
    // wrong type does, so the line is kept as raw.
    const QJsonValue item = line.value(QLatin1String("item"));
    if (!item.isObject())
        return CodexEvent::raw(raw);
    return CodexEvent::item(phase, CodexItem::fromDictionary(item.toObject()));
}

QString turnFailureMessage(const QJsonObject &line)
{
    const QJsonValue error = line.value(QLatin1String("error"));
    // The nested message wins, then a top-level one, then the fixed text. With
    // `{"error":{"code":1},"message":"x"}` the result is "x"; an `error` that is a plain string is
    // passed over.
    if (error.isObject()) {
        if (auto m = textMember(error.toObject(), QLatin1String("message")))
            return *m;
    }
    if (auto m = textMember(line, QLatin1String("message")))
        return *m;
    return QStringLiteral("Turn failed.");
}

} // namespace

QList<CodexEvent> CodexEventParser::parse(const QString &line)
{
    const QString trimmed = text::trimWhiteSpace(line);
    if (trimmed.isEmpty())
        return {};
    // Plain text and JSON arrays stop here, without the cost of a parse.
    if (!trimmed.startsWith(QLatin1Char('{')))
        return {CodexEvent::raw(trimmed)};

    QJsonParseError error{};
    // The agent's text is made valid Unicode here, before any of it is kept.
    const QJsonDocument doc = protocol::parseJsonDocument(trimmed.toUtf8(), &error);
    // Catches a line that opens like an object but is cut short, such as `{"type":`.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return {CodexEvent::raw(trimmed)};
    const QJsonObject o = doc.object();
    const std::optional<QString> type = textMember(o, QLatin1String("type"));
    if (!type)
        return {CodexEvent::raw(trimmed)};

    if (*type == QLatin1String("thread.started") || *type == QLatin1String("session.created") ||
        *type == QLatin1String("session_configured")) {
        // `thread_id` is preferred over `session_id`. With neither, the event is still sent, with
        // an empty identifier.
        QString id = textMember(o, QLatin1String("thread_id"))
                         .value_or(textMember(o, QLatin1String("session_id")).value_or(QString()));
        return {CodexEvent::threadStarted(id)};
    }
    if (*type == QLatin1String("turn.started"))
        return {CodexEvent::turnStarted()};
    // This event and turnFailed are the ones the exec reader takes as the turn's outcome.
    if (*type == QLatin1String("turn.completed"))
        return {CodexEvent::turnCompleted(usageFrom(o.value(QLatin1String("usage"))))};
    if (*type == QLatin1String("turn.failed"))
        return {CodexEvent::turnFailed(turnFailureMessage(o))};
    if (*type == QLatin1String("error")) {
        const QString message = textMember(o, QLatin1String("message")).value_or(QStringLiteral("Unknown error"));
        // The exec stream carries no retry flag; the agent's notice of a
        // stream it retries reads "Reconnecting... <attempt>/<limit>".
        return {CodexEvent::error(message, message.startsWith(QLatin1String("Reconnecting...")))};
    }
    if (*type == QLatin1String("item.started"))
        return {itemEvent(o, CodexEvent::ItemPhase::started, trimmed)};
    if (*type == QLatin1String("item.updated"))
        return {itemEvent(o, CodexEvent::ItemPhase::updated, trimmed)};
    if (*type == QLatin1String("item.completed"))
        return {itemEvent(o, CodexEvent::ItemPhase::completed, trimmed)};
    // A type not handled above still reaches the consumer, as raw text.
    return {CodexEvent::raw(trimmed)};
}

} // namespace quelvar
