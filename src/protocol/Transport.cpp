/*
 * Encrypts messages into numbered AES-256-GCM boxes wrapped in JSON, and decrypts and checks them
 * on the way in. Building a cipher hashes the secret and both nonces into a master key, then into
 * one key per direction; the role decides which key sends and which receives. Sealing takes its
 * number from the sending counter, while opening decodes the envelope, compares its number with
 * the receiving counter and only then runs the cipher. Both counters start at zero and step by one
 * on success, so the peer has to open frames in the order they were sealed.
 */
#include "protocol/Transport.h"

#include "protocol/WireJson.h"

#include <QJsonArray>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstring>
#include <utility>
#include <memory>

namespace quelvar::protocol {

namespace {

// These two lengths fix the box layout: the nonce at offset 0, the ciphertext from offset 12 and
// the tag in the last 16 bytes. An empty message still gives a box of 28 bytes, the smallest one
// that is accepted.
constexpr int nonceLength = 12;
constexpr int tagLength = 16;

// Lets the smart pointer free the context on every return path, the failing ones included.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Wipes a byte array that held key material.
void wipe(QByteArray &bytes)
{
    // A plain memset just before the buffer is released could be optimised away; OPENSSL_cleanse
    // is not. data() detaches a shared array, so the caller must hold the only reference, or a
    // fresh copy is wiped in place of the original.
    if (!bytes.isEmpty())
        OPENSSL_cleanse(bytes.data(), static_cast<size_t>(bytes.size()));
    bytes.clear();
}

bool sha256(const unsigned char *data, size_t length, SecretKey &out)
{
    unsigned int written = 0;
    return EVP_Digest(data, length, out.data(), &written, EVP_sha256(), nullptr) == 1
        && written == static_cast<unsigned int>(SecretKey::size());
}

// Hashes the 32 raw master bytes, not their hexadecimal form, then "|" and the tag: 36 bytes of
// input for "c2s". The input holds the master key, hence the wipe.
SecretKey directionalKey(const SecretKey &master, QByteArrayView direction)
{
    QByteArray input(reinterpret_cast<const char *>(master.data()), SecretKey::size());
    input.append('|');
    input.append(direction);
    SecretKey key;
    sha256(reinterpret_cast<const unsigned char *>(input.constData()), static_cast<size_t>(input.size()), key);
    wipe(input);
    return key;
}

// A JSON string literal of `text`, quotes included.
QByteArray jsonString(const QString &text)
{
    // The text is serialised as the only element of an array, then the brackets are cut off:
    // ["ab"] is 6 bytes, and the 4 from offset 1 are "ab" with its quotes and any escapes.
    const QByteArray array = compactJson(QJsonArray{text});
    return array.mid(1, array.size() - 2);
}

} // namespace

// Runs for each copy, so temporaries and the members of a KeySchedule are wiped as well.
SecretKey::~SecretKey()
{
    OPENSSL_cleanse(m_bytes.data(), m_bytes.size());
}

SecretKey &SecretKey::operator=(const SecretKey &other)
{
    m_bytes = other.m_bytes;
    return *this;
}

QByteArray SecretKey::toHex() const
{
    return QByteArray(reinterpret_cast<const char *>(m_bytes.data()), size()).toHex();
}

QByteArray SealedFrame::encoded() const
{
    QByteArray out;
    out.reserve(data.size() + 64);
    out += "{\"type\":";
    out += jsonString(type);
    out += ",\"v\":";
    out += QByteArray::number(static_cast<qint64>(v));
    out += ",\"seq\":";
    out += QByteArray::number(static_cast<quint64>(seq));
    out += ",\"data\":";
    out += jsonString(data);
    out += '}';
    return out;
}

QByteArray SealedFrame::encoded(std::uint64_t seq, QByteArrayView base64)
{
    QByteArray out;
    // With a version of one digit, the text around the data takes 41 bytes for a one-digit
    // sequence number and 60 for one of 20 digits, so 64 spares a reallocation.
    out.reserve(base64.size() + 64);
    out += "{\"type\":\"sealed\",\"v\":";
    out += QByteArray::number(static_cast<qint64>(protocolVersion));
    out += ",\"seq\":";
    out += QByteArray::number(static_cast<quint64>(seq));
    out += ",\"data\":\"";
    out += base64;
    out += "\"}";
    return out;
}

std::optional<SealedFrame> SealedFrame::decode(const QByteArray &bytes)
{
    const auto object = parseObject(bytes);
    if (!object)
        return std::nullopt;
    const QJsonValue type = object->value(QLatin1StringView("type"));
    const QJsonValue data = object->value(QLatin1StringView("data"));
    const auto v = exactInteger(object->value(QLatin1StringView("v")));
    // Qt reads whole numbers above 2^63-1 as doubles; such a sequence number
    // is refused rather than guessed.
    const auto seq = exactInteger(object->value(QLatin1StringView("seq")));
    // The sign has to be tested before the cast below: -1 would turn into 2^64-1, a valid-looking
    // sequence number.
    if (!type.isString() || !data.isString() || !v || !seq || *seq < 0)
        return std::nullopt;
    SealedFrame frame(static_cast<std::uint64_t>(*seq), data.toString());
    // The constructor filled in this end's own type and version; the received ones replace them so
    // that decodeEnvelope can judge what the peer really sent.
    frame.type = type.toString();
    frame.v = *v;
    return frame;
}

TransportCipher::KeySchedule TransportCipher::keySchedule(const QString &secret, const QString &clientNonce,
                                                          const QString &serverNonce)
{
    QByteArray secretBytes = secret.toUtf8();
    QByteArray input;
    // A UTF-16 unit takes at most three bytes in UTF-8, so the appends below never outgrow this
    // buffer. Growing it would leave a copy of the secret in freed memory that the wipe cannot
    // reach.
    input.reserve(static_cast<qsizetype>(sizeof protocolLabel) + secretBytes.size() + clientNonce.size() * 3
                  + serverNonce.size() * 3 + 2);
    input.append(protocolLabel);
    input.append(secretBytes);
    input.append('|');
    input.append(clientNonce.toUtf8());
    input.append('|');
    input.append(serverNonce.toUtf8());
    wipe(secretBytes);

    KeySchedule schedule;
    sha256(reinterpret_cast<const unsigned char *>(input.constData()), static_cast<size_t>(input.size()),
           schedule.master);
    wipe(input);
    schedule.clientToServer = directionalKey(schedule.master, clientToServerTag);
    schedule.serverToClient = directionalKey(schedule.master, serverToClientTag);
    return schedule;
}

// Both ends build these bytes for themselves, and the tag check fails if they differ at all. Frame
// 7 from the client gives "quelvar-v3|c2s|7".
QByteArray TransportCipher::associatedData(QByteArrayView direction, std::uint64_t sequence)
{
    QByteArray aad(protocolLabel);
    aad.append(direction);
    aad.append('|');
    aad.append(QByteArray::number(static_cast<quint64>(sequence)));
    return aad;
}

// "TQ==" passes; "TQ=A" fails for the letter after the padding and "T===" for its third "=". Empty
// text passes here and is refused later, by the box length.
bool TransportCipher::isStrictBase64(QByteArrayView text)
{
    if (text.size() % 4 != 0)
        return false;
    qsizetype padding = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '=') {
            ++padding;
            continue;
        }
        if (padding > 0)
            return false; // "=" only at the end
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
            || c == '+' || c == '/';
        if (!alphabet)
            return false;
    }
    return padding <= 2;
}

TransportCipher::TransportCipher(const QString &secret, const QString &clientNonce, const QString &serverNonce,
                                 TransportRole role)
{
    // The schedule is local, so the master key is wiped when the constructor ends and the cipher
    // keeps only the two directional keys.
    const KeySchedule keys = keySchedule(secret, clientNonce, serverNonce);
    if (role == TransportRole::server) {
        m_sendingKey = keys.serverToClient;
        m_receivingKey = keys.clientToServer;
        m_sendingDirection = serverToClientTag;
        m_receivingDirection = clientToServerTag;
    } else {
        m_sendingKey = keys.clientToServer;
        m_receivingKey = keys.serverToClient;
        m_sendingDirection = clientToServerTag;
        m_receivingDirection = serverToClientTag;
    }
}

TransportResult TransportCipher::seal(const QByteArray &plaintext, const std::optional<QByteArray> &nonce)
{
    const auto fail = [] { return TransportResult{{}, TransportError::authenticationFailed()}; };
    const std::uint64_t n = m_sendSequence;

    QByteArray iv;
    // A nonce given by the caller must not have been used with this key before: a repeated nonce
    // breaks both the secrecy and the authentication of GCM.
    if (nonce) {
        if (nonce->size() != nonceLength)
            return fail();
        iv = *nonce;
    } else {
        iv.resize(nonceLength);
        if (RAND_bytes(reinterpret_cast<unsigned char *>(iv.data()), nonceLength) != 1)
            return fail();
    }

    const QByteArray aad = associatedData(m_sendingDirection, n);
    // GCM ciphertext is as long as its plaintext. For 5 bytes the box has 33: nonce 0 to 11,
    // ciphertext 12 to 16, tag 17 to 32.
    QByteArray box(nonceLength + plaintext.size() + tagLength, Qt::Uninitialized);
    std::memcpy(box.data(), iv.constData(), nonceLength);
    auto *cipherOut = reinterpret_cast<unsigned char *>(box.data()) + nonceLength;

    CipherContext ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    // The order matters: the cipher, then the nonce length, then key and nonce, then the
    // associated data, which has no output and must come before any plaintext.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonceLength, nullptr) == 1
        && EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, m_sendingKey.data(),
                              reinterpret_cast<const unsigned char *>(iv.constData()))
            == 1
        && EVP_EncryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(aad.constData()),
                             static_cast<int>(aad.size()))
            == 1;
    int written = 0;
    // An empty message skips this step; its tag still covers the associated data.
    if (ok && !plaintext.isEmpty()) {
        ok = EVP_EncryptUpdate(ctx.get(), cipherOut, &length,
                               reinterpret_cast<const unsigned char *>(plaintext.constData()),
                               static_cast<int>(plaintext.size()))
            == 1;
        written = length;
    }
    // The tag exists only after the final step, so it is fetched last, into the 16 bytes kept free
    // behind the ciphertext.
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), cipherOut + written, &length) == 1
        && written + length == plaintext.size()
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, tagLength, cipherOut + plaintext.size()) == 1;
    if (!ok)
        return fail();

    // A failed call never gets here, so its number is used again and the peer sees no gap.
    m_sendSequence = n + 1;
    return {SealedFrame::encoded(n, std::exchange(box, {}).toBase64()), std::nullopt};
}

std::optional<TransportCipher::Envelope> TransportCipher::decodeEnvelope(const QByteArray &message)
{
    const auto frame = SealedFrame::decode(message);
    if (!frame || frame->type != QLatin1StringView("sealed") || frame->v != protocolVersion)
        return std::nullopt;
    const QByteArray text = frame->data.toLatin1();
    // toLatin1 may drop a character outside Latin-1 or turn it into "?". The size comparison
    // catches the first case, the alphabet check the second.
    if (frame->data.size() != text.size() || !isStrictBase64(text))
        return std::nullopt;
    auto decoded = QByteArray::fromBase64Encoding(text, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() < nonceLength + tagLength)
        return std::nullopt;
    return Envelope{frame->seq, std::move(decoded.decoded)};
}

TransportResult TransportCipher::open(const QByteArray &message)
{
    const auto envelope = decodeEnvelope(message);
    if (!envelope)
        return {{}, TransportError::malformedFrame()};
    return open(*envelope);
}

TransportResult TransportCipher::open(const Envelope &envelope)
{
    const auto failWith = [](TransportError e) { return TransportResult{{}, e}; };
    // Envelope is a public struct that can be filled without decodeEnvelope; a shorter box would
    // make cipherLength negative.
    if (envelope.box.size() < nonceLength + tagLength)
        return failWith(TransportError::malformedFrame());
    // Compared before any decryption: with 5 expected, a repeated frame 4 is refused here, and the
    // error carries both numbers.
    if (envelope.seq != m_receiveSequence)
        return failWith(TransportError::unexpectedSequence(m_receiveSequence, envelope.seq));

    const QByteArray &box = envelope.box;
    const auto *iv = reinterpret_cast<const unsigned char *>(box.constData());
    const auto *cipherIn = iv + nonceLength;
    const int cipherLength = static_cast<int>(box.size()) - nonceLength - tagLength;
    // A copy, because the control call takes a non-const pointer and the box is const.
    QByteArray tag = box.right(tagLength);
    const QByteArray aad = associatedData(m_receivingDirection, envelope.seq);
    QByteArray plaintext(cipherLength, Qt::Uninitialized);
    auto *plainOut = reinterpret_cast<unsigned char *>(plaintext.data());

    CipherContext ctx(EVP_CIPHER_CTX_new());
    int length = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1
        && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, nonceLength, nullptr) == 1
        && EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, m_receivingKey.data(), iv) == 1
        && EVP_DecryptUpdate(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char *>(aad.constData()),
                             static_cast<int>(aad.size()))
            == 1;
    int written = 0;
    if (ok && cipherLength > 0) {
        // These bytes are not yet authenticated, and must not leave the method before the final
        // step has accepted the tag.
        ok = EVP_DecryptUpdate(ctx.get(), plainOut, &length, cipherIn, cipherLength) == 1;
        written = length;
    }
    // The received tag has to be set before the final step, which compares it with the computed
    // one.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, tagLength, tag.data()) == 1
        && EVP_DecryptFinal_ex(ctx.get(), plainOut + written, &length) == 1;
    if (!ok) {
        wipe(plaintext);
        return failWith(TransportError::authenticationFailed());
    }
    // Only a verified frame moves the counter, so a cipher tried with the wrong key still expects
    // the same number afterwards.
    ++m_receiveSequence;
    return {plaintext, std::nullopt};
}

// 32 bytes are ten groups of three and two left over: 40 characters, then 3 more once the "=" is
// dropped.
std::optional<QString> randomToken()
{
    unsigned char bytes[32];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        return std::nullopt;
    const QByteArray raw(reinterpret_cast<const char *>(bytes), sizeof bytes);
    OPENSSL_cleanse(bytes, sizeof bytes);
    return QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

} // namespace quelvar::protocol
