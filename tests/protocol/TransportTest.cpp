/*
 * Exercises the framing that seals messages between a client and a server, first against recorded
 * vectors and then between live ciphers. A cipher is built from a secret, two nonces and a role,
 * and it counts sent and received frames separately. Opening a frame succeeds only when its number
 * is the next one expected, so most checks start from a fresh cipher and then look at the counter.
 * The remaining test covers random tokens, which hold no state.
 */
#include "protocol/Transport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <memory>

using namespace quelvar::protocol;
using Kind = TransportError::Kind;

namespace {

// Uses EXPECT because ASSERT cannot return from a function with a result. If the file does not
// open, the object comes back empty and the size checks in the tests stop them.
QJsonObject vectors()
{
    // The macro must expand to a string literal, since it is joined to the path at compile time.
    QFile file(QStringLiteral(QUELVAR_TEST_SOURCE_DIR "/tests/protocol/fixtures/transport-vectors.json"));
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    return QJsonDocument::fromJson(file.readAll()).object();
}

// The cipher that receives frames of `direction`.
std::unique_ptr<TransportCipher> receiverOf(const QJsonObject &v)
{
    // Frames marked "c2s" travel from client to server, so the server opens them. Any other
    // direction is read as server to client.
    const auto role = v.value("direction").toString() == "c2s" ? TransportRole::server : TransportRole::client;
    return std::make_unique<TransportCipher>(v.value("secret").toString(), v.value("clientNonce").toString(),
                                             v.value("serverNonce").toString(), role);
}

// Mirror of receiverOf with the roles exchanged: for "c2s" the client seals.
std::unique_ptr<TransportCipher> senderOf(const QJsonObject &v)
{
    const auto role = v.value("direction").toString() == "c2s" ? TransportRole::client : TransportRole::server;
    return std::make_unique<TransportCipher>(v.value("secret").toString(), v.value("clientNonce").toString(),
                                             v.value("serverNonce").toString(), role);
}

// Tells just two kinds apart: any name other than "malformedFrame" is read as an authentication
// failure.
Kind kindNamed(const QString &name)
{
    return name == "malformedFrame" ? Kind::malformedFrame : Kind::authenticationFailed;
}

// Replaces one member of a sealed frame, or adds it if absent, and leaves the box in "data" as it
// was unless that is the member named. QJsonObject writes its keys sorted, which does no harm
// because open accepts them in any order.
QByteArray edited(const QByteArray &frame, const char *key, const QJsonValue &value)
{
    QJsonObject o = QJsonDocument::fromJson(frame).object();
    o.insert(QLatin1StringView(key), value);
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

TEST(TransportVectors, KeyScheduleAndAssociatedData)
{
    const QJsonObject all = vectors();
    ASSERT_FALSE(all.value("keySchedule").toArray().isEmpty());
    for (const auto &value : all.value("keySchedule").toArray()) {
        const QJsonObject v = value.toObject();
        const auto keys = TransportCipher::keySchedule(v.value("secret").toString(), v.value("clientNonce").toString(),
                                                       v.value("serverNonce").toString());
        // toHex writes lower-case digits, so the recorded hex must be lower case too.
        EXPECT_EQ(keys.master.toHex(), v.value("master").toString().toLatin1());
        EXPECT_EQ(keys.clientToServer.toHex(), v.value("clientToServer").toString().toLatin1());
        EXPECT_EQ(keys.serverToClient.toHex(), v.value("serverToClient").toString().toLatin1());
    }
    ASSERT_EQ(all.value("associatedData").toArray().size(), 8);
    for (const auto &value : all.value("associatedData").toArray()) {
        const QJsonObject v = value.toObject();
        // The number is stored as text, which covers the full unsigned 64-bit range. QJsonValue
        // holds integers only as signed 64-bit values or as doubles.
        const quint64 seq = v.value("seq").toString().toULongLong();
        EXPECT_EQ(TransportCipher::associatedData(v.value("direction").toString().toLatin1(), seq).toHex(),
                  v.value("hex").toString().toLatin1());
    }
}

TEST(TransportVectors, SealsToTheSameDataAndOpensEveryFrame)
{
    const QJsonObject all = vectors();
    ASSERT_EQ(all.value("frames").toArray().size(), 6);
    for (const auto &value : all.value("frames").toArray()) {
        const QJsonObject v = value.toObject();
        const QByteArray plaintext = QByteArray::fromHex(v.value("plaintext").toString().toLatin1());
        // The recorded nonce replaces a random one, so the box can be compared exactly. Only
        // "data" is compared, which leaves key order in the frame out of the check.
        const auto sealed = senderOf(v)->seal(plaintext, QByteArray::fromHex(v.value("nonce").toString().toLatin1()));
        ASSERT_TRUE(sealed.ok());
        EXPECT_EQ(QJsonDocument::fromJson(sealed.bytes).object().value("data").toString(), v.value("data").toString())
            << v.value("name").toString().toStdString();
        // The receiver is new for each vector and expects number 0, so every recorded frame has to
        // carry that number.
        const auto opened = receiverOf(v)->open(v.value("frame").toString().toUtf8());
        ASSERT_TRUE(opened.ok()) << v.value("name").toString().toStdString();
        EXPECT_EQ(opened.bytes, plaintext);
    }
    for (const auto &value : all.value("tampered").toArray()) {
        const QJsonObject v = value.toObject();
        auto cipher = receiverOf(v);
        const auto opened = cipher->open(v.value("frame").toString().toUtf8());
        ASSERT_FALSE(opened.ok()) << v.value("name").toString().toStdString();
        EXPECT_EQ(opened.error->kind, kindNamed(v.value("error").toString())) << v.value("name").toString().toStdString();
        // A refused frame must not use up a number, or the genuine frame that follows would be
        // rejected.
        EXPECT_EQ(cipher->receiveSequence(), 0u);
    }
}

TEST(TransportCipher, RefusesWhatIsNotTheNextFrameFromThePeer)
{
    const QString secret = "secret", cn = "client-nonce", sn = "server-nonce";
    TransportCipher client(secret, cn, sn, TransportRole::client);
    // Both frames come from one client, so they carry the numbers 0 and 1.
    const QByteArray f0 = client.seal("zero").bytes;
    const QByteArray f1 = client.seal("one").bytes;
    const QByteArray data0 = QJsonDocument::fromJson(f0).object().value("data").toString().toLatin1();

    struct Case {
        const char *name;
        // A factory rather than a cipher, because a successful open moves the counter and each row
        // needs a receiver that still expects 0.
        std::function<std::unique_ptr<TransportCipher>()> receiver;
        QByteArray message;
        std::optional<TransportError> error;
    };
    const auto server = [&] { return std::make_unique<TransportCipher>(secret, cn, sn, TransportRole::server); };
    const auto withData = [&](const QByteArray &data) { return edited(f0, "data", QString::fromLatin1(data)); };
    // These variants alter the base64 text itself. A lenient decoder would skip the line break or
    // accept the URL alphabet's "-" and "_", whereas open has to refuse all three.
    QByteArray lineBreak = data0;
    lineBreak.insert(8, '\n');
    QByteArray dashed = data0;
    dashed[3] = '-';
    QByteArray underscored = data0;
    underscored[3] = '_';
    // Rows without an error must open as "zero". The order of checks shows in frame 1: as it
    // stands it fails on its number, and with the number edited to 0 it gets past that check but
    // fails authentication, because the number is part of the associated data. Shape errors come
    // out as malformedFrame: 1e19 exceeds 2^63-1, and 27 bytes is one less than the box of an
    // empty message. Whether stripping "=" changes anything depends on the length of the box, so
    // that row looks at data0 first.
    const Case cases[] = {
        {"frame 0", server, f0, std::nullopt},
        {"reflected to its own sender", [&] { return std::make_unique<TransportCipher>(secret, cn, sn, TransportRole::client); },
         f0, TransportError::authenticationFailed()},
        {"wrong secret", [&] { return std::make_unique<TransportCipher>("other", cn, sn, TransportRole::server); }, f0,
         TransportError::authenticationFailed()},
        {"swapped nonces", [&] { return std::make_unique<TransportCipher>(secret, sn, cn, TransportRole::server); }, f0,
         TransportError::authenticationFailed()},
        {"frame 1 first", server, f1, TransportError::unexpectedSequence(0, 1)},
        {"seq edited to the expected one", server, edited(f1, "seq", 0), TransportError::authenticationFailed()},
        {"type Sealed", server, edited(f0, "type", "Sealed"), TransportError::malformedFrame()},
        {"version 2", server, edited(f0, "v", 2), TransportError::malformedFrame()},
        {"version as text", server, edited(f0, "v", "3"), TransportError::malformedFrame()},
        {"negative seq", server, edited(f0, "seq", -1), TransportError::malformedFrame()},
        {"seq beyond 2^63-1", server, edited(f0, "seq", 1e19), TransportError::malformedFrame()},
        {"fractional seq", server, edited(f0, "seq", 0.5), TransportError::malformedFrame()},
        {"data with -", server, withData(dashed), TransportError::malformedFrame()},
        {"data with _", server, withData(underscored), TransportError::malformedFrame()},
        {"data with a line break", server, withData(lineBreak), TransportError::malformedFrame()},
        {"data without its padding", server, withData(QByteArray(data0).replace("=", "")),
         data0.endsWith('=') ? std::optional(TransportError::malformedFrame()) : std::nullopt},
        {"box of 27 bytes", server, withData(QByteArray(27, 'x').toBase64()), TransportError::malformedFrame()},
        {"not JSON", server, "sealed", TransportError::malformedFrame()},
        {"array", server, "[]", TransportError::malformedFrame()},
        {"data missing", server, R"({"type":"sealed","v":3,"seq":0})", TransportError::malformedFrame()},
        {"keys reordered, extra key", server,
         R"({"extra":true,"data":")" + data0 + R"(","seq":0,"v":3,"type":"sealed"})", std::nullopt},
    };
    for (const auto &c : cases) {
        auto receiver = c.receiver();
        const auto opened = receiver->open(c.message);
        if (!c.error) {
            ASSERT_TRUE(opened.ok()) << c.name;
            EXPECT_EQ(opened.bytes, "zero") << c.name;
            EXPECT_EQ(receiver->receiveSequence(), 1u);
            continue;
        }
        // Must come before the dereference below, since an opened frame has no error to read.
        ASSERT_FALSE(opened.ok()) << c.name;
        EXPECT_EQ(*opened.error, *c.error) << c.name;
        EXPECT_EQ(receiver->receiveSequence(), 0u) << c.name;
    }
}

TEST(TransportCipher, BothDirectionsCountOnTheirOwn)
{
    TransportCipher client("s", "c", "n", TransportRole::client);
    TransportCipher server("s", "c", "n", TransportRole::server);

    // Out of order, then in order.
    const QByteArray c0 = client.seal("c0").bytes;
    const QByteArray c1 = client.seal("c1").bytes;
    // The arguments are the expected number and the received one. The early c1 leaves the counter
    // at 0, so c0 still opens; c0 again then reports 1 expected and 0 received, and c1 finally
    // fits.
    EXPECT_EQ(*server.open(c1).error, TransportError::unexpectedSequence(0, 1));
    EXPECT_EQ(server.open(c0).bytes, "c0");
    EXPECT_EQ(*server.open(c0).error, TransportError::unexpectedSequence(1, 0)); // replay
    EXPECT_EQ(server.open(c1).bytes, "c1");

    // The server has opened two frames by now, yet its first sealed frame is number 0, because
    // receiving does not move the send counter. An empty message is valid and still yields a full
    // frame.
    const auto s0 = server.seal("");
    ASSERT_TRUE(s0.ok());
    EXPECT_EQ(QJsonDocument::fromJson(s0.bytes).object().value("seq").toInteger(), 0);
    const QByteArray box = QByteArray::fromBase64(QJsonDocument::fromJson(s0.bytes).object().value("data").toString().toLatin1());
    // An empty message leaves only the overhead: the 12-byte nonce at the front and 16 bytes more.
    EXPECT_EQ(box.size(), 28);
    const auto opened = client.open(s0.bytes);
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(opened.bytes.isEmpty());
    EXPECT_EQ(client.receiveSequence(), 1u);
    EXPECT_EQ(client.sendSequence(), 2u);
    EXPECT_EQ(server.sendSequence(), 1u);
}

TEST(TransportCipher, SealingNumbersFramesAndChecksTheNonce)
{
    TransportCipher cipher("s", "c", "n", TransportRole::server);
    // A nonce must have exactly 12 bytes. An explicit empty one is refused as well instead of
    // being taken as a request for a random one, and a refused call uses no number, so the next
    // frame is still 0.
    for (int length : {11, 13, 0}) {
        const auto sealed = cipher.seal("x", QByteArray(length, '\1'));
        ASSERT_FALSE(sealed.ok()) << length;
        EXPECT_EQ(*sealed.error, TransportError::authenticationFailed());
        EXPECT_EQ(cipher.sendSequence(), 0u);
    }
    const QJsonObject f0 = QJsonDocument::fromJson(cipher.seal("x").bytes).object();
    const QJsonObject f1 = QJsonDocument::fromJson(cipher.seal("x").bytes).object();
    EXPECT_EQ(f0.value("seq").toInteger(), 0);
    EXPECT_EQ(f1.value("seq").toInteger(), 1);
    EXPECT_EQ(f0.value("type").toString(), "sealed");
    EXPECT_EQ(f0.value("v").toInteger(), 3);
    // The nonce is the first 12 bytes of the decoded box.
    const auto nonceOf = [](const QJsonObject &f) {
        return QByteArray::fromBase64(f.value("data").toString().toLatin1()).left(12);
    };
    // The same text sealed twice under one key must get different nonces, since reusing one would
    // break the encryption.
    EXPECT_NE(nonceOf(f0), nonceOf(f1));
}

TEST(RandomToken, IsFreshBase64Url)
{
    const auto a = randomToken();
    const auto b = randomToken();
    // Both results may be empty, so they are checked before they are dereferenced.
    ASSERT_TRUE(a && b);
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
    EXPECT_EQ(a->size(), 43);
    EXPECT_TRUE(QRegularExpression("^[A-Za-z0-9_-]{43}$").match(*a).hasMatch()) << "length " << a->size();
    EXPECT_TRUE(*a != *b); // values never printed
}
