/*
 * Serves scripted HTTP answers over loopback on the event loop of the thread that owns the stub.
 * Bytes from each connection collect in a per-socket buffer, from which complete requests are cut,
 * recorded and passed to the handler. The handler's response is then written back, or the request
 * is left unanswered or its connection aborted.
 */
#include "support/HttpStub.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace quelvar::test {

HttpStub::HttpStub(QObject *parent) : QObject(parent), m_server(new QTcpServer(this))
{
    m_handler = [](const Request &) { return Response{404, "not found", {}, false, false}; };
    // Port 0 lets the system pick a free port, which baseUrl() reads back.
    m_server->listen(QHostAddress::LocalHost, 0);
    connect(m_server, &QTcpServer::newConnection, this, &HttpStub::onConnection);
}

HttpStub::~HttpStub() = default;

QUrl HttpStub::baseUrl() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1").arg(m_server->serverPort()));
}

std::optional<HttpStub::Request> HttpStub::takeRequest(QByteArray &buffer)
{
    const qsizetype headerEnd = buffer.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return std::nullopt;
    const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
    Request request;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    // Splitting at '\n' leaves a trailing '\r' that trimmed() strips; a repeated header keeps its
    // last value.
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            request.headers.insert(line.left(colon).trimmed().toLower(), line.mid(colon + 1).trimmed());
    }
    const qsizetype length = request.headers.value("content-length", "0").toLongLong();
    // With headerEnd at 60 and a Content-Length of 5, 69 bytes are needed; until then the buffer
    // stays untouched for the next read.
    if (buffer.size() < headerEnd + 4 + length)
        return std::nullopt;
    request.body = buffer.mid(headerEnd + 4, length);
    buffer.remove(0, headerEnd + 4 + length);
    return request;
}

HttpStub::Response HttpStub::json(int status, const QByteArray &body)
{
    Response r;
    r.status = status;
    r.body = body;
    r.headers.insert("Content-Type", "application/json");
    return r;
}

void HttpStub::onConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void HttpStub::onReadable(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();
    // One read may bring part of a request or several at once.
    while (std::optional<Request> parsed = takeRequest(buffer)) {
        const Request request = *parsed;
        // Recorded before the handler runs, so hung and dropped requests count too.
        m_requests.append(request);
        const Response response = m_handler(request);
        if (response.hang)
            return;
        if (response.drop) {
            // abort() emits disconnected, which removes the entry `buffer` refers to, so the loop
            // must not go on.
            socket->abort();
            return;
        }
        QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + " Stub\r\n";
        for (auto it = response.headers.begin(); it != response.headers.end(); ++it)
            out += it.key() + ": " + it.value() + "\r\n";
        out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
        out += "Connection: keep-alive\r\n\r\n";
        out += response.body;
        socket->write(out);
    }
}

} // namespace quelvar::test
