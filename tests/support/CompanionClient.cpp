/*
 * Plays the client side of a sealed WebSocket conversation for a test. Socket signals append each
 * whole message to one queue while waitUntil runs the event loop, and the read methods take from
 * its front. The order is connectTo, hello, takeChallenge, then sealed traffic: hello keeps the
 * nonce that takeChallenge joins with the secret and the server's nonce to make the cipher.
 */
#include "support/CompanionClient.h"

#include "protocol/WireJson.h"
#include "support/StrictJson.h"
#include "support/Wait.h"

#include <QJsonDocument>
#include <QUrl>

namespace quelvar::test {

using namespace protocol;

CompanionClient::CompanionClient(QObject *parent) : QObject(parent)
{
    connect(&m_socket, &QWebSocket::textMessageReceived, this,
            [this](const QString &message) { m_received.append(message.toUtf8()); });
    connect(&m_socket, &QWebSocket::binaryMessageReceived, this,
            [this](const QByteArray &message) { m_received.append(message); });
    connect(&m_socket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, [this](QAbstractSocket::SocketError error) {
        // The first cause stays: a socket error is usually followed by disconnected, whose close
        // code would otherwise replace the more exact error text.
        if (m_closeCause.isEmpty())
            m_closeCause = QStringLiteral("socket error %1: %2").arg(int(error)).arg(m_socket.errorString());
    });
    connect(&m_socket, &QWebSocket::disconnected, this, [this] {
        if (m_closeCause.isEmpty())
            m_closeCause = QStringLiteral("closed with code %1 \"%2\"")
                               .arg(int(m_socket.closeCode()))
                               .arg(m_socket.closeReason());
    });
}

CompanionClient::~CompanionClient()
{
    // m_closeCause is declared after m_socket and so destroyed before it. Aborting here lets the
    // disconnected handler write to that string while it still exists.
    m_socket.abort();
}

bool CompanionClient::connectTo(quint16 port, int timeoutMs)
{
    m_socket.open(QUrl(QStringLiteral("ws://127.0.0.1:%1").arg(port)));
    // Opening only starts the attempt; a refused one uses up the whole timeout, since only the
    // connected state ends the wait.
    return waitUntil([this] { return isConnected(); }, timeoutMs);
}

bool CompanionClient::waitForClose(int timeoutMs)
{
    return waitUntil([this] { return m_socket.state() == QAbstractSocket::UnconnectedState; }, timeoutMs);
}

void CompanionClient::sendText(const QByteArray &text)
{
    m_socket.sendTextMessage(QString::fromUtf8(text));
}

void CompanionClient::sendJson(const QJsonObject &message)
{
    sendText(compactJson(message));
}

void CompanionClient::hello(const QString &clientNonce)
{
    m_clientNonce = clientNonce;
    sendJson({{"type", "hello"}, {"v", 3}, {"clientNonce", clientNonce}});
}

bool CompanionClient::takeChallenge(const QString &secret, int timeoutMs)
{
    const auto raw = nextRaw(timeoutMs);
    if (!raw)
        return false;
    const QJsonObject challenge = QJsonDocument::fromJson(*raw).object();
    if (challenge.value("type").toString() != "challenge")
        return false;
    m_cipher = std::make_unique<TransportCipher>(secret, m_clientNonce, challenge.value("serverNonce").toString(),
                                                 TransportRole::client);
    return true;
}

QByteArray CompanionClient::sendSealed(const QJsonObject &message)
{
    return sendSealedText(compactJson(message));
}

QByteArray CompanionClient::sendSealedText(const QByteArray &plaintext)
{
    // Needs the cipher, so takeChallenge must have returned true first.
    const TransportResult sealed = m_cipher->seal(plaintext);
    sendText(sealed.bytes);
    return sealed.bytes;
}

std::optional<QJsonObject> CompanionClient::authenticate(const QString &secret,
                                                         const std::optional<QString> &deviceId,
                                                         const std::optional<QString> &name)
{
    hello();
    if (!takeChallenge(secret))
        return std::nullopt;
    QJsonObject auth{{"type", "auth"}};
    if (deviceId)
        auth.insert("deviceId", *deviceId);
    if (name)
        auth.insert("device", *name);
    sendSealed(auth);
    // The reply's type is not read: whatever opens under the cipher and parses is returned.
    return nextSealed();
}

// Messages that came before a close can still be taken, so after the wait the queue decides the
// result, not the socket's state.
std::optional<QByteArray> CompanionClient::nextRaw(int timeoutMs)
{
    // A closed connection brings nothing more.
    if (!waitUntil([this] { return !m_received.isEmpty() || m_socket.state() == QAbstractSocket::UnconnectedState; },
                   timeoutMs)
        || m_received.isEmpty())
        return std::nullopt;
    return m_received.takeFirst();
}

std::optional<QJsonObject> CompanionClient::nextSealed(int timeoutMs)
{
    const auto raw = nextRaw(timeoutMs);
    if (!raw || !m_cipher)
        return std::nullopt;
    const TransportResult opened = m_cipher->open(*raw);
    if (!opened.ok())
        return std::nullopt;
    return readStrictObject(opened.bytes);
}

bool CompanionClient::quietFor(int ms)
{
    // A condition that never holds makes the full time pass. Messages left untaken from before
    // count too, so the queue has to be empty at the start.
    waitUntil([] { return false; }, ms);
    return m_received.isEmpty();
}

} // namespace quelvar::test
