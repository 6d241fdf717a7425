#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace quelvar::protocol {

// The sealed transport: after the plaintext hello and challenge, every
// message travels as one AES-256-GCM box in a small JSON envelope
//
//     {"type":"sealed","v":3,"seq":<n>,"data":"<standard base64 of box>"}
//
// where the box is the 12-byte nonce, the ciphertext and the 16-byte tag.
// Each direction has its own key, tag and counter; the counter is bound into
// the associated data, so a replayed, reordered, reflected or edited frame is
// refused, and so is every frame after a lost one.

// The fixed bytes both ends share.
inline constexpr char protocolLabel[] = "quelvar-v3|";  // 11 bytes
inline constexpr char clientToServerTag[] = "c2s";
inline constexpr char serverToClientTag[] = "s2c";
inline constexpr std::int64_t protocolVersion = 3;

enum class TransportRole { client, server };

struct TransportError {
    enum class Kind { unexpectedSequence, malformedFrame, authenticationFailed };
    Kind kind = Kind::malformedFrame;
    // For unexpectedSequence: the number expected and the number received.
    std::uint64_t expected = 0;
    std::uint64_t received = 0;

    static TransportError unexpectedSequence(std::uint64_t expected, std::uint64_t received)
    {
        return {Kind::unexpectedSequence, expected, received};
    }
    static TransportError malformedFrame() { return {Kind::malformedFrame, 0, 0}; }
    static TransportError authenticationFailed() { return {Kind::authenticationFailed, 0, 0}; }

    bool operator==(const TransportError &) const = default;
};

// The envelope of one sealed message.
struct SealedFrame {
    QString type = QStringLiteral("sealed");
    std::int64_t v = protocolVersion;
    std::uint64_t seq = 0;
    QString data;

    SealedFrame(std::uint64_t seq, QString data) : seq(seq), data(std::move(data)) {}

    // Compact JSON in the order type, v, seq, data.
    QByteArray encoded() const;
    // The same for a sealed frame of this version whose data is `base64`
    // (which needs no escaping), written straight from it: a frame of many
    // megabytes is not copied into other forms first.
    static QByteArray encoded(std::uint64_t seq, QByteArrayView base64);
    // The four required keys with their types (extra keys ignored; "seq" a
    // whole number from 0 to 2^63-1); none otherwise. Type and version are
    // not checked here.
    static std::optional<SealedFrame> decode(const QByteArray &bytes);

    bool operator==(const SealedFrame &) const = default;
};

// A 32-byte key or digest that is wiped when it goes away.
class SecretKey {
public:
    SecretKey() { m_bytes.fill(0); }
    ~SecretKey();
    SecretKey(const SecretKey &other) : m_bytes(other.m_bytes) {}
    SecretKey &operator=(const SecretKey &other);

    unsigned char *data() { return m_bytes.data(); }
    const unsigned char *data() const { return m_bytes.data(); }
    static constexpr int size() { return 32; }
    // Lower-case hexadecimal (key-schedule checks only).
    QByteArray toHex() const;

private:
    std::array<unsigned char, 32> m_bytes;
};

// The result of seal() or open(): the bytes, or the error.
struct TransportResult {
    QByteArray bytes;
    std::optional<TransportError> error;

    bool ok() const { return !error.has_value(); }
};

// One connection's cipher for one candidate secret. Not thread-safe: calls
// on one cipher come one after another.
class TransportCipher {
public:
    struct KeySchedule {
        SecretKey master;
        SecretKey clientToServer;
        SecretKey serverToClient;
    };

    TransportCipher(const QString &secret, const QString &clientNonce, const QString &serverNonce,
                    TransportRole role);
    ~TransportCipher() = default;

    TransportCipher(const TransportCipher &) = delete;
    TransportCipher &operator=(const TransportCipher &) = delete;

    // Seals `plaintext` as frame number sendSequence and returns the
    // envelope's bytes; the counter moves only on success. Without `nonce` a
    // fresh random 12-byte nonce is drawn; a given nonce of any other length
    // fails with authenticationFailed, as does a failing random source.
    TransportResult seal(const QByteArray &plaintext, const std::optional<QByteArray> &nonce = std::nullopt);
    // Opens one received envelope; every failure leaves the cipher as it was.
    TransportResult open(const QByteArray &message);

    // An envelope checked and decoded once, for trying several ciphers on
    // the same message.
    struct Envelope {
        std::uint64_t seq = 0;
        QByteArray box;
    };
    // The envelope of a message, or malformedFrame.
    static std::optional<Envelope> decodeEnvelope(const QByteArray &message);
    TransportResult open(const Envelope &envelope);

    std::uint64_t sendSequence() const { return m_sendSequence; }
    std::uint64_t receiveSequence() const { return m_receiveSequence; }

    // The key schedule: master = SHA-256(label + secret + "|" + clientNonce +
    // "|" + serverNonce), key(d) = SHA-256(master + "|" + d).
    static KeySchedule keySchedule(const QString &secret, const QString &clientNonce, const QString &serverNonce);
    // label + direction + "|" + decimal sequence number.
    static QByteArray associatedData(QByteArrayView direction, std::uint64_t sequence);
    // Standard base64 with "=" padding, nothing else (no white space, no
    // url-safe letters, no missing padding).
    static bool isStrictBase64(QByteArrayView text);

private:
    SecretKey m_sendingKey;
    SecretKey m_receivingKey;
    QByteArray m_sendingDirection;
    QByteArray m_receivingDirection;
    std::uint64_t m_sendSequence = 0;
    std::uint64_t m_receiveSequence = 0;
};

// 32 bytes from the secure random source as unpadded base64url (43
// characters); none when the source fails.
std::optional<QString> randomToken();

} // namespace quelvar::protocol
