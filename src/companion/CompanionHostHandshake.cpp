/*
 * Takes each message a device sends from the raw frame to its effect on a session. handle() routes
 * by the client's state: a hello is answered with a challenge, an auth is tried against the known
 * secrets, and once signed in a message is opened, checked against the device's capability and
 * dispatched. The handshake state lives in the client's pendingCiphers, which the hello fills and
 * the auth empties. Messages that come while a sign-in waits or the cipher is busy are held in
 * order, up to a limit. Handshake errors end in reject(), while a command that cannot be carried
 * out is mostly dropped without a reply.
 */
#include "companion/CompanionHost.h"

#include "core/BlockingWork.h"
#include "core/Uuid.h"
#include "protocol/Text.h"
#include "protocol/TextLimits.h"
#include "services/Diagnostics.h"
#include "services/git/GitService.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"

#include <QJsonObject>
#include <QWebSocket>

namespace quelvar {

using namespace protocol;

namespace {

// Whether a message's JSON has few enough keys and elements for any device
// message: counting its structure takes one pass, parsing a megabyte of
// small keys tens of milliseconds on the GUI thread.
bool hasCommandSizedStructure(const QByteArray &json)
{
    // Commas, colons and opening brackets outside strings are counted; a closing bracket adds
    // nothing. {"type":"ping"} counts 2 and {"type":"auth","v":1} counts 4. This is no syntax
    // check: malformed text can pass and is left to the parser.
    int structure = 0;
    bool inString = false;
    for (qsizetype i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (inString) {
            // The character after a backslash is skipped, so the escaped quote in "a\",b" does not
            // end the string and the comma stays uncounted. A backslash as the last byte moves i
            // past the end, which just ends the loop.
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == ',' || c == ':' || c == '{' || c == '[') {
            // A count equal to the maximum still passes; the scan stops at the first one above it.
            if (++structure > CompanionHost::maxMessageStructure)
                return false;
        }
    }
    return true;
}

} // namespace

// Only "type" is required here. Which other fields a message needs depends on its type, so
// handleHello(), handleAuth() and dispatch() check those themselves. The structure is counted
// again for opened bytes, because handle() saw them only as one sealed string.
std::optional<CompanionHost::Inbound> CompanionHost::Inbound::decode(const QByteArray &json)
{
    if (!hasCommandSizedStructure(json))
        return std::nullopt;
    const auto object = parseObject(json);
    if (!object)
        return std::nullopt;
    WireReader r(*object);
    Inbound in;
    in.type = r.required<QString>("type");
    in.v = r.optional<qint64>("v");
    in.device = r.optional<QString>("device");
    in.deviceId = r.optional<QString>("deviceId");
    in.sessionID = r.optional<QString>("sessionID");
    in.text = r.optional<QString>("text");
    in.approvalKey = r.optional<QString>("approvalKey");
    in.decision = r.optional<QString>("decision");
    in.questionID = r.optional<QString>("questionID");
    in.optionID = r.optional<QString>("optionID");
    in.clientNonce = r.optional<QString>("clientNonce");
    if (r.failed())
        return std::nullopt;
    return in;
}

void CompanionHost::handle(const QByteArray &message, QWebSocket *socket)
{
    Client *client = clientFor(socket);
    if (!client || client->closing)
        return;
    // This call can itself close the client, hence the second look at closing before the message
    // is used.
    messageDelivered(*client);
    if (client->closing)
        return;
    if (client->waitingTurn) {
        // Its sign-in waits its turn; what it sends meanwhile follows it.
        if (client->heldMessages.size() >= maxHeldMessages)
            closeConnection(*client, CloseMode::abort);
        else
            client->heldMessages.append(message);
        return;
    }
    // A sealed envelope has four keys; anything far larger in structure is
    // refused before it is parsed.
    if (!hasCommandSizedStructure(message)) {
        if (client->authed)
            closeConnection(*client);
        else
            reject(*client);
        return;
    }
    // An empty pendingCiphers means no challenge is outstanding, so the message must be a hello;
    // otherwise it must be the auth that answers the challenge.
    if (client->authed)
        handleCommand(message, *client);
    else if (client->pendingCiphers.empty())
        handleHello(message, *client);
    else
        handleAuth(message, *client);
}

void CompanionHost::handleHello(const QByteArray &message, Client &client)
{
    const auto in = Inbound::decode(message);
    // A missing version fails as well: an empty optional is unequal to protocolVersion.
    if (!in || in->type != QLatin1StringView("hello") || in->v != protocolVersion || !in->clientNonce
        || in->clientNonce->isEmpty() || in->clientNonce->size() > maxNonceLength) {
        reject(client);
        return;
    }
    const auto serverNonce = freshToken();
    if (!serverNonce) {
        reject(client);
        return;
    }

    // One cipher per secret the device could hold: every device token in
    // registry order, then the pairing secret unless a device holds it.
    QStringList candidates;
    // With device tokens A and B and a pairing secret equal to B, the candidates are A, B and not
    // A, B, B, so no secret is tried twice.
    bool pairingIsDeviceToken = false;
    for (const PairedDevice &device : std::as_const(m_devices)) {
        candidates.append(device.token);
        pairingIsDeviceToken = pairingIsDeviceToken || device.token == m_token;
    }
    if (!pairingIsDeviceToken)
        candidates.append(m_token);
    // The ciphers themselves are made when an auth comes: a hello that is
    // never followed by one costs no key schedule.
    client.pendingCiphers.clear();
    client.pendingCiphers.reserve(candidates.size());
    for (const QString &secret : std::as_const(candidates)) {
        if (secret.isEmpty())
            continue; // an empty secret never authenticates
        client.pendingCiphers.emplace_back(secret, nullptr);
    }
    // Both nonces are kept because handleAuth() builds its ciphers from them. The hello counts as
    // a step: from here on, unauthenticatedPlaces() dates this connection's place from now.
    client.clientNonce = *in->clientNonce;
    client.serverNonce = *serverNonce;
    client.steppedAt = Clock::current()->monotonic();
    // Without a candidate the handshake must end here: handle() would take the next message for
    // another hello.
    if (client.pendingCiphers.empty()) {
        reject(client);
        return;
    }
    const QJsonObject challenge{{"type", "challenge"}, {"v", qint64(protocolVersion)}, {"serverNonce", *serverNonce}};
    if (!sendFrame(compactJson(challenge), client))
        return;
    // The sealed auth follows within a round trip: a handshake holds its
    // place only that long.
    const Clock::Duration elapsed = Clock::current()->monotonic() - client.acceptedAt;
    // The shorter limit wins, and the time since the TCP connection counts. If the challenge limit
    // were 3 s and the whole limit 10 s, a hello after 2 s would leave 3 s, one after 8 s would
    // leave 2 s, and one after 11 s would leave 0.
    const Clock::Duration left = std::max(Clock::Duration{0}, std::min(challengeDeadline, authDeadline - elapsed));
    // The timer set in accept() is replaced, so that one deadline at a time runs for the client. A
    // value of 0 means none is pending.
    if (client.deadline)
        Clock::current()->cancel(client.deadline);
    QWebSocket *socket = client.connection;
    // The callback holds the socket and looks the client up again, since the client may have been
    // dropped or signed in by then. The spent timer's id is cleared before reject().
    client.deadline = Clock::current()->schedule(left, socket, [this, socket] {
        Client *c = clientFor(socket);
        if (c && !c->authed && !c->closing) {
            c->deadline = 0;
            reject(*c);
        }
    });
}

void CompanionHost::handleAuth(const QByteArray &message, Client &client)
{
    std::unique_ptr<TransportCipher> winner;
    QString secret;
    std::optional<Inbound> auth;
    // The envelope is read once; each candidate only checks the box.
    const auto envelope = TransportCipher::decodeEnvelope(message);
    // Candidates are tried in the order handleHello() stored them, and the first whose cipher
    // opens the envelope to a valid auth wins. An unreadable envelope leaves winner empty without
    // a single cipher being made.
    for (auto &[candidate, cipher] : client.pendingCiphers) {
        if (!envelope)
            break;
        if (!cipher)
            cipher = std::make_unique<TransportCipher>(candidate, client.clientNonce, client.serverNonce,
                                                       TransportRole::server);
        const TransportResult opened = cipher->open(*envelope);
        if (!opened.ok())
            continue;
        auto in = Inbound::decode(opened.bytes);
        if (!in || in->type != QLatin1StringView("auth"))
            continue;
        secret = candidate;
        winner = std::move(cipher);
        auth = std::move(in);
        break;
    }
    // The secret was copied and the cipher moved out beforehand, because this destroys the
    // entries. In the next check winner is tested first: auth is only set together with it.
    client.pendingCiphers.clear();
    if (!winner || (auth->deviceId && auth->deviceId->size() > maxDeviceIdLength)) {
        reject(client);
        return;
    }
    // A name is one line that shows something, bounded in bytes as well as
    // in what is seen; anything else leaves the device unnamed.
    QString name = text::trimWhiteSpace(text::boundedPrefix(text::withoutControls(auth->device.value_or(QString())),
                                                            maxDeviceNameLength, maxDeviceNameBytes));
    // Trimming came last, so a space left at the end by the length cut is gone too. A cleared name
    // does not stop the sign-in.
    if (!text::hasVisibleCharacter(name))
        name.clear();
    signIn(client, std::move(secret), std::move(winner), auth->deviceId, name);
}

void CompanionHost::handleCommand(const QByteArray &message, Client &client)
{
    if (client.sealing) {
        // The cipher is sealing a full state; the message is opened after.
        if (client.heldMessages.size() >= maxHeldMessages)
            closeConnection(client, CloseMode::abort);
        else
            client.heldMessages.append(message);
        return;
    }
    if (!client.cipher) {
        closeConnection(client);
        return;
    }
    // A message that does not open or decode ends the connection, whereas one the capability
    // forbids is dropped below and the connection stays.
    const TransportResult opened = client.cipher->open(message);
    if (!opened.ok()) {
        closeConnection(client);
        return;
    }
    const auto in = Inbound::decode(opened.bytes);
    if (!in) {
        closeConnection(client);
        return;
    }
    if (!capabilityAllows(client.capability, in->type))
        return;
    dispatch(*in, client);
}

void CompanionHost::dispatch(const Inbound &in, Client &client)
{
    // Ping and sync come first because they need neither the application nor a session.
    const QString &type = in.type;
    if (type == QLatin1StringView("ping")) {
        sendSealed(QByteArrayLiteral(R"({"type":"pong"})"), client);
        return;
    }
    if (type == QLatin1StringView("sync")) {
        requestFullState(client);
        return;
    }
    if (!m_app)
        return;
    AppModel &app = *m_app;

    std::shared_ptr<ChatSession> session;
    if (in.sessionID) {
        for (const auto &candidate : app.sessions()) {
            // Ids are compared as text, so the device must send exactly the form uuidText() gives.
            // An unknown id leaves session null and the command is ignored.
            if (uuidText(candidate->id()) == *in.sessionID) {
                session = candidate;
                break;
            }
        }
    }
    if (!session)
        return; // every remaining command names its session

    if (type == QLatin1StringView("sendPrompt")) {
        const auto key = app.apiKey();
        const auto path = app.resolvedCodexPath();
        if (!in.text || !key || !path)
            return;
        // A running session queues the prompt, otherwise it is sent at once. The key and path are
        // required in both cases, though only send() takes them. A queue that already holds
        // maxQueuedPrompts entries takes no more.
        if (session->status() == quelvar::SessionStatus::running) {
            if (session->queue().size() >= maxQueuedPrompts) {
                Diagnostics::record(QStringLiteral("companion: a device's prompt was not queued: session %1 already "
                                                   "holds %2 queued prompts")
                                        .arg(uuidText(session->id()))
                                        .arg(maxQueuedPrompts));
                return;
            }
            session->enqueue(*in.text, {});
        }
        else
            session->send(*in.text, {}, *key, *path);
    } else if (type == QLatin1StringView("stop")) {
        session->stop();
    } else if (type == QLatin1StringView("retry")) {
        const auto key = app.apiKey();
        const auto path = app.resolvedCodexPath();
        if (!key || !path)
            return;
        session->retry(*key, *path, ChatSession::ManualRetryMode::keepOutput);
    } else if (type == QLatin1StringView("respondApproval")) {
        if (!in.approvalKey)
            return;
        // Only the exact word "approve" accepts; a missing or unknown decision declines.
        const bool approve = in.decision == QStringLiteral("approve");
        session->respond(*in.approvalKey, approve ? ApprovalDecision::accept : ApprovalDecision::decline);
    } else if (type == QLatin1StringView("respondQuestion")) {
        if (!in.questionID || !in.optionID)
            return;
        session->respond(*in.questionID, *in.optionID);
    } else if (type == QLatin1StringView("newSession")) {
        // The named session serves only to supply the repository for the new one.
        app.createSession(session->repo(), app.isolateSessions(), true);
    } else if (type == QLatin1StringView("renameSession")) {
        if (!in.text || text::trimWhiteSpace(*in.text).isEmpty())
            return;
        session->rename(*in.text);
    } else if (type == QLatin1StringView("forkSession")) {
        app.branch(*session, session->entries(), QStringLiteral("fork"));
    } else if (type == QLatin1StringView("deleteSession")) {
        // The reference is moved, so dispatch() keeps none of its own while the delete waits for
        // its count. The task is not awaited here.
        deleteForDevice(std::move(session));
    }
}

QCoro::Task<> CompanionHost::deleteForDevice(std::shared_ptr<ChatSession> session)
{
    // Live work is thrown away only after the desktop's own question: a
    // device deletes a session only when the desktop would not ask. The
    // worktree's changes are counted now, off the GUI thread.
    int uncommitted = 0;
    const std::optional<QString> worktree = session->worktreePath();
    // A running session skips the count, since it is refused below anyway; one without a worktree
    // keeps a count of 0.
    if (session->status() != quelvar::SessionStatus::running && worktree && !worktree->isEmpty()) {
        // Only a weak reference is held across the wait, so the count does not keep alive a
        // session that is deleted meanwhile. The worker gets its own copy of the path and never
        // touches the session.
        const std::weak_ptr<ChatSession> weak = session;
        session.reset();
        auto count = [folder = *worktree] { return GitService::changedFileCount(folder); };
        const std::optional<int> counted = co_await BlockingWork::run(BlockingWork::utilityQueue(), this, count);
        if (!counted)
            co_return; // the host is gone
        session = weak.lock();
        // Being alive is not enough: something else may still hold a session the application has
        // already removed from its list.
        if (!session || !m_app || !m_app->sessions().contains(session))
            co_return; // deleted meanwhile
        uncommitted = *counted;
    }
    // The status is read again, because a turn may have started during the count.
    const bool running = session->status() == quelvar::SessionStatus::running;
    if (running || uncommitted > 0) {
        const QString why = running ? QStringLiteral("its turn is running")
                                    : QStringLiteral("its worktree holds %1 uncommitted change%2")
                                          .arg(uncommitted)
                                          .arg(uncommitted == 1 ? QString() : QStringLiteral("s"));
        Diagnostics::record(QStringLiteral("companion: a device's delete of session %1 was not carried out: %2; "
                                           "it can be deleted on the desktop")
                                .arg(uuidText(session->id()), why));
        co_return;
    }
    // Checked here too, because the path without a count has not tested m_app in this method.
    if (m_app)
        m_app->deleteSession(session);
}

} // namespace quelvar
