#pragma once

#include "core/Clock.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <functional>
#include <map>
#include <optional>

namespace quelvar {

// The JSON-RPC dialect the agent's app server speaks: one JSON object per
// line in each direction, no "jsonrpc" version member written or required.

// What the completion of one of our requests receives.
struct JsonRpcReply {
    // The reply's "result" when it is an object. Absent after an error
    // reply, a result of another form, or a time-out.
    std::optional<QJsonObject> result;
    // The reply carried an "error" member.
    bool isError = false;
    // The "message" text of an error reply's "error" object, when it has
    // one.
    std::optional<QString> errorMessage;

    bool operator==(const JsonRpcReply &) const = default;
};

// One line of the agent's standard output, sorted:
//  - request: a text "method" and an "id" member of any value, null
//    included; the agent waits for our answer;
//  - notification: a text "method" and no "id";
//  - response: no text "method" and an integer "id": the reply to one of
//    our requests;
//  - dropped: anything else (not JSON, not an object, a text id, ...).
struct JsonRpcIncoming {
    enum class Kind { dropped, request, notification, response };

    Kind kind = Kind::dropped;
    // Requests and notifications.
    QString method;
    // Requests: the agent's own id exactly as received, echoed in our answer.
    QJsonValue id = QJsonValue::Undefined;
    // Requests and notifications: "params" when it is an object, else empty.
    QJsonObject params;
    // Responses.
    qint64 responseId = 0;
    JsonRpcReply reply;

    // Nothing is trimmed first: a line of spaces or a lone carriage return
    // does not parse and is dropped; JSON followed by a carriage return
    // parses.
    static JsonRpcIncoming parse(QByteArrayView line);
};

namespace JsonRpc {

// The message as compact UTF-8 JSON followed by one line feed.
QByteArray frame(const QJsonObject &message);

QJsonObject request(qint64 id, const QString &method, const QJsonObject &params);
QJsonObject notification(const QString &method, const QJsonObject &params);
// Our answer to a request of the agent's; `id` is its id as received.
QJsonObject response(const QJsonValue &id, const QJsonObject &result);

// The value as a whole number, when it is one (a JSON number without a
// fraction, within the range a double holds exactly).
std::optional<qint64> integerId(const QJsonValue &value);

} // namespace JsonRpc

// Our requests that still wait for their replies. Ids are handed out 1, 2,
// 3 … in order and never reused, not even after clear(). Each entry may
// carry the clock timer of its time-out, cancelled when the entry goes.
// Not thread-safe: one owner thread.
class JsonRpcPendingRequests {
public:
    using Completion = std::function<void(const JsonRpcReply &)>;

    explicit JsonRpcPendingRequests(Clock *clock = nullptr) : m_clock(clock ? clock : Clock::current()) {}
    ~JsonRpcPendingRequests() { clear(); }
    JsonRpcPendingRequests(const JsonRpcPendingRequests &) = delete;
    JsonRpcPendingRequests &operator=(const JsonRpcPendingRequests &) = delete;

    // Registers a completion under the next id and returns the id.
    qint64 add(Completion completion);
    // Remembers the time-out timer of a waiting request.
    void setTimer(qint64 id, Clock::TimerId timer);
    // Removes the request and returns its completion, uncalled; none when
    // the id is not waiting (never sent, answered, timed out, cleared).
    std::optional<Completion> take(qint64 id);
    // Forgets every waiting request without calling its completion.
    void clear();

    bool contains(qint64 id) const { return m_pending.contains(id); }
    qsizetype size() const { return static_cast<qsizetype>(m_pending.size()); }
    qint64 nextId() const { return m_nextId; }

private:
    struct Entry {
        Completion completion;
        std::optional<Clock::TimerId> timer;
    };

    Clock *m_clock;
    qint64 m_nextId = 1;
    std::map<qint64, Entry> m_pending;
};

} // namespace quelvar
