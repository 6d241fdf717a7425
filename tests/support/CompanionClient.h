#pragma once

#include "protocol/Transport.h"
#include "support/Wait.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QString>
#include <QWebSocket>

#include <memory>
#include <optional>

namespace quelvar::test {

// A companion device for tests: a real WebSocket client on loopback that
// speaks the client role of the companion protocol through the protocol
// library. Received messages queue up until a test takes them.
class CompanionClient : public QObject {
    Q_OBJECT
public:
    explicit CompanionClient(QObject *parent = nullptr);
    ~CompanionClient() override;

    // Opens the connection to 127.0.0.1:port; false when it did not open.
    bool connectTo(quint16 port, int timeoutMs = waitCeilingMs);
    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }
    // Runs the event loop until the host closed the connection.
    bool waitForClose(int timeoutMs = waitCeilingMs);

    void sendText(const QByteArray &text);
    void sendJson(const QJsonObject &message);

    // Sends the plaintext hello; its nonce is kept for the key schedule.
    void hello(const QString &clientNonce = QStringLiteral("client-nonce-0123456789"));
    // Reads the challenge and makes the cipher from `secret`; false when no
    // challenge came.
    bool takeChallenge(const QString &secret, int timeoutMs = waitCeilingMs);
    // Seals `message` with the cipher; the frame's bytes (also sent).
    QByteArray sendSealed(const QJsonObject &message);
    // Seals JSON text as it stands, whatever it holds.
    QByteArray sendSealedText(const QByteArray &plaintext);

    // hello, challenge and auth; the authOK message, or none (authFail,
    // close or nothing in time).
    std::optional<QJsonObject> authenticate(const QString &secret, const std::optional<QString> &deviceId = {},
                                            const std::optional<QString> &name = {});

    // The next received message as text, waiting up to `timeoutMs`; none
    // once the connection has closed with nothing left to take.
    std::optional<QByteArray> nextRaw(int timeoutMs = waitCeilingMs);
    // The next received message opened with the cipher and parsed; none
    // when nothing came, it did not open or a strict JSON reader would
    // refuse its text.
    std::optional<QJsonObject> nextSealed(int timeoutMs = waitCeilingMs);
    // Runs the event loop for `ms` and reports whether nothing arrived.
    bool quietFor(int ms);
    // Messages received and not yet taken.
    int pending() const { return m_received.size(); }

    // Why the connection ended: the socket's error or the close frame's
    // code and reason; empty while it is open.
    QString closeCause() const { return m_closeCause; }

    QWebSocket &socket() { return m_socket; }
    protocol::TransportCipher *cipher() const { return m_cipher.get(); }

private:
    QWebSocket m_socket;
    QList<QByteArray> m_received;
    QString m_clientNonce;
    QString m_closeCause;
    std::unique_ptr<protocol::TransportCipher> m_cipher;
};

} // namespace quelvar::test
