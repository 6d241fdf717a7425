/*
 * Turns an app-server notification into a plain value, and keeps the compaction state that item
 * and thread notices drive. read() picks a branch by method name and fills only the members that
 * branch concerns, taking its payload apart with the AppServerReaders functions, which answer
 * nothing for a wrong JSON type instead of failing. The AppServerCompaction functions hold no
 * state of their own: the caller passes in the active compaction, and they change it while
 * returning the events that follow from the change.
 */
#include "services/agent/AppServerNotifications.h"

#include "services/agent/AppServerReleaseForms.h"
#include "services/agent/JsonRpc.h"

#include <QJsonArray>
#include <QStringList>

namespace quelvar {

namespace {

using Phase = CodexEvent::ItemPhase;

QJsonObject objectMember(const QJsonObject &object, const QString &key)
{
    return object.value(key).toObject(); // empty unless it is an object
}

// "error"."message", else (when given) the top-level "message".
std::optional<QString> errorMessage(const QJsonObject &params, bool topLevelToo)
{
    // A nested message wins even when it is an empty string, since only a missing or non-text one
    // falls through.
    if (auto message = AppServerReaders::text(objectMember(params, QStringLiteral("error")), QStringLiteral("message")))
        return message;
    if (topLevelToo)
        return AppServerReaders::text(params, QStringLiteral("message"));
    return std::nullopt;
}

// The two text members of a streamed delta, or nothing unless both are text.
std::optional<std::pair<QString, QString>> delta(const QJsonObject &params)
{
    const std::optional<QString> itemId = AppServerReaders::text(params, QStringLiteral("itemId"));
    const std::optional<QString> text = AppServerReaders::text(params, QStringLiteral("delta"));
    // Empty strings pass, as they are still text; a missing id or fragment drops the whole delta,
    // and read() then leaves the event unset.
    if (!itemId || !text)
        return std::nullopt;
    return std::pair{*itemId, *text};
}

std::optional<CodexEvent> usageEvent(const QJsonObject &params)
{
    const QJsonValue tokenUsage = params.value(QStringLiteral("tokenUsage"));
    if (!tokenUsage.isObject())
        return std::nullopt;
    const QJsonObject counts = tokenUsage.toObject();
    std::optional<TokenUsage> total;
    // Two shapes are read: {"total": {...}, "last": {...}}, or the counts directly in
    // "tokenUsage". The presence of "total" decides, so a "total" that is not an object gives no
    // event and the direct counts are not tried.
    if (counts.contains(QStringLiteral("total"))) {
        const QJsonValue value = counts.value(QStringLiteral("total"));
        if (!value.isObject())
            return std::nullopt;
        total = AppServerReaders::usage(value);
    } else {
        total = AppServerReaders::usage(tokenUsage);
    }
    const QJsonValue last = counts.value(QStringLiteral("last"));
    // An absent "last" comes out of value() as undefined, which usage() reads as no usage, so the
    // event then carries a total without a last part.
    return CodexEvent::usage(total.value_or(TokenUsage{}), AppServerReaders::usage(last),
                             JsonRpc::integerId(counts.value(QStringLiteral("modelContextWindow"))));
}

std::optional<CodexEvent> itemEvent(const QJsonObject &params, Phase phase)
{
    const QJsonValue item = params.value(QStringLiteral("item"));
    // Checked here because toObject() would turn a wrong type into an empty object, and an item
    // event would be made from nothing.
    if (!item.isObject())
        return std::nullopt;
    return CodexEvent::item(phase, CodexItem::fromDictionary(item.toObject()));
}

} // namespace

AppServerNotification AppServerNotification::read(const QString &method, const QJsonObject &params)
{
    AppServerNotification out;
    const auto is = [&method](const char *name) { return method == QLatin1String(name); };

    if (is("turn/started")) {
        out.diagnostics = QStringLiteral("app-server turn started");
        out.setsTurnId = true;
        out.turnId = AppServerReaders::text(objectMember(params, QStringLiteral("turn")), QStringLiteral("id"));
        // When neither place holds an id, turnId stays empty while setsTurnId is still true, so
        // the id of an earlier turn does not linger as the one to interrupt.
        if (!out.turnId)
            out.turnId = AppServerReaders::text(params, QStringLiteral("turnId"));
        out.event = CodexEvent::turnStarted();
    } else if (is("turn/completed") && AppServerReleaseForms::turnStatus(params) == QLatin1String("failed")) {
        // The current release reports a failed turn this way; it must not
        // look completed.
        out.diagnostics = QStringLiteral("app-server turn failed");
        out.event = CodexEvent::turnFailed(
            AppServerReleaseForms::turnErrorMessage(params).value_or(QStringLiteral("Turn failed.")));
    } else if (is("turn/completed")) {
        // Reached for every status other than "failed", "interrupted" and a missing one included,
        // because the branch above has to be tested first. The usage is read from the top level of
        // the params, not from "turn".
        out.diagnostics = QStringLiteral("app-server turn completed");
        out.event = CodexEvent::turnCompleted(AppServerReaders::usage(params.value(QStringLiteral("usage"))));
    } else if (is("turn/failed")) {
        out.diagnostics = QStringLiteral("app-server turn failed");
        // Only the nested message is looked for here; the "error" notification below accepts a
        // top-level one as well.
        out.event = CodexEvent::turnFailed(errorMessage(params, false).value_or(QStringLiteral("Turn failed.")));
    } else if (is("thread/tokenUsage/updated")) {
        out.confirmsResume = true;
        // The resume is confirmed even when the counts cannot be read and no event results.
        out.event = usageEvent(params);
    } else if (is("thread/status/changed")) {
        out.confirmsResume = true;
    } else if (is("thread/compacted")) {
        out.endsCompaction = true;
    } else if (is("item/agentMessage/delta")) {
        if (auto d = delta(params))
            out.event = CodexEvent::messageDelta(d->first, d->second);
    } else if (is("item/reasoning/textDelta") || is("item/reasoning/summaryTextDelta")) {
        if (auto d = delta(params))
            out.event = CodexEvent::reasoningDelta(d->first, d->second);
    } else if (is("item/commandExecution/outputDelta")) {
        if (auto d = delta(params))
            out.event = CodexEvent::commandOutputDelta(d->first, d->second);
    } else if (is("plan/updated") || is("thread/plan/updated") || is("turn/plan/updated")) {
        const std::optional<QString> plan = AppServerReaders::planText(params);
        // planText() hands back a text plan unchanged, even an empty one, so the empty case is
        // dropped here and no blank plan is announced.
        if (plan && !plan->isEmpty())
            out.event = CodexEvent::workPlanUpdated(*plan);
    } else if (is("item/started")) {
        out.event = itemEvent(params, Phase::started);
    } else if (is("item/completed")) {
        out.event = itemEvent(params, Phase::completed);
    } else if (is("error")) {
        // A "willRetry" that is absent or not a boolean reads as false, so the error then counts
        // as one that will not be retried.
        out.event = CodexEvent::error(errorMessage(params, true).value_or(QStringLiteral("Unknown error")),
                                      params.value(QLatin1String("willRetry")).toBool());
    }
    return out;
}

// ---------------------------------------------------------------------------

namespace AppServerCompaction {

bool isCompactionItem(const CodexItem &item)
{
    return item.type == QLatin1String("context_compaction") || item.type == QLatin1String("contextCompaction") ||
           item.type == QLatin1String("compaction");
}

std::vector<CodexEvent> observeItem(std::optional<CompactionTrigger> &active, CodexEvent::ItemPhase phase,
                                    const CodexItem &item)
{
    std::vector<CodexEvent> events;
    if (!isCompactionItem(item))
        return events;
    // A compaction the agent began on its own.
    if (!active) {
        // Set before the completion check below, so an item first seen as completed still gives a
        // matching pair: with nothing active, one call returns started(automatic) and then
        // completed(automatic). With a manual compaction active this block is skipped, and the
        // completed item returns only completed(manual).
        active = CompactionTrigger::automatic;
        events.push_back(CodexEvent::compactionStarted(CompactionTrigger::automatic));
    }
    // The exchange reads the trigger and clears the state in one step, so a "thread/compacted"
    // that arrives afterwards finds nothing active and does not report the same end twice.
    if (phase == Phase::completed)
        events.push_back(CodexEvent::compactionCompleted(*std::exchange(active, std::nullopt)));
    return events;
}

std::vector<CodexEvent> threadCompacted(std::optional<CompactionTrigger> &active)
{
    std::vector<CodexEvent> events;
    if (active)
        events.push_back(CodexEvent::compactionCompleted(*std::exchange(active, std::nullopt)));
    return events;
}

} // namespace AppServerCompaction

// ---------------------------------------------------------------------------

namespace AppServerReaders {

std::optional<QString> text(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

std::optional<std::vector<QJsonObject>> objectList(const QJsonValue &value)
{
    if (!value.isArray())
        return std::nullopt;
    const QJsonArray list = value.toArray();
    std::vector<QJsonObject> objects;
    objects.reserve(static_cast<std::size_t>(list.size()));
    for (const QJsonValue &element : list) {
        // One element of another type rejects the whole list instead of being skipped, which lets
        // planText() go on to its next source.
        if (!element.isObject())
            return std::nullopt;
        objects.push_back(element.toObject());
    }
    return objects;
}

std::optional<TokenUsage> usage(const QJsonValue &value)
{
    if (!value.isObject())
        return std::nullopt;
    const QJsonObject o = value.toObject();
    const auto count = [&o](const char *snake, const char *camel) {
        // The fallback is made for each count separately, so one object may mix both spellings:
        // {"input_tokens": 5, "outputTokens": 7} gives input 5 and output 7, with the other counts
        // absent.
        if (auto n = JsonRpc::integerId(o.value(QLatin1String(snake))))
            return n;
        return JsonRpc::integerId(o.value(QLatin1String(camel)));
    };
    TokenUsage out;
    out.inputTokens = count("input_tokens", "inputTokens");
    out.outputTokens = count("output_tokens", "outputTokens");
    out.totalTokens = count("total_tokens", "totalTokens");
    out.cachedInputTokens = count("cached_input_tokens", "cachedInputTokens");
    out.reasoningOutputTokens = count("reasoning_output_tokens", "reasoningOutputTokens");
    return out;
}

std::optional<QString> planText(const QJsonObject &params)
{
    // Text comes before lists, so a text under "text" wins even when "plan" holds a list of steps.
    if (auto plan = text(params, QStringLiteral("plan")))
        return plan;
    if (auto plain = text(params, QStringLiteral("text")))
        return plain;
    std::optional<std::vector<QJsonObject>> steps = objectList(params.value(QStringLiteral("plan")));
    // An empty list under "plan" still counts as found: "steps" is not consulted, and the result
    // is none because no line gets built.
    if (!steps)
        steps = objectList(params.value(QStringLiteral("steps")));
    if (!steps)
        return std::nullopt;

    QStringList lines;
    for (const QJsonObject &step : *steps) {
        std::optional<QString> title = text(step, QStringLiteral("text"));
        if (!title)
            title = text(step, QStringLiteral("title"));
        // The current release's steps: {"step": <text>, "status": ...}.
        if (!title)
            title = text(step, QStringLiteral("step"));
        // The names above are tried only while the previous one is missing, not while it is empty:
        // {"text": "", "title": "Build"} is left out, although its title is usable text.
        if (!title || title->isEmpty())
            continue;
        // A missing status compares unequal to the text, so the step shows as open. {"step":
        // "Build", "status": "completed"} becomes "- [x] Build", and any other status gives "- [ ]
        // Build".
        const bool done = text(step, QStringLiteral("status")) == QLatin1String("completed");
        lines.append((done ? QStringLiteral("- [x] ") : QStringLiteral("- [ ] ")) + *title);
    }
    if (lines.isEmpty())
        return std::nullopt;
    return lines.join(u'\n');
}

} // namespace AppServerReaders

} // namespace quelvar
