#pragma once

#include "support/HttpStub.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace quelvar::test {

// A model provider for the real agent in tests: an HTTP server on 127.0.0.1
// that answers `POST <base>/v1/responses` with scripted replies streamed as
// server-sent events (response.created, response.output_item.added,
// response.output_text.delta, response.output_item.done,
// response.completed), or with an HTTP error. Every request is recorded.
// Other requests get 404.
//
// It runs on the thread that made it; replies go out while that thread runs
// its event loop (test::waitUntil).
class FakeModelServer : public QObject {
    Q_OBJECT
public:
    struct Request : HttpStub::Request {
        QJsonObject json; // the body, when it is a JSON object

        // The request's "input" list.
        QJsonArray input() const { return json.value(QStringLiteral("input")).toArray(); }
        // The type of the last input item ("message", "function_call_output",
        // "custom_tool_call_output", ...).
        QString lastInputType() const;
        // The text of the last input item when it is a message.
        QString lastInputText() const;
        // Whether the agent sent its tools: a summarising request (a context
        // compaction) carries none.
        bool hasTools() const { return !json.value(QStringLiteral("tools")).toArray().isEmpty(); }
    };

    // One scripted answer.
    struct Reply {
        // Not 200: an error answer with `errorBody` as its JSON body.
        int status = 200;
        QByteArray errorBody;
        // The output items, streamed in order. A message item's text is also
        // streamed as deltas of `deltaSize` characters before its "done".
        QList<QJsonObject> items;
        int deltaSize = 8;
        // Start the stream (response.created) and then send nothing more
        // until the agent gives up the request (an interrupt) or the server
        // is destroyed.
        bool hold = false;

        static Reply text(const QString &text);
        // A call of the agent's shell tool running `command`; with
        // `escalated`, outside the sandbox, which needs the user's approval.
        static Reply shellCommand(const QString &command, const QString &callId = QStringLiteral("call_shell_1"),
                                  bool escalated = true,
                                  const QString &justification = QStringLiteral("May I run this command?"));
        // A call of the shell tool that hands back what `command` printed
        // within `yieldMs` and leaves it running when it runs longer.
        static Reply commandLeftRunning(const QString &command, const QString &callId, int yieldMs);
        // A call of the agent's patch tool (its free-form `apply_patch`)
        // with the patch text.
        static Reply patch(const QString &patch, const QString &callId = QStringLiteral("call_patch_1"));
        static Reply error(int status, const QString &message);
        static Reply held();
    };
    using Handler = std::function<Reply(const Request &)>;

    explicit FakeModelServer(QObject *parent = nullptr);
    ~FakeModelServer() override;

    // The default handler answers "Done." after a tool result and otherwise
    // "Hello from the fake model.".
    void setHandler(Handler handler) { m_handler = std::move(handler); }
    // Also answer the gateway's model list (`GET <base>/v1/models/`) with
    // these models; until then it gets 404, as does every single model's
    // page.
    void setCatalog(const QJsonArray &models) { m_catalog = models; }
    // The server's address, such as "http://127.0.0.1:43121" (the agent's
    // provider base address is this with "/v1").
    QUrl baseUrl() const;
    // The POST requests to the responses endpoint, in arrival order.
    QList<Request> modelRequests() const;
    const QList<Request> &requests() const { return m_requests; }
    // Held streams still open.
    int heldStreams() const;

    // The server-sent event stream of a reply, as written on the wire
    // (without the HTTP head).
    static QByteArray eventStream(const Reply &reply, const QString &responseId);

private:
    void onConnection();
    void onReadable(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Request &request);

    QTcpServer *m_server;
    Handler m_handler;
    QList<Request> m_requests;
    std::optional<QJsonArray> m_catalog;
    QMap<QTcpSocket *, QByteArray> m_buffers;
    QList<QPointer<QTcpSocket>> m_held;
    int m_responses = 0;
};

} // namespace quelvar::test
