#pragma once

#include "protocol/Transport.h"
#include "support/Wait.h"
#include "support/WebSocketFrame.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpSocket>

#include <memory>
#include <optional>

namespace quelvar::test {

// A device that speaks WebSocket over a plain TCP socket, so that it can
// send part of a frame and stop, and connect from any loopback address.
class RawDevice {
public:
    explicit RawDevice(const QHostAddress &from = QHostAddress::LocalHost) : m_from(from) {}
    ~RawDevice() { m_socket.abort(); }

    // Connects and finishes the WebSocket upgrade; false when refused or
    // closed on the way.
    bool connectTo(quint16 port, int timeoutMs = waitCeilingMs)
    {
        if (!m_socket.bind(m_from, 0))
            return false;
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        // A refused connection may never show as connected.
        if (!waitUntil([&] { return m_socket.state() == QAbstractSocket::ConnectedState
                                    || m_socket.state() == QAbstractSocket::UnconnectedState; },
                       timeoutMs)
            || !isConnected())
            return false;
        m_socket.write("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
        if (!waitUntil([&] { return read().contains("\r\n\r\n") || !isConnected(); }, timeoutMs) || !isConnected())
            return false;
        const qsizetype end = m_buffer.indexOf("\r\n\r\n") + 4;
        const bool upgraded = m_buffer.left(end).contains(" 101 ");
        m_buffer.remove(0, end);
        return upgraded;
    }
    bool isConnected() const { return m_socket.state() == QAbstractSocket::ConnectedState; }

    // A masked frame holding `payload` (a mask of zeros): text, final, unless
    // told otherwise.
    static QByteArray frame(const QByteArray &payload, int opcode = 1, bool final = true)
    {
        return QByteArray::fromStdString(maskedFrameHeader(std::size_t(payload.size()), opcode, final)) + payload;
    }
    // `payload` as a text message in `fragments` frames of about one size.
    static QByteArray fragmented(const QByteArray &payload, int fragments)
    {
        QByteArray frames;
        const qsizetype step = (payload.size() + fragments - 1) / fragments;
        for (int i = 0; i < fragments; ++i)
            frames += frame(payload.mid(i * step, step), i == 0 ? 1 : 0, i == fragments - 1);
        return frames;
    }
    void send(const QByteArray &bytes)
    {
        m_socket.write(bytes);
        m_socket.flush();
    }
    // Reads nothing from the host any more: what it sends piles up.
    void stopReading() { m_socket.setReadBufferSize(1); }

    // The next text message from the host, control frames skipped.
    std::optional<QByteArray> nextMessage(int timeoutMs = waitCeilingMs)
    {
        std::optional<QByteArray> message;
        waitUntil(
            [&] {
                read();
                while (!message) {
                    const auto extent = wholeFrame();
                    if (!extent)
                        break;
                    if (extent->opcode == 1 || extent->opcode == 2)
                        message = m_buffer.mid(qsizetype(extent->header), qsizetype(extent->payload));
                    else
                        takeControl(*extent);
                    m_buffer.remove(0, qsizetype(extent->size()));
                }
                return message.has_value() || !isConnected();
            },
            timeoutMs);
        return message;
    }

    // The hello; then the challenge, from which the cipher for `secret` is
    // made (false when none came).
    void hello() { send(frame(R"({"type":"hello","v":3,"clientNonce":"raw-device-nonce"})")); }
    bool takeChallenge(const QString &secret, int timeoutMs = waitCeilingMs)
    {
        const auto challenge = nextMessage(timeoutMs);
        if (!challenge)
            return false;
        const QString nonce = QJsonDocument::fromJson(*challenge).object().value("serverNonce").toString();
        if (nonce.isEmpty())
            return false;
        m_cipher = std::make_unique<protocol::TransportCipher>(secret, QStringLiteral("raw-device-nonce"), nonce,
                                                               protocol::TransportRole::client);
        return true;
    }
    // The sealed auth; the authOK message, or none.
    std::optional<QJsonObject> finishAuth(int timeoutMs = waitCeilingMs)
    {
        send(frame(m_cipher->seal(R"({"type":"auth"})").bytes));
        const auto ok = nextMessage(timeoutMs);
        if (!ok)
            return std::nullopt;
        const protocol::TransportResult opened = m_cipher->open(*ok);
        if (!opened.ok())
            return std::nullopt;
        return QJsonDocument::fromJson(opened.bytes).object();
    }
    // hello, challenge and sealed auth with `secret`; the authOK message.
    std::optional<QJsonObject> authenticate(const QString &secret, int timeoutMs = waitCeilingMs)
    {
        hello();
        if (!takeChallenge(secret, timeoutMs))
            return std::nullopt;
        return finishAuth(timeoutMs);
    }
    // `plaintext` sealed, as the bytes of a message.
    QByteArray sealed(const QByteArray &plaintext) { return m_cipher->seal(plaintext).bytes; }
    // The next sealed message opened.
    std::optional<QJsonObject> nextSealed(int timeoutMs = waitCeilingMs)
    {
        const auto sealed = nextMessage(timeoutMs);
        if (!sealed)
            return std::nullopt;
        return open(*sealed);
    }
    std::optional<QJsonObject> open(const QByteArray &sealed)
    {
        if (!m_cipher)
            return std::nullopt;
        const protocol::TransportResult opened = m_cipher->open(sealed);
        if (!opened.ok())
            return std::nullopt;
        return QJsonDocument::fromJson(opened.bytes).object();
    }

    // What came and was not taken.
    QByteArray rest() { return read(); }
    // Pongs the host has sent so far, of the frames read.
    int pongs() const { return m_pongs; }
    // Reads what has come: pongs are counted, messages kept for later.
    void readPongs()
    {
        read();
        for (auto extent = wholeFrame(); extent && (extent->opcode == 0xA || extent->opcode == 0x8);
             extent = wholeFrame()) {
            takeControl(*extent);
            m_buffer.remove(0, qsizetype(extent->size()));
        }
    }

    // The host's close frame, once read: its code and reason.
    struct Close {
        int code = 0;
        QByteArray reason;
    };
    const std::optional<Close> &closeFrame() const { return m_close; }

    // Until the host closed the connection; what it sent before its close
    // frame is kept for nextMessage() and rest().
    bool waitForClose(int timeoutMs = waitCeilingMs)
    {
        return waitUntil(
            [&] {
                read();
                return !isConnected();
            },
            timeoutMs);
    }
    // The close frame among what came, the messages before it skipped.
    const std::optional<Close> &closeAmongRest()
    {
        read();
        for (auto extent = wholeFrame(); extent && !m_close; extent = wholeFrame()) {
            takeControl(*extent);
            m_buffer.remove(0, qsizetype(extent->size()));
        }
        return m_close;
    }

private:
    void takeControl(const FrameExtent &extent)
    {
        if (extent.opcode == 0xA) {
            ++m_pongs;
        } else if (extent.opcode == 0x8) {
            const QByteArray payload = m_buffer.mid(qsizetype(extent.header), qsizetype(extent.payload));
            Close close;
            if (payload.size() >= 2)
                close.code = (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
            close.reason = payload.mid(2);
            m_close = close;
        }
    }

    // The first frame read, when it has come whole.
    std::optional<FrameExtent> wholeFrame() const
    {
        const auto extent = frameExtent(m_buffer.constData(), std::size_t(m_buffer.size()));
        if (!extent || std::size_t(m_buffer.size()) < extent->size())
            return std::nullopt;
        return extent;
    }
    const QByteArray &read()
    {
        m_buffer.append(m_socket.readAll());
        return m_buffer;
    }

    QHostAddress m_from;
    QTcpSocket m_socket;
    QByteArray m_buffer;
    int m_pongs = 0;
    std::optional<Close> m_close;
    std::unique_ptr<protocol::TransportCipher> m_cipher;
};

} // namespace quelvar::test
