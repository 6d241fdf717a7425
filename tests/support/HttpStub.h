#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;

namespace quelvar::test {

// A small HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients. Each
// request is answered by the handler; every request is recorded.
class HttpStub : public QObject {
    Q_OBJECT
public:
    struct Request {
        QByteArray method;
        QByteArray target; // path and query as sent
        QMap<QByteArray, QByteArray> headers; // names in lower case
        QByteArray body;

        QByteArray header(const QByteArray &name) const { return headers.value(name.toLower()); }
        bool hasHeader(const QByteArray &name) const { return headers.contains(name.toLower()); }
    };
    struct Response {
        int status = 200;
        QByteArray body;
        QMap<QByteArray, QByteArray> headers;
        // Never answer (the client's time-out decides).
        bool hang = false;
        // Close the connection without answering.
        bool drop = false;
    };
    using Handler = std::function<Response(const Request &)>;

    explicit HttpStub(QObject *parent = nullptr);
    ~HttpStub() override;

    void setHandler(Handler handler) { m_handler = std::move(handler); }
    // Base address such as "http://127.0.0.1:43121".
    QUrl baseUrl() const;
    const QList<Request> &requests() const { return m_requests; }

    static Response json(int status, const QByteArray &body);

    // Takes one complete request (head and body) off the front of `buffer`;
    // no value while it is still incomplete.
    static std::optional<Request> takeRequest(QByteArray &buffer);

private:
    void onConnection();
    void onReadable(QTcpSocket *socket);

    QTcpServer *m_server;
    Handler m_handler;
    QList<Request> m_requests;
    QMap<QTcpSocket *, QByteArray> m_buffers;
};

} // namespace quelvar::test
