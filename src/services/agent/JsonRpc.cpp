/*
 * Sorts lines of text into JSON-RPC messages, builds outgoing ones, and holds the completions of
 * requests that await a reply. An id from add() can go out through request() and frame(), come
 * back from parse() as responseId, and be exchanged by take() for its completion. Nothing here
 * calls a completion; that is left to whoever takes it.
 */
#include "services/agent/JsonRpc.h"

#include "protocol/WireJson.h"

#include <QJsonDocument>
#include <QJsonParseError>

#include <cmath>

namespace quelvar {

namespace {

const QString kMethod = QStringLiteral("method");
const QString kId = QStringLiteral("id");
const QString kParams = QStringLiteral("params");
const QString kResult = QStringLiteral("result");
const QString kError = QStringLiteral("error");
const QString kMessage = QStringLiteral("message");

} // namespace

JsonRpcIncoming JsonRpcIncoming::parse(QByteArrayView line)
{
    JsonRpcIncoming out;
    QJsonParseError error{};
    // The agent's text is made valid Unicode here, before any of it is kept.
    const QJsonDocument doc = protocol::parseJsonDocument(line.toByteArray(), &error);
    // Returns the default value, whose kind is dropped. A top-level array ends here too, so a
    // batch is not taken apart.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return out;
    const QJsonObject object = doc.object();

    const QJsonValue method = object.value(kMethod);
    // Tested before the id, so an object with both "method" and "result" counts as a request or
    // notification. A "method" that is not text falls through to the response test.
    if (method.isString()) {
        out.method = method.toString();
        const QJsonValue params = object.value(kParams);
        if (params.isObject())
            out.params = params.toObject();
        // An "id" member of any value, null included, makes it a request.
        if (object.contains(kId)) {
            out.kind = Kind::request;
            out.id = object.value(kId);
        } else {
            out.kind = Kind::notification;
        }
        return out;
    }

    // A missing or null id is not a number, so an error reply without a usable id is dropped.
    const std::optional<qint64> id = JsonRpc::integerId(object.value(kId));
    if (!id)
        return out;
    out.kind = Kind::response;
    out.responseId = *id;
    const QJsonValue result = object.value(kResult);
    if (result.isObject())
        out.reply.result = result.toObject();
    // Presence alone counts: {"id":3,"error":null} gives isError true and no errorMessage.
    out.reply.isError = object.contains(kError);
    const QJsonValue replyError = object.value(kError);
    if (replyError.isObject()) {
        const QJsonValue message = replyError.toObject().value(kMessage);
        if (message.isString())
            out.reply.errorMessage = message.toString();
    }
    return out;
}

namespace JsonRpc {

QByteArray frame(const QJsonObject &message)
{
    QByteArray bytes = QJsonDocument(message).toJson(QJsonDocument::Compact);
    // Compact JSON escapes line feeds inside strings, so this one is the only one in the frame.
    bytes.append('\n');
    return bytes;
}

QJsonObject request(qint64 id, const QString &method, const QJsonObject &params)
{
    return QJsonObject{{kId, id}, {kMethod, method}, {kParams, params}};
}

QJsonObject notification(const QString &method, const QJsonObject &params)
{
    return QJsonObject{{kMethod, method}, {kParams, params}};
}

QJsonObject response(const QJsonValue &id, const QJsonObject &result)
{
    return QJsonObject{{kId, id}, {kResult, result}};
}

std::optional<qint64> integerId(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double d = value.toDouble();
    constexpr double exact = 9007199254740992.0; // 2^53
    // The range is checked before the cast, since converting a double too large for qint64 is
    // undefined. 7.0 gives 7; 7.5 and 1e300 give nothing.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > exact)
        return std::nullopt;
    return static_cast<qint64>(d);
}

} // namespace JsonRpc

qint64 JsonRpcPendingRequests::add(Completion completion)
{
    const qint64 id = m_nextId++;
    m_pending.emplace(id, Entry{std::move(completion), std::nullopt});
    return id;
}

void JsonRpcPendingRequests::setTimer(qint64 id, Clock::TimerId timer)
{
    // The request may already have been taken when its timer arrives. The timer is then cancelled,
    // as no entry is left to do it later.
    auto it = m_pending.find(id);
    if (it != m_pending.end())
        it->second.timer = timer;
    else
        m_clock->cancel(timer);
}

std::optional<JsonRpcPendingRequests::Completion> JsonRpcPendingRequests::take(qint64 id)
{
    auto it = m_pending.find(id);
    if (it == m_pending.end())
        return std::nullopt;
    // The entry leaves the map on the first call, so when a reply and a time-out both ask for one
    // id, only the first gets the completion.
    Entry entry = std::move(it->second);
    m_pending.erase(it);
    if (entry.timer)
        m_clock->cancel(*entry.timer);
    return std::move(entry.completion);
}

void JsonRpcPendingRequests::clear()
{
    std::map<qint64, Entry> dropped;
    // Emptying the member first means that a completion whose destruction reaches back into this
    // object finds an empty map, not one being walked.
    dropped.swap(m_pending);
    for (auto &[id, entry] : dropped) {
        if (entry.timer)
            m_clock->cancel(*entry.timer);
    }
    // The completions are destroyed here without being called.
}

} // namespace quelvar
