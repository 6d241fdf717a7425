/*
 * Plays a model service over HTTP on loopback with scripted replies. Bytes gather per socket in
 * onReadable until HttpStub yields a request, which is recorded and handed to answer(); that sends
 * the catalogue, a 404, or what the handler's Reply asks for. eventStream turns a successful Reply
 * into server-sent events. Each connection carries one request, and closing it marks the end of
 * the stream, so a held reply is simply a connection left open.
 */
#include "support/FakeModelServer.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>

#include <algorithm>

namespace quelvar::test {

namespace {

QByteArray compact(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The type goes both into the event line and into the data, hence the copy of `data`. Type "x"
// with {"a":1} gives "event: x", then "data: {"a":1,"type":"x"}", then the blank line that ends
// the event. Compact JSON matters, as a line break inside would cut the data field short.
QByteArray sseEvent(const QString &type, QJsonObject data)
{
    data.insert(QStringLiteral("type"), type);
    return "event: " + type.toUtf8() + "\ndata: " + compact(data) + "\n\n";
}

QString messageText(const QJsonObject &item)
{
    QString text;
    for (const QJsonValue &part : item.value(QStringLiteral("content")).toArray())
        text += part.toObject().value(QStringLiteral("text")).toString();
    return text;
}

} // namespace

// Empty when the request has no input, so a handler can compare the result without a check of its
// own.
QString FakeModelServer::Request::lastInputType() const
{
    const QJsonArray items = input();
    return items.isEmpty() ? QString() : items.last().toObject().value(QStringLiteral("type")).toString();
}

QString FakeModelServer::Request::lastInputText() const
{
    const QJsonArray items = input();
    return items.isEmpty() ? QString() : messageText(items.last().toObject());
}

// The item has no id; eventStream gives it one when the reply is sent.
FakeModelServer::Reply FakeModelServer::Reply::text(const QString &text)
{
    Reply reply;
    reply.items.append(QJsonObject{
        {QStringLiteral("type"), QStringLiteral("message")},
        {QStringLiteral("role"), QStringLiteral("assistant")},
        {QStringLiteral("content"),
         QJsonArray{QJsonObject{{QStringLiteral("type"), QStringLiteral("output_text")},
                                {QStringLiteral("text"), text},
                                {QStringLiteral("annotations"), QJsonArray()}}}},
    });
    return reply;
}

namespace {

// The arguments travel as a string holding JSON, not as a nested object. A `callId` of "7" gives
// the item id "fc_7" and the call id "7"; the call's output is matched by the latter.
FakeModelServer::Reply shellCall(const QString &callId, const QJsonObject &arguments)
{
    FakeModelServer::Reply reply;
    reply.items.append(QJsonObject{
        {QStringLiteral("type"), QStringLiteral("function_call")},
        {QStringLiteral("id"), QStringLiteral("fc_") + callId},
        {QStringLiteral("call_id"), callId},
        {QStringLiteral("name"), QStringLiteral("exec_command")},
        {QStringLiteral("arguments"), QString::fromUtf8(compact(arguments))},
    });
    return reply;
}

} // namespace

FakeModelServer::Reply FakeModelServer::Reply::shellCommand(const QString &command, const QString &callId,
                                                            bool escalated, const QString &justification)
{
    // The agent hands a command's output back after its yield time even while
    // the command still runs; on a loaded machine a sandboxed command can take
    // longer than the default, so the call asks to wait for its end.
    QJsonObject arguments{{QStringLiteral("cmd"), command}, {QStringLiteral("yield_time_ms"), 300000}};
    // A justification given without `escalated` is dropped.
    if (escalated) {
        arguments.insert(QStringLiteral("sandbox_permissions"), QStringLiteral("require_escalated"));
        arguments.insert(QStringLiteral("justification"), justification);
    }
    return shellCall(callId, arguments);
}

// With `yieldMs` shorter than the command's run, the agent reports back while the command is still
// going, which shellCommand avoids.
FakeModelServer::Reply FakeModelServer::Reply::commandLeftRunning(const QString &command, const QString &callId,
                                                                  int yieldMs)
{
    return shellCall(callId, QJsonObject{{QStringLiteral("cmd"), command}, {QStringLiteral("yield_time_ms"), yieldMs}});
}

// The patch is the raw input text of a custom tool call, not wrapped in JSON arguments as a shell
// call is.
FakeModelServer::Reply FakeModelServer::Reply::patch(const QString &patch, const QString &callId)
{
    Reply reply;
    reply.items.append(QJsonObject{
        {QStringLiteral("type"), QStringLiteral("custom_tool_call")},
        {QStringLiteral("id"), QStringLiteral("ctc_") + callId},
        {QStringLiteral("call_id"), callId},
        {QStringLiteral("name"), QStringLiteral("apply_patch")},
        {QStringLiteral("input"), patch},
    });
    return reply;
}

// `status` must differ from 200: answer() sends errorBody only then, and would otherwise stream a
// reply without items.
FakeModelServer::Reply FakeModelServer::Reply::error(int status, const QString &message)
{
    Reply reply;
    reply.status = status;
    reply.errorBody = compact(QJsonObject{
        {QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), message},
                                              {QStringLiteral("type"), QStringLiteral("invalid_request_error")}}}});
    return reply;
}

FakeModelServer::Reply FakeModelServer::Reply::held()
{
    Reply reply;
    reply.hold = true;
    return reply;
}

FakeModelServer::FakeModelServer(QObject *parent) : QObject(parent), m_server(new QTcpServer(this))
{
    // The default handler is enough for one tool round: a request ending in a command's output
    // gets the closing text, any other the greeting.
    m_handler = [](const Request &request) {
        if (request.lastInputType() == QLatin1String("function_call_output"))
            return Reply::text(QStringLiteral("Done."));
        return Reply::text(QStringLiteral("Hello from the fake model."));
    };
    // Port 0 lets the system pick a free one, which baseUrl() reads back, so servers in parallel
    // tests do not collide.
    m_server->listen(QHostAddress::LocalHost, 0);
    connect(m_server, &QTcpServer::newConnection, this, &FakeModelServer::onConnection);
}

FakeModelServer::~FakeModelServer()
{
    for (const QPointer<QTcpSocket> &socket : m_held) {
        // The disconnected handler only schedules the socket's deletion, so m_held does not change
        // under the loop. Sockets deleted earlier show as null.
        if (socket)
            socket->abort();
    }
}

QUrl FakeModelServer::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server->serverPort()));
}

QList<FakeModelServer::Request> FakeModelServer::modelRequests() const
{
    // m_requests also holds catalogue requests and those answered with 404, so they are filtered
    // out here.
    QList<Request> out;
    for (const Request &request : m_requests) {
        if (request.method == "POST" && request.target.endsWith("/responses"))
            out.append(request);
    }
    return out;
}

int FakeModelServer::heldStreams() const
{
    int open = 0;
    // Entries are not removed when a client hangs up, so the state has to be checked for each.
    for (const QPointer<QTcpSocket> &socket : m_held) {
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            ++open;
    }
    return open;
}

QByteArray FakeModelServer::eventStream(const Reply &reply, const QString &responseId)
{
    QByteArray out = sseEvent(QStringLiteral("response.created"),
                           QJsonObject{{QStringLiteral("response"), QJsonObject{{QStringLiteral("id"), responseId}}}});
    // The client has seen the response begin and now waits for items that do not come.
    if (reply.hold)
        return out;
    for (qsizetype index = 0; index < reply.items.size(); ++index) {
        QJsonObject item = reply.items[index];
        // Tool calls keep the id they were made with. Others get one from their position: the
        // first item of "resp_3" becomes "resp_3_item_0". Every event about the item must carry
        // the same id.
        if (!item.contains(QStringLiteral("id")))
            item.insert(QStringLiteral("id"), QStringLiteral("%1_item_%2").arg(responseId).arg(index));
        const QString itemId = item.value(QStringLiteral("id")).toString();
        const bool message = item.value(QStringLiteral("type")) == QLatin1String("message");

        QJsonObject added = item;
        // A message is announced empty because its text follows in the deltas; the done event then
        // repeats it whole.
        if (message)
            added.insert(QStringLiteral("content"), QJsonArray());
        out += sseEvent(QStringLiteral("response.output_item.added"),
                     QJsonObject{{QStringLiteral("output_index"), index}, {QStringLiteral("item"), added}});
        if (message) {
            const QString text = messageText(item);
            // A size of 0 or less would keep the loop from advancing, so it becomes 1. With a size
            // of 2, "Done." is sent as "Do", "ne" and "."; an empty text sends no delta.
            const int size = std::max(1, reply.deltaSize);
            for (qsizetype at = 0; at < text.size(); at += size) {
                out += sseEvent(QStringLiteral("response.output_text.delta"),
                             QJsonObject{{QStringLiteral("item_id"), itemId},
                                         {QStringLiteral("output_index"), index},
                                         {QStringLiteral("content_index"), 0},
                                         {QStringLiteral("delta"), text.mid(at, size)}});
            }
        }
        out += sseEvent(QStringLiteral("response.output_item.done"),
                     QJsonObject{{QStringLiteral("output_index"), index}, {QStringLiteral("item"), item}});
    }
    // Fixed figures, the same for each reply; the total has to stay the sum of input and output,
    // 10 + 5.
    const QJsonObject usage{
        {QStringLiteral("input_tokens"), 10},
        {QStringLiteral("input_tokens_details"), QJsonObject{{QStringLiteral("cached_tokens"), 0}}},
        {QStringLiteral("output_tokens"), 5},
        {QStringLiteral("output_tokens_details"), QJsonObject{{QStringLiteral("reasoning_tokens"), 0}}},
        {QStringLiteral("total_tokens"), 15},
    };
    out += sseEvent(QStringLiteral("response.completed"),
                 QJsonObject{{QStringLiteral("response"),
                              QJsonObject{{QStringLiteral("id"), responseId}, {QStringLiteral("usage"), usage}}}});
    return out;
}

void FakeModelServer::onConnection()
{
    // One newConnection signal can stand for several waiting connections, so all are taken.
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            // Buffers are keyed by the socket's address. A later socket may get the same address
            // and must not inherit leftover bytes.
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void FakeModelServer::onReadable(QTcpSocket *socket)
{
    // A request may arrive in several pieces, so its bytes are kept between calls. The reference
    // is not used after answer(), which may close the socket and so remove this entry.
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    std::optional<HttpStub::Request> parsed = HttpStub::takeRequest(buffer);
    if (!parsed)
        return;
    Request request;
    // Fills only the inherited HTTP part of the request; `json` is set separately below.
    static_cast<HttpStub::Request &>(request) = std::move(*parsed);
    // One request per connection: every answer closes it.
    buffer.clear();
    // A body that is not a JSON object leaves `json` empty and the request still goes on.
    request.json = QJsonDocument::fromJson(request.body).object();
    // Recorded before it is answered, so a client that has its reply can count on the request
    // being listed.
    m_requests.append(request);
    answer(socket, request);
}

void FakeModelServer::answer(QTcpSocket *socket, const Request &request)
{
    // `close` decides two things together: a complete body gets its length and ends the
    // connection, while a stream gets neither here.
    const auto send = [socket](int status, const QByteArray &type, const QByteArray &body, bool close) {
        QByteArray head = "HTTP/1.1 " + QByteArray::number(status) + (status == 200 ? " OK" : " Error") + "\r\n";
        head += "Content-Type: " + type + "\r\n";
        if (close)
            head += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        socket->write(head + body);
        if (close)
            socket->disconnectFromHost();
    };
    // Drops the query, so "/v1/models?a=1" is compared as "/v1/models".
    const QByteArray path = request.target.split('?').value(0);
    // Without a catalogue the same request falls through to the 404 below.
    if (m_catalog && request.method == "GET" && (path.endsWith("/v1/models/") || path.endsWith("/v1/models"))) {
        send(200, "application/json", compact(QJsonObject{{QStringLiteral("data"), *m_catalog}}), true);
        return;
    }
    if (request.method != "POST" || !request.target.endsWith("/responses")) {
        send(404, "text/plain", "not found", true);
        return;
    }
    const Reply reply = m_handler(request);
    if (reply.status != 200) {
        send(reply.status, "application/json", reply.errorBody, true);
        return;
    }
    // Counted only for streamed replies, so an error reply leaves no gap in the ids.
    const QString id = QStringLiteral("resp_%1").arg(++m_responses);
    // The stream's end is the connection's end, so no length is given.
    send(200, "text/event-stream", eventStream(reply, id), false);
    // A held socket is remembered for heldStreams() and for the destructor to abort. For the
    // others, disconnectFromHost first lets the written bytes go out, so the stream is not cut
    // off.
    if (reply.hold)
        m_held.append(socket);
    else
        socket->disconnectFromHost();
}

} // namespace quelvar::test
