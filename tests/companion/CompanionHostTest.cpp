/*
 * Runs a CompanionHost against client connections and checks when it listens, which secrets let a
 * device in, what a paired device may do, and what revoking changes. The shared fixture holds the
 * app, the host, the settings home, the test clock and the options, and makeApp builds the app
 * from them, so stored credentials and options must be in place before that call. A client then
 * goes through hello, challenge and sealed auth before its commands count. Deadlines and rate
 * limits move with clock.advance, while results that arrive through the event loop or another
 * thread are awaited with waitUntil.
 */
#include "CompanionFixture.h"

#include "protocol/Auth.h"
#include "protocol/WireJson.h"
#include "services/Diagnostics.h"
#include "services/SessionStore.h"
#include "support/StrictJson.h"
#include "support/TempGitRepo.h"

#include <QJsonDocument>
#include <QSemaphore>
#include <QSignalSpy>
#include <QTcpServer>

using namespace quelvar;
using namespace quelvar::test;
using protocol::DeviceCapability;
using protocol::PairedDevice;

namespace {

// Only the length matters to the tests that use this: 31 characters is refused as a stored secret,
// 40 and 50 are adopted.
QString secretOfLength(int n)
{
    return QString(n, QLatin1Char('s'));
}

// The name is built from the id, so "OLD" gives "OLD device". The last two values are fixed, which
// lets a list built here compare equal to the one the host reads back from the registry.
PairedDevice deviceWithToken(const QString &id, const QString &token)
{
    return {id, id + QStringLiteral(" device"), token, DeviceCapability::full, {10}, {20}};
}

// Compares the whole object, so a reply with one extra field does not match. A missing message
// gives false, and so does text that is not JSON, because it parses to an empty object.
bool isAuthFail(const std::optional<QByteArray> &raw)
{
    return raw && QJsonDocument::fromJson(*raw).object() == QJsonObject{{"type", "authFail"}};
}

// An API key in the environment for one test.
struct KeyInEnvironment {
    // Tied to a scope because a failing ASSERT returns from the test early: the destructor still
    // removes the variable, and later tests that expect no key are not affected.
    KeyInEnvironment() { qputenv("BRENVALDIUM_API_KEY", "bv-test-key"); }
    ~KeyInEnvironment() { qunsetenv("BRENVALDIUM_API_KEY"); }
};

} // namespace

// Has no SetUp of its own: these tests differ in what is stored and which options are set before
// makeApp runs.
class CompanionHostLife : public CompanionFixture {};

TEST_F(CompanionHostLife, FirstStartSavesItsSecretAndEnablingTwiceKeepsOneListener)
{
    makeApp(true);
    const QString secret = host->token();
    EXPECT_EQ(secret.size(), 43);
    // Comparing inside EXPECT_TRUE makes a failure print the expression and "false" instead of the
    // two secrets.
    EXPECT_TRUE(Keychain::readValue(QString::fromLatin1(Keychain::pairingSecretAccount)) == secret);
    EXPECT_TRUE(host->devices().isEmpty());
    const quint16 port = host->serverPort();

    // Attached after the first start, so it counts only what the second setEnabled(true) causes.
    // No signal and an unchanged port together show that the running listener was kept, not closed
    // and opened again.
    QSignalSpy listening(host, &CompanionHost::isListeningChanged);
    host->setEnabled(true);
    EXPECT_EQ(host->serverPort(), port);
    EXPECT_EQ(listening.count(), 0);
    EXPECT_TRUE(home.settings()->value("companionEnabled").toBool());
}

TEST_F(CompanionHostLife, AdoptsStoredAndOlderCredentials)
{
    const QString longSecret = secretOfLength(40);
    const QList<PairedDevice> older = {deviceWithToken("OLD", "old-token")};
    struct Case {
        const char *name;
        std::optional<QString> stored;
        std::optional<QString> olderToken;
        bool withOlderDevices;
        bool adopts; // the pairing secret becomes the stored or older one
    };
    // Each row gives a secret in the keychain or in the older settings, not both. 31 characters is
    // refused and 40 adopted, so the shortest accepted length lies between them. A refused secret
    // is replaced by a new one and does not stop the start.
    const Case cases[] = {
        {"stored secret", longSecret, std::nullopt, false, true},
        {"older defaults", std::nullopt, longSecret, true, true},
        {"stored empty secret", QString(), std::nullopt, false, false},
        {"stored short secret", secretOfLength(31), std::nullopt, false, false},
        {"older short secret", std::nullopt, QStringLiteral("short"), false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own home and an emptied credential cache, so that a secret saved by
        // the case before cannot be taken for this one's.
        ScratchHome scratch;
        Keychain::resetCacheForTesting();
        if (c.stored)
            Keychain::saveValue(*c.stored, QString::fromLatin1(Keychain::pairingSecretAccount));
        auto settings = scratch.settings();
        if (c.olderToken)
            settings->setValue("companionToken", *c.olderToken);
        if (c.withOlderDevices)
            settings->setValue("companionDevices", *protocol::encodeRegistry(older));
        // Written out before makeApp, so that the host, which reads through its own settings
        // object, finds the older values.
        settings->sync();
        makeApp(true);

        if (c.adopts) {
            EXPECT_TRUE(host->token() == longSecret) << "length " << host->token().size();
        } else {
            // None of the stored values has 43 characters (they have 0, 31 and 5), so the length
            // alone shows that a new secret was made.
            EXPECT_EQ(host->token().size(), 43);
        }
        EXPECT_TRUE(Keychain::readValue(QString::fromLatin1(Keychain::pairingSecretAccount)) == host->token());
        EXPECT_EQ(host->devices(), c.withOlderDevices ? older : QList<PairedDevice>{});
        auto after = scratch.settings();
        // Both older keys are gone after any start, also when the older secret was too short to
        // adopt. Whichever secret is in use is by then in the keychain.
        EXPECT_FALSE(after->contains("companionToken"));
        EXPECT_FALSE(after->contains("companionDevices"));
        // The older registry is written with the next registry change only.
        EXPECT_FALSE(storedRegistry());
        // The app must go before the scratch home, which is destroyed at the end of this loop
        // body; otherwise the host would outlive the storage it works on.
        app.reset();
    }
}

TEST_F(CompanionHostLife, SwitchingOffWhileLoadingAdoptsButDoesNotListen)
{
    const QString stored = secretOfLength(50);
    Keychain::saveValue(stored, QString::fromLatin1(Keychain::pairingSecretAccount));
    // The semaphore starts with no permits, so the read of the secret blocks until release(). That
    // holds the load open while the host is switched on and off again. The lambda shares ownership
    // because the options keep it.
    auto gate = std::make_shared<QSemaphore>();
    // Only the start reads the secret; the registry is also read at launch.
    options.readCredential = [gate](const QString &account) {
        if (account == QString::fromLatin1(Keychain::pairingSecretAccount))
            gate->acquire();
        return Keychain::readValue(account);
    };
    makeApp(false);
    host->setEnabled(true);
    host->setEnabled(false);
    gate->release();
    // The token appears only once the held read has finished. Waiting for it makes the next checks
    // meaningful: the load did complete, and still no listener was opened.
    ASSERT_TRUE(waitUntil([&] { return host->token() == stored; }));
    EXPECT_FALSE(host->isListening());
    EXPECT_EQ(host->serverPort(), 0);
    EXPECT_TRUE(Keychain::readValue(QString::fromLatin1(Keychain::pairingSecretAccount)) == stored);

    // On again: a new load, then the listener.
    gate->release();
    // The permit for this second read was released just before, so the load passes the gate
    // without blocking.
    host->setEnabled(true);
    EXPECT_TRUE(waitUntil([&] { return host->isListening(); }));
}

TEST_F(CompanionHostLife, ATakenPortIsLoggedAndNotRetriedUntilOffAndOn)
{
    QTcpServer squatter;
    ASSERT_TRUE(squatter.listen(QHostAddress::LocalHost));
    // The system picks a free port for the other server, and the host is told to use that one, so
    // its listen call must fail.
    options.port = squatter.serverPort();
    Diagnostics::clearEntries();
    makeApp(false);
    host->setEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return host->listenError().has_value(); }));
    EXPECT_FALSE(host->isListening());
    EXPECT_TRUE(Diagnostics::entries().join('\n').contains("CompanionHost failed to listen: "));

    squatter.close();
    // The port is free by now, so an attempt to listen would succeed. The host must still stay
    // closed, because a failed listen is final until access is switched off. The event pass gives
    // a queued attempt the chance to show itself.
    host->start();
    QCoreApplication::processEvents();
    EXPECT_FALSE(host->isListening()) << "no retry while on";
    host->setEnabled(false);
    // Switching off clears the error, and with it the state that blocked a retry, so the next
    // switch on tries the port again.
    EXPECT_FALSE(host->listenError());
    host->setEnabled(true);
    EXPECT_TRUE(waitUntil([&] { return host->isListening(); }));
}

TEST_F(CompanionHostLife, NoRandomSourceNoListener)
{
    // Nothing is stored here, so the host has to make a secret, and the source gives none. It must
    // then log the failure and stay closed, since a listener with an empty secret would have
    // nothing to authenticate against.
    options.randomToken = [] { return std::optional<QString>(); };
    Diagnostics::clearEntries();
    makeApp(false);
    host->setEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return Diagnostics::entries().join('\n').contains("random source failed"); }));
    EXPECT_FALSE(host->isListening());
    EXPECT_TRUE(host->token().isEmpty());
}

TEST_F(CompanionHostLife, CountsOnlyAuthenticatedClientsAndStopClosesAll)
{
    makeApp(true);
    CompanionClient &idle = connect();
    paired();
    // Both connections are known to the host, but only the paired one has authenticated, so
    // connections() holds 2 while clientCount() is 1.
    ASSERT_TRUE(waitUntil([&] { return host->connections().size() == 2; }));
    EXPECT_EQ(host->clientCount(), 1);

    // The idle connection stays until its deadline, uncounted.
    clock.advance(CompanionHost::authDeadline - Clock::Duration(100));
    EXPECT_TRUE(idle.quietFor(50));
    EXPECT_TRUE(idle.isConnected());
    // The two advances add up to exactly authDeadline: 100 before it the connection is still open,
    // and reaching it is enough to be closed. The paired client is past authentication and is not
    // touched by the deadline.
    clock.advance(Clock::Duration(100));
    EXPECT_TRUE(isAuthFail(idle.nextRaw()));
    EXPECT_TRUE(idle.waitForClose());
    EXPECT_EQ(host->clientCount(), 1);

    CompanionClient &other = paired();
    ASSERT_TRUE(waitUntil([&] { return host->clientCount() == 2; }));
    // Turned on first so that the switch off below has something to clear, both in the host and in
    // the saved settings.
    host->setKeepAwake(true);
    host->setEnabled(false);
    // Checked without waiting: the count, the listener and the keep-awake state must be settled
    // when setEnabled(false) returns. Only the client's view of the closed socket takes time.
    EXPECT_EQ(host->clientCount(), 0);
    EXPECT_FALSE(host->isListening());
    EXPECT_FALSE(host->keepAwake());
    EXPECT_FALSE(home.settings()->value("companionKeepAwake").toBool());
    EXPECT_TRUE(other.waitForClose());
    EXPECT_TRUE(host->connections().empty());
}

TEST_F(CompanionHostLife, WithAccessOffPairedDevicesAreReadAtLaunchAndCanBeRevoked)
{
    const QList<PairedDevice> two = {deviceWithToken("A", "token-a"), deviceWithToken("B", "token-b")};
    storeRegistry(two);
    makeApp(false);
    ASSERT_TRUE(waitUntil([&] { return host->devices() == two; }));
    EXPECT_FALSE(host->isListening());

    // The stored registry is compared right after the call, so a revocation must be written before
    // revokeDevice returns, even with access off. If it were only kept in memory, the load on the
    // next start would bring the device back.
    host->revokeDevice(QStringLiteral("A"));
    EXPECT_EQ(storedRegistry(), QList<PairedDevice>{two[1]});
    host->setEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return host->isListening(); }));
    EXPECT_EQ(host->devices(), QList<PairedDevice>{two[1]});
    EXPECT_FALSE(connect().authenticate(QStringLiteral("token-a")));
    EXPECT_TRUE(connect().authenticate(QStringLiteral("token-b")));
}

class CompanionHandshake : public CompanionFixture {
protected:
    // The host is already listening when a test begins. A test that needs a certain registry
    // switches the host off, stores the list and switches it on again, so that the list is read by
    // the new start.
    void SetUp() override { makeApp(true); }
};

TEST_F(CompanionHandshake, BadHellosAreRejected)
{
    struct Case {
        const char *name;
        QByteArray message;
    };
    const QByteArray longNonce = QByteArray(CompanionHost::maxNonceLength + 1, 'n');
    // Each row breaks one thing in a hello that is otherwise well formed, apart from the last,
    // which is not JSON. The version must be the number 3, so the text "3" is refused too. The
    // long nonce is one character over the limit: 257 against 256.
    const Case cases[] = {
        {"v 2", R"({"type":"hello","v":2,"clientNonce":"n"})"},
        {"v as text", R"({"type":"hello","v":"3","clientNonce":"n"})"},
        {"no nonce", R"({"type":"hello","v":3})"},
        {"empty nonce", R"({"type":"hello","v":3,"clientNonce":""})"},
        {"nonce of 257 characters", R"({"type":"hello","v":3,"clientNonce":")" + longNonce + R"("})"},
        {"not hello", R"({"type":"auth","v":3,"clientNonce":"n"})"},
        {"not JSON", "hello"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A rejected hello ends its connection, so each case needs a new one.
        CompanionClient &client = connect();
        client.sendText(c.message);
        EXPECT_TRUE(isAuthFail(client.nextRaw()));
        EXPECT_TRUE(client.waitForClose());
    }
}

TEST_F(CompanionHandshake, AFullRegistryPairsNoMoreButLetsItsDevicesIn)
{
    QList<PairedDevice> full;
    for (int i = 0; i < CompanionHost::maxPairedDevices; ++i)
        full.append(deviceWithToken(QStringLiteral("D%1").arg(i), QStringLiteral("token-%1").arg(i)));
    host->setEnabled(false);
    storeRegistry(full);
    host->setEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return host->isListening() && host->devices() == full; }));

    // The pairing secret is the right one, and the refusal comes from the full registry alone. The
    // list must stay as it was, with no older device dropped to make room. A device token needs no
    // new place, so it still works.
    EXPECT_FALSE(connect().authenticate(host->token(), QStringLiteral("new"), QStringLiteral("New")));
    EXPECT_EQ(host->devices(), full);
    const auto ok = connect().authenticate(QStringLiteral("token-7"));
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->value("type").toString(), "authOK");
}

TEST_F(CompanionHandshake, EverySecretAuthenticatesAsItsDevice)
{
    const QList<PairedDevice> three = {deviceWithToken("A", "token-a"), deviceWithToken("B", "token-b"),
                                       deviceWithToken("C", "token-c")};
    host->setEnabled(false);
    storeRegistry(three);
    host->setEnabled(true);
    ASSERT_TRUE(waitUntil([&] { return host->isListening() && host->devices() == three; }));

    // The challenge prepares one cipher per device token, then the secret.
    CompanionClient &probe = connect();
    // Stops after the challenge and sends no auth, so the connection stays unauthenticated and its
    // prepared ciphers can still be looked at.
    probe.hello();
    ASSERT_TRUE(probe.takeChallenge(host->token()));
    ASSERT_EQ(host->connections().size(), 1u);
    QStringList order;
    // The order is part of what is checked: device tokens as they stand in the registry, then the
    // pairing secret at the end.
    for (const auto &[secret, cipher] : host->connections().front()->pendingCiphers)
        order.append(secret);
    EXPECT_TRUE((order == QStringList{"token-a", "token-b", "token-c", host->token()}));

    for (const char *token : {"token-a", "token-b", "token-c"}) {
        CompanionClient &client = connect();
        // No device id is sent, so the token alone says which device this is. The name sent along
        // replaces the stored one. The reply carries no deviceToken, because the device already
        // holds it.
        const auto ok = client.authenticate(token, std::nullopt, QStringLiteral("Renamed ") + token);
        ASSERT_TRUE(ok) << token;
        EXPECT_EQ(ok->value("type").toString(), "authOK");
        EXPECT_EQ(ok->value("v").toInt(), 3);
        EXPECT_EQ(ok->value("capability").toString(), "full");
        EXPECT_FALSE(ok->value("hostName").toString().isEmpty());
        EXPECT_FALSE(ok->contains("deviceToken")) << token;
    }
    ASSERT_EQ(host->devices().size(), 3);
    EXPECT_EQ(host->devices()[1].name, "Renamed token-b");
    // Divided by 1000.0 to keep the milliseconds: 1500 ms gives 1.5 s, where an integer division
    // would give 1. The test clock stands still between the authentication and this check, so the
    // values can be compared exactly.
    EXPECT_EQ(host->devices()[1].lastSeen.seconds, clock.now().toMSecsSinceEpoch() / 1000.0);
    // Written off the GUI thread, soon.
    EXPECT_TRUE(waitUntil([&] { return storedRegistry() == host->devices(); }));
}

TEST_F(CompanionHandshake, ThePairingSecretPairsNewDevicesAndNeverHandsOutAnotherOnesToken)
{
    struct Case {
        const char *name;
        std::optional<QString> deviceId;
        std::optional<QString> sentName;
        QString expectedName;
    };
    // A name is cleaned and cut before it is stored: 70 letters and an accented one come out as
    // the first 64 letters. If nothing visible remains, or no name was sent, "Companion" is used.
    const Case cases[] = {
        {"no name", std::nullopt, std::nullopt, "Companion"},
        {"named", "PHONE-1", "Pixel", "Pixel"},
        {"same code again", "PHONE-2", "Tablet", "Tablet"},
        // A known identifier with the pairing secret: a new device.
        {"known id", "PHONE-1", "Intruder", "Intruder"},
        {"long name cut to 64", std::nullopt, QString(70, 'n') + QStringLiteral("e\u0301"), QString(64, 'n')},
        {"only an object replacement", std::nullopt, QStringLiteral("\uFFFC"), "Companion"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = host->devices();
        CompanionClient &client = connect();
        const auto ok = client.authenticate(host->token(), c.deviceId, c.sentName);
        ASSERT_TRUE(ok);
        ASSERT_EQ(host->devices().size(), before.size() + 1);
        // The earlier entries must be unchanged in content and order. With the known id this shows
        // that the pairing secret adds a device and does not rename or take over the one that has
        // that id.
        EXPECT_EQ(host->devices().mid(0, before.size()), before);
        const PairedDevice &added = host->devices().last();
        EXPECT_EQ(added.name, c.expectedName);
        // The new device learns its own token here. It must also differ from every earlier one,
        // which the loop below checks together with the id.
        EXPECT_TRUE(ok->value("deviceToken").toString() == added.token);
        EXPECT_EQ(added.token.size(), 43);
        for (const PairedDevice &old : before)
            EXPECT_TRUE(old.token != added.token && old.id != added.id);
        // A requested id is kept while it is free. The "Intruder" case asks for PHONE-1, which is
        // taken, so it gets another id and is left out of this check.
        if (c.deviceId && c.expectedName != "Intruder") {
            EXPECT_EQ(added.id, *c.deviceId);
        }
        // The full list follows at once.
        const auto sessions = client.nextSealed();
        ASSERT_TRUE(sessions);
        EXPECT_EQ(sessions->value("type").toString(), "sessions");
    }
    // One for each row of the table, since the clients stay connected across the loop. A new row
    // changes this number.
    EXPECT_EQ(host->clientCount(), 6);
}

TEST_F(CompanionHandshake, AnythingButASealedAuthIsRejected)
{
    struct Case {
        const char *name;
        std::function<void(CompanionClient &)> act;
    };
    const Case cases[] = {
        {"sealed ping first", [](CompanionClient &c) { c.sendSealed({{"type", "ping"}}); }},
        {"second hello", [](CompanionClient &c) { c.hello(); }},
        {"unknown secret", [](CompanionClient &) {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CompanionClient &client = connect();
        client.hello();
        const bool unknown = QString(c.name) == "unknown secret";
        // The first two cases use the right secret, so only the kind of message is wrong. The
        // third sends a proper auth, but sealed under a secret for which the host has prepared no
        // cipher.
        ASSERT_TRUE(client.takeChallenge(unknown ? QStringLiteral("not-the-secret") : host->token()));
        if (unknown)
            client.sendSealed({{"type", "auth"}});
        else
            c.act(client);
        EXPECT_TRUE(isAuthFail(client.nextRaw()));
        EXPECT_TRUE(client.waitForClose());
    }
    EXPECT_TRUE(host->devices().isEmpty());
}

TEST_F(CompanionHandshake, MessageSizeBoundsBeforeAndAfterAuthentication)
{
    CompanionClient &early = connect();
    // One byte over the limit that holds before authentication. The content does not matter, as
    // only the closing of the connection is checked.
    early.sendText(QByteArray(CompanionHost::preAuthMessageLimit + 1, 'x'));
    EXPECT_TRUE(early.waitForClose());

    CompanionClient &device = paired();
    // A sealed command close to the bound is handled.
    QJsonObject big{{"type", "ping"}, {"padding", QString(760 * 1024, 'p')}};
    const QByteArray frame = device.sendSealed(big);
    ASSERT_LE(quint64(frame.size()), CompanionHost::messageLimit);
    ASSERT_GT(quint64(frame.size()), CompanionHost::messageLimit - 64 * 1024);
    const auto pong = device.nextSealed();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->value("type").toString(), "pong");
    device.sendText(QByteArray(CompanionHost::messageLimit + 1, 'x'));
    EXPECT_TRUE(device.waitForClose());
}

TEST_F(CompanionHandshake, NoSecretReachesTheLog)
{
    Diagnostics::clearEntries();
    const QString pairingSecret = host->token();
    CompanionClient &device = paired();
    device.sendSealed({{"type", "ping"}});
    device.nextSealed();
    CompanionClient &stranger = connect();
    stranger.authenticate(QStringLiteral("wrong"));
    const QString link = host->pairCode();
    host->rotatePairingSecret();
    const QString log = Diagnostics::entries().join('\n');
    // The pairing secret is collected from before and after the rotation. The first 13 characters
    // of the pair code are left out, so that a log line holding only the rest of it is found as
    // well.
    QStringList secrets{pairingSecret, host->token(), link.mid(13)};
    for (const PairedDevice &d : host->devices())
        secrets.append(d.token);
    // A failure prints just the length, so the test's own output does not give the secret away.
    for (const QString &secret : std::as_const(secrets))
        EXPECT_FALSE(log.contains(secret)) << "a secret of length " << secret.size() << " was logged";
}

class CompanionCommands : public CompanionFixture {
protected:
    void SetUp() override
    {
        makeApp(true);
        session = newSession();
        // The form in which ids travel: upper case and without braces. The host compares them
        // exactly, and the same id in lower case finds no session.
        sessionID = session->id().toString(QUuid::WithoutBraces).toUpper();
    }

    // Sends a command, then a ping, and waits for the pong: the command has
    // been handled when the pong arrives.
    void run(CompanionClient &device, const QJsonObject &command) { run(device, protocol::compactJson(command)); }
    // The pong must be the very next frame, so a command that makes the host send something else
    // first fails here, and those tests read the frames themselves. An ASSERT in this helper
    // leaves only the helper; the calling test goes on.
    void run(CompanionClient &device, const QByteArray &commandText)
    {
        device.sendSealedText(commandText);
        device.sendSealed({{"type", "ping"}});
        const auto pong = device.nextSealed();
        ASSERT_TRUE(pong);
        ASSERT_EQ(pong->value("type").toString(), "pong");
    }

    std::shared_ptr<ChatSession> session;
    QString sessionID;
};

TEST_F(CompanionCommands, RenameApprovalAndQuestion)
{
    CompanionClient &device = paired();
    // The text is trimmed before use, and three spaces leave nothing, so the title stays. The last
    // rename below shows the same trimming on a text that does hold a name.
    run(device, {{"type", "renameSession"}, {"sessionID", sessionID}, {"text", "   "}});
    EXPECT_EQ(session->title(), "Session");
    run(device, {{"type", "renameSession"}, {"sessionID", sessionID.toLower()}, {"text", "Lower"}});
    EXPECT_EQ(session->title(), "Session");
    run(device, {{"type", "renameSession"}, {"sessionID", sessionID}, {"text", "  New name  "}});
    EXPECT_EQ(session->title(), "New name");

    ApprovalRequest request;
    request.key = QStringLiteral("approval-1");
    session->restore(ChatSession::entrySnapshot(TimelineEntry(std::make_shared<ApprovalEntry>(request))));
    // Taken from the session after the restore, because the decision has to be read from the entry
    // the session itself holds.
    ApprovalEntry *approval = session->entries().last().as<ApprovalEntry>();
    ASSERT_TRUE(approval);
    // "Approve" with a capital letter is not taken as consent: the request ends as denied and does
    // not stay open.
    run(device, {{"type", "respondApproval"}, {"sessionID", sessionID}, {"approvalKey", "approval-1"},
                 {"decision", "Approve"}});
    EXPECT_EQ(approval->resolution(), ApprovalEntry::Resolution::denied);

    AgentQuestion question;
    question.id = QStringLiteral("q1");
    session->setPendingQuestions({question});
    run(device, {{"type", "respondQuestion"}, {"sessionID", sessionID}, {"questionID", "q1"}});
    EXPECT_EQ(session->pendingQuestions().size(), 1) << "no option: ignored";
    run(device, {{"type", "respondQuestion"}, {"sessionID", sessionID}, {"questionID", "q1"}, {"optionID", "o"}});
    EXPECT_TRUE(session->pendingQuestions().isEmpty());
}

TEST_F(CompanionCommands, SessionsAreCreatedForkedAndDeletedThroughTheModel)
{
    CompanionClient &device = paired();
    // Without a session to take the repository from, the request creates nothing and the count
    // stays at 1. With one, the new session uses the same repository and is placed at the front.
    run(device, {{"type", "newSession"}});
    EXPECT_EQ(app->sessions().size(), 1);
    run(device, {{"type", "newSession"}, {"sessionID", sessionID}});
    ASSERT_EQ(app->sessions().size(), 2);
    EXPECT_EQ(app->sessions().front()->repo().path, session->repo().path);

    session->appendEntry(std::make_shared<UserEntry>(QStringLiteral("hello")));
    run(device, {{"type", "forkSession"}, {"sessionID", sessionID}});
    ASSERT_EQ(app->sessions().size(), 3);
    EXPECT_EQ(app->sessions().front()->title(), "Session (fork)");

    run(device, {{"type", "deleteSession"}, {"sessionID", sessionID}});
    EXPECT_EQ(app->sessions().size(), 2);
    EXPECT_FALSE(sessionWithID(sessionID));
}

TEST_F(CompanionCommands, ADeviceDeletesOnlyWhatTheDesktopWouldDeleteWithoutAsking)
{
    CompanionClient &device = paired();
    TempGitRepo dirty;
    // A file that was not committed is enough to make this worktree count as changed.
    dirty.write(QStringLiteral("unsaved.txt"), "work in progress\n");
    TempGitRepo clean;
    struct Case {
        const char *name;
        std::function<void(ChatSession &)> prepare;
        bool deleted;
    };
    const Case cases[] = {
        {"running", [](ChatSession &s) { s.setStatus(SessionStatus::running); }, false},
        {"worktree with uncommitted changes", [&](ChatSession &s) { s.setWorktreePath(dirty.path()); }, false},
        {"clean worktree", [&](ChatSession &s) { s.setWorktreePath(clean.path()); }, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto target = newSession(QString::fromLatin1(c.name));
        c.prepare(*target);
        const QString id = target->id().toString(QUuid::WithoutBraces).toUpper();
        Diagnostics::clearEntries();
        run(device, {{"type", "deleteSession"}, {"sessionID", id}});
        if (c.deleted) {
            EXPECT_TRUE(waitUntil([&] { return !sessionWithID(id); }));
        } else {
            // The refusal is awaited through a log entry with this session's id. Checking at once
            // that the session exists could pass before the decision was made. The log is cleared
            // for each case, so an older entry cannot satisfy the wait.
            ASSERT_TRUE(waitUntil([&] { return Diagnostics::entries().join('\n').contains(id); }));
            EXPECT_TRUE(sessionWithID(id));
            EXPECT_TRUE(target->status() == SessionStatus::running || QFile::exists(dirty.filePath("unsaved.txt")));
        }
        // No session is left running for the cases that follow. The local pointer keeps the object
        // alive even when the app has deleted the session.
        target->setStatus(SessionStatus::idle);
    }
}

TEST_F(CompanionCommands, SyncsAreCoalescedToOneFullStatePerSecondInOrder)
{
    CompanionClient &device = paired();
    // The full state of the authentication counts: syncs within its second
    // are answered once, at the second's end.
    for (int i = 0; i < 20; ++i)
        device.sendSealed({{"type", "sync"}});
    device.sendSealed({{"type", "ping"}});
    const auto pong = device.nextSealed();
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->value("type").toString(), "pong");
    // One tick before the end of the period nothing may be sent, and the next tick releases the
    // single answer.
    clock.advance(CompanionHost::fullStatePeriod - Clock::Duration(1));
    EXPECT_TRUE(device.quietFor(100));
    clock.advance(Clock::Duration(1));
    const auto full = device.nextSealed();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->value("type").toString(), "sessions");
    clock.advance(CompanionHost::fullStatePeriod * 3);
    EXPECT_TRUE(device.quietFor(100)) << "twenty syncs, one full state";

    // A full state taken now goes out before a delta and a reply made
    // while it is sealed.
    session->setTitle(QStringLiteral("Renamed"));
    ASSERT_EQ(host->connections().size(), 1u);
    host->sendFullState(*host->connections().front());
    host->broadcastChanges();
    device.sendSealed({{"type", "ping"}});
    QStringList types;
    // Ends at the pong or when no message comes, so a lost frame shows up as a wrong list below
    // and not as an endless loop.
    while (auto m = device.nextSealed()) {
        types.append(m->value("type").toString());
        if (types.last() == "pong")
            break;
    }
    EXPECT_EQ(types, (QStringList{"sessions", "sessionDelta", "pong"}));
}

TEST_F(CompanionCommands, SendPromptNeedsKeyAndAgentAndQueuesWhileRunning)
{
    CompanionClient &device = paired();
    const QJsonObject prompt{{"type", "sendPrompt"}, {"sessionID", sessionID}, {"text", "do it"}};
    run(device, prompt);
    EXPECT_TRUE(session->entries().isEmpty()) << "no key, no agent";

    KeyInEnvironment key;
    run(device, prompt);
    EXPECT_TRUE(session->entries().isEmpty()) << "no agent";
    // The path need not exist: the session is running, so the prompt goes to the queue and no
    // agent is started for it.
    app->setResolvedCodexPath(QStringLiteral("/nonexistent/codex"));

    session->setStatus(SessionStatus::running);
    run(device, prompt);
    ASSERT_EQ(session->queue().size(), 1);
    EXPECT_EQ(session->queue().front().text, "do it");
    EXPECT_TRUE(session->entries().isEmpty());
}

TEST_F(CompanionCommands, ViewOnlyDevicesOnlyPingAndSync)
{
    CompanionClient &device = paired();
    host->setCapability(host->devices().last().id, DeviceCapability::viewOnly);
    run(device, {{"type", "renameSession"}, {"sessionID", sessionID}, {"text", "Nope"}});
    EXPECT_EQ(session->title(), "Session");
    // Moves past the second that began with the full state sent at authentication, so the sync is
    // answered at once and not held back.
    clock.advance(CompanionHost::fullStatePeriod);
    device.sendSealed({{"type", "sync"}});
    const auto full = device.nextSealed();
    ASSERT_TRUE(full);
    EXPECT_EQ(full->value("type").toString(), "sessions");
    EXPECT_EQ(full->value("sessions").toArray().size(), 1);

    // A device paired view-only learns it in authOK.
    host->setCapability(host->devices().last().id, DeviceCapability::viewOnly);
    CompanionClient &again = connect();
    // Lowering a device changes what it may do but leaves its token valid, so the same token
    // connects again with the new capability.
    const auto ok = again.authenticate(host->devices().last().token);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->value("capability").toString(), "viewOnly");
}

TEST_F(CompanionCommands, AReplayedOrAlteredCommandClosesTheConnection)
{
    CompanionClient &device = paired();
    // The frame is kept exactly as it was sent. Sent again it is still correctly sealed, but its
    // place in the sequence is used up, so the host must close the connection without a second
    // pong.
    const QByteArray frame = device.sendSealed({{"type", "ping"}});
    ASSERT_TRUE(device.nextSealed());
    device.sendText(frame);
    EXPECT_TRUE(device.waitForClose());
    EXPECT_TRUE(device.quietFor(50)) << "no reply to a replay";
    ASSERT_TRUE(waitUntil([&] { return host->clientCount() == 0; }));

    CompanionClient &other = paired();
    // Has the outer shape of a sealed frame, but its data was not made by this connection's
    // cipher, so opening it fails.
    other.sendText(R"({"type":"sealed","v":3,"seq":0,"data":"AAAA"})");
    EXPECT_TRUE(other.waitForClose());
}

// Text from a device that spells surrogates without their partners.
class CompanionText : public CompanionCommands {
protected:
    void SetUp() override
    {
        // Must be set before the base SetUp builds the app, because the sessions here have to be
        // written to real files that a test can read back.
        storage = SessionStorage::standard();
        CompanionCommands::SetUp();
    }
    // Waits for pending writes, so that none is still running when the fixture goes away.
    void TearDown() override { SessionStore::waitUntilIdle(); }

    QByteArray command(const char *type, const char *fields) const
    {
        return QByteArray(R"({"type":")") + type + R"(","sessionID":")" + sessionID.toUtf8() + "\"," + fields + "}";
    }

    const QString replacement{QChar(0xFFFD)};
};

TEST_F(CompanionCommands, DeviceRenamesKeepOneVisibleBoundedLine)
{
    CompanionClient &device = paired();
    const QString marks(250000, QChar(0x0301));
    struct Case {
        const char *name;
        QString text;
        // The title after the rename (the previous one when refused).
        QString title;
    };
    // The order matters: the first case sets the title that the three refused ones must leave in
    // place. In it \x01 and \x7f vanish, the tab and U+0085 become spaces, and the escape
    // sequences go as a whole, including the "2J" after U+009B. A null title marks the case that
    // is checked by size.
    const QList<Case> cases = {
        {"controls", QStringLiteral("a\x01" "b\tc\u0085d \x1b[31mred\x1b[0m\u009b2J\x7f"), QStringLiteral("ab c d red")},
        {"only invisible", QStringLiteral("\u200b\u3164\u034f \u2060"), QStringLiteral("ab c d red")},
        {"only an escape", QStringLiteral("\x1b]0;title\x07"), QStringLiteral("ab c d red")},
        {"only an object replacement", QStringLiteral("\uFFFC \uFFFC"), QStringLiteral("ab c d red")},
        {"an object replacement in a word", QStringLiteral("re\uFFFCd"), QStringLiteral("red")},
        {"marks on one letter", QStringLiteral("Z") + marks, QString()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        run(device, QJsonObject{{"type", "renameSession"}, {"sessionID", sessionID}, {"text", c.text}});
        if (!c.title.isNull()) {
            EXPECT_EQ(session->title(), c.title);
            continue;
        }
        // What is seen (one character) and what is kept are both bounded.
        EXPECT_TRUE(session->title().startsWith(u'Z'));
        // The letter and its 250,000 marks count as one visible character but take 500,001 bytes
        // in UTF-8, so a limit on visible characters alone would keep them all.
        EXPECT_LE(session->title().toUtf8().size(), 1024);
    }
}

TEST_F(CompanionCommands, QueuedPromptsFromADeviceAreBoundedPerSession)
{
    CompanionClient &device = paired();
    KeyInEnvironment key;
    app->setResolvedCodexPath(QStringLiteral("/nonexistent/codex"));
    session->setStatus(SessionStatus::running);
    // At a device's pace: its frames are budgeted over time (and the
    // broadcast passes meanwhile tell it of its queue).
    for (int i = 0; i < CompanionHost::maxQueuedPrompts + 3; ++i) {
        // Each round sends two frames, so the clock moves by two frame intervals. The division is
        // done first: at a rate of 30, for example, that is 33 * 2 = 66 ms.
        clock.advance(Clock::Duration(1000 / CompanionHost::framesPerSecond * 2));
        device.sendSealed({{"type", "sendPrompt"}, {"sessionID", sessionID}, {"text", QString::number(i)}});
        device.sendSealed({{"type", "ping"}});
        std::optional<QJsonObject> reply;
        // Frames about the changed queue may arrive before the pong and are skipped. The run()
        // helper would fail on them.
        while ((reply = device.nextSealed()) && reply->value("type").toString() != "pong") {
        }
        ASSERT_TRUE(reply) << i;
    }
    ASSERT_EQ(session->queue().size(), CompanionHost::maxQueuedPrompts);
    // The prompts are numbered from 0, so the last one kept is the limit minus 1: the three extra
    // ones were dropped and pushed out none of the earlier ones.
    EXPECT_EQ(session->queue().back().text, QString::number(CompanionHost::maxQueuedPrompts - 1));
}

TEST_F(CompanionCommands, AMessageOfManyKeysIsRefusedUnparsed)
{
    CompanionClient &device = paired();
    QByteArray many = R"({"type":"ping")";
    // The message comes to about 209 KB, far less than the padded ping that another test gets
    // accepted, so it is the number of keys that is refused and not the size.
    for (int i = 0; i < 20000; ++i)
        many += ",\"k" + QByteArray::number(i) + "\":0";
    many += '}';
    device.sendSealedText(many);
    EXPECT_TRUE(device.waitForClose());
    EXPECT_FALSE(CompanionHost::Inbound::decode(many));
    // Brackets, commas and colons inside a string do not count as structure, and an escaped quote
    // does not end the string.
    EXPECT_TRUE(CompanionHost::Inbound::decode(R"({"type":"ping","text":"{[,:]}\"{,"})"));
}

TEST_F(CompanionText, EveryFieldOfADeviceMessageIsValidUnicode)
{
    const auto in = CompanionHost::Inbound::decode(
        R"({"type":"r\ud800","device":"\udc00","deviceId":"i\ud800","sessionID":"s\udc00","text":"a\ud800b",)"
        R"("approvalKey":"k\ud800","decision":"\udfff","questionID":"q\udbff","optionID":"o\udc00",)"
        R"("clientNonce":"n\ud800"})");
    ASSERT_TRUE(in);
    const QString r = replacement;
    EXPECT_EQ(in->type, "r" + r);
    EXPECT_EQ(in->device, r);
    EXPECT_EQ(in->deviceId, "i" + r);
    EXPECT_EQ(in->sessionID, "s" + r);
    EXPECT_EQ(in->text, "a" + r + "b");
    EXPECT_EQ(in->approvalKey, "k" + r);
    EXPECT_EQ(in->decision, r);
    EXPECT_EQ(in->questionID, "q" + r);
    EXPECT_EQ(in->optionID, "o" + r);
    EXPECT_EQ(in->clientNonce, "n" + r);
}

TEST_F(CompanionText, ARenameAndAPromptReachTheSessionFileAndEveryDeviceAsValidText)
{
    CompanionClient &device = paired();
    CompanionClient &watcher = paired(QStringLiteral("Tablet"));
    KeyInEnvironment key;
    app->setResolvedCodexPath(QStringLiteral("/nonexistent/codex"));

    run(device, command("renameSession", R"("text":"a\ud800b")"));
    EXPECT_EQ(session->title(), "a" + replacement + "b");
    // The session is idle, so the prompt becomes its first entry at once and does not wait in the
    // queue.
    run(device, command("sendPrompt", R"("text":"c\udc00d")"));
    ASSERT_FALSE(session->entries().isEmpty());
    const QString prompt = "c" + replacement + "d";
    EXPECT_EQ(session->entries().front().as<UserEntry>()->text(), prompt);

    // The stored file reads with a strict reader.
    app->flushSaves();
    SessionStore::waitUntilIdle();
    QFile file(QDir(SessionStore::sessionsDir()).filePath(sessionID + ".json"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const auto stored = readStrictObject(file.readAll());
    ASSERT_TRUE(stored) << "the session file holds invalid text";
    EXPECT_EQ(stored->value("title").toString(), "a" + replacement + "b");

    // The other device's delta, the renaming device's next full state and
    // a newly connected device's first one all read strictly (the client
    // refuses any frame that does not).
    pass();
    std::optional<QJsonObject> delta;
    // The ping marks the end of what is waiting: everything read before its pong was sent by the
    // pass, and the last such frame is kept as the delta.
    watcher.sendSealed({{"type", "ping"}});
    while (auto m = watcher.nextSealed()) {
        if (m->value("type").toString() == "pong")
            break;
        delta = m;
    }
    ASSERT_TRUE(delta) << "no delta that reads";
    EXPECT_EQ(delta->value("meta").toObject().value("title").toString(), "a" + replacement + "b");

    clock.advance(CompanionHost::fullStatePeriod);
    device.sendSealed({{"type", "sync"}});
    std::optional<QJsonObject> full;
    // Deltas may still be waiting for this device, so frames are skipped until the full state
    // arrives or nothing more comes.
    while ((full = device.nextSealed()) && full->value("type").toString() != "sessions") {
    }
    ASSERT_TRUE(full) << "no full state that reads";
    const QJsonObject wire = full->value("sessions").toArray().at(0).toObject();
    EXPECT_EQ(wire.value("title").toString(), "a" + replacement + "b");
    EXPECT_EQ(wire.value("entries").toArray().at(0).toObject().value("text").toString(), prompt);
    paired(QStringLiteral("Late"));
}

class CompanionRevocation : public CompanionFixture {
protected:
    void SetUp() override { makeApp(true); }
};

TEST_F(CompanionRevocation, ARevokedOrLoweredDeviceCannotPairAgainWithTheCodeItSaw)
{
    // Paired before the cases so that its token can be tried after each change of the pairing
    // secret.
    paired(QStringLiteral("Keeps working"));
    const PairedDevice kept = host->devices().last();
    struct Case {
        const char *name;
        std::function<void(const QString &id)> act;
    };
    const Case cases[] = {
        {"revoked", [&](const QString &id) { host->revokeDevice(id); }},
        {"set to View", [&](const QString &id) { host->setCapability(id, DeviceCapability::viewOnly); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString seen = host->token();
        CompanionClient &device = paired(QStringLiteral("Phone"));
        const QString id = host->devices().last().id;
        c.act(id);
        // Taking rights away also replaces the pairing secret, in the host and in the keychain.
        // Otherwise the device could use the code it once saw to join again as a new device with
        // full rights.
        EXPECT_TRUE(host->token() != seen);
        EXPECT_TRUE(Keychain::readValue(QString::fromLatin1(Keychain::pairingSecretAccount)) == host->token());
        const auto before = host->devices();
        // Even with its former id the old code is refused, and the device list stays the same.
        EXPECT_FALSE(connect().authenticate(seen, id, QStringLiteral("Phone")));
        EXPECT_EQ(host->devices(), before) << "no new device";
        const auto again = connect().authenticate(kept.token);
        ASSERT_TRUE(again) << "a paired device keeps its token";
        EXPECT_EQ(again->value("capability").toString(), "full");
        device.socket().close();
    }
    // Raising a device back to Full keeps the code.
    const QString code = host->token();
    // The last device is the one just lowered to View, as the revoked one has left the list.
    // Giving rights back is no reason to change the code, so one already shown stays valid.
    host->setCapability(host->devices().last().id, DeviceCapability::full);
    EXPECT_TRUE(host->token() == code);
}
