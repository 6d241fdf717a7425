#include "companion/CompanionHost.h"

#include "core/BlockingWork.h"
#include "core/TimelineEntry.h"
#include "core/Uuid.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "state/SubagentRun.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHashFunctions>
#include <QTimer>
#include <QSet>
#include <QWebSocket>

#include <algorithm>
#include <coroutine>
#include <limits>

namespace quelvar {

using namespace protocol;

namespace {

WireEntry wireEntry(const EntrySnapshot &e)
{
    return WireEntry{e.kind,        e.id,          e.text,         e.command,    e.output,
                     e.exitCode,    e.status,      e.diff,         e.systemImage, e.message,
                     e.title,       e.detail,      e.reason,       e.approvalKind, e.resolution,
                     e.agentName,   e.agentTask,   e.agentStatus,  e.agentResult};
}

protocol::SessionStatus wireStatus(quelvar::SessionStatus status)
{
    switch (status) {
    case quelvar::SessionStatus::idle:
        return protocol::SessionStatus::idle;
    case quelvar::SessionStatus::running:
        return protocol::SessionStatus::running;
    case quelvar::SessionStatus::failed:
        return protocol::SessionStatus::failed;
    }
    return protocol::SessionStatus::idle;
}

// A running hash fed one value after another, from the process's random
// seed: fingerprints are compared within one run only.
class Hasher {
public:
    template <typename T>
    void add(const T &value)
    {
        m_hash = qHashMulti(m_hash, value);
    }
    template <typename T>
    void addOptional(const std::optional<T> &value)
    {
        add(value.has_value());
        if (value)
            add(*value);
    }
    // Lengths stand in for long texts, so a pass does not read them.
    void addLength(const std::optional<QString> &text) { add(text ? qint64(text->size()) : qint64(-1)); }
    qint64 value() const { return static_cast<qint64>(m_hash); }

private:
    size_t m_hash = QHashSeed::globalSeed();
};

QString resolutionName(ApprovalEntry::Resolution resolution)
{
    switch (resolution) {
    case ApprovalEntry::Resolution::pending:
        return QStringLiteral("pending");
    case ApprovalEntry::Resolution::approved:
        return QStringLiteral("approved");
    case ApprovalEntry::Resolution::approvedForSession:
        return QStringLiteral("approvedForSession");
    case ApprovalEntry::Resolution::denied:
        return QStringLiteral("denied");
    }
    return {};
}

} // namespace

protocol::WireSession CompanionHost::wireSession(const ChatSession &session)
{
    WireSession wire;
    wire.id = uuidText(session.id());
    wire.title = session.title();
    wire.repoName = session.repo().name;
    wire.modelID = session.modelID();
    wire.status = wireStatus(session.status());
    wire.lastError = session.lastError();
    wire.createdAt = WireTime{session.createdAt().unixSeconds()};
    if (const auto since = session.runningSince())
        wire.runningSince = WireTime{since->unixSeconds()};
    if (const auto &usage = session.usage())
        wire.usageTotal = AppModel::countedTotal(*usage);
    wire.queueCount = session.queue().size();
    QList<WireQuestion> questions;
    for (const AgentQuestion &q : session.pendingQuestions()) {
        WireQuestion wq{q.id, q.prompt, {}, q.isMultiSelect};
        for (const auto &option : q.options)
            wq.options.append(WireQuestionOption{option.id, option.label, option.description});
        questions.append(std::move(wq));
    }
    wire.questions = std::move(questions);
    const auto &entries = session.entries();
    wire.entries.reserve(entries.size());
    for (const TimelineEntry &entry : entries)
        wire.entries.append(wireEntry(ChatSession::entrySnapshot(entry)));
    return wire;
}

qint64 CompanionHost::fingerprint(const ChatSession &session)
{
    Hasher h;
    const auto &entries = session.entries();
    h.add(qint64(entries.size()));
    h.add(session.title());
    h.add(session.status() == quelvar::SessionStatus::running);
    h.add(session.status() == quelvar::SessionStatus::failed);
    h.addOptional(session.lastError());
    h.add(qint64(session.queue().size()));
    for (const AgentQuestion &q : session.pendingQuestions()) {
        h.add(q.id);
        h.add(q.prompt);
        h.add(qint64(q.options.size()));
    }
    const auto &usage = session.usage();
    h.add(usage ? AppModel::countedTotal(*usage).value_or(-1) : qint64(-1));
    for (const TimelineEntry &entry : entries) {
        switch (entry.kind()) {
        case TimelineEntry::Kind::assistant:
        case TimelineEntry::Kind::reasoning: {
            const auto *text = static_cast<const StreamingTextEntry *>(entry.object());
            h.add(qint64(text->text().size()));
            h.add(text->isStreaming());
            break;
        }
        case TimelineEntry::Kind::command: {
            const auto *command = entry.as<CommandEntry>();
            h.add(qint64(command->output().size()));
            h.add(qint64(command->exitCode().value_or(std::numeric_limits<qint64>::min())));
            h.add(command->status());
            break;
        }
        case TimelineEntry::Kind::approval:
            h.add(resolutionName(entry.as<ApprovalEntry>()->resolution()));
            break;
        case TimelineEntry::Kind::subagent: {
            const auto &run = entry.as<SubagentEntry>()->run();
            h.add(qint64(run ? run->result().size() : -1));
            h.add(run ? quelvar::rawValue(run->status()) : QString());
            break;
        }
        default:
            break;
        }
    }
    return h.value();
}

qint64 CompanionHost::fingerprint(const protocol::WireEntry &entry)
{
    Hasher h;
    h.add(entry.kind);
    h.addLength(entry.text);
    h.addLength(entry.command);
    h.addLength(entry.output);
    h.addLength(entry.diff);
    h.addLength(entry.message);
    h.addLength(entry.agentResult);
    h.addOptional(entry.status);
    h.addOptional(entry.exitCode);
    h.addOptional(entry.resolution);
    h.addOptional(entry.title);
    h.addOptional(entry.agentStatus);
    return h.value();
}

void CompanionHost::sendSessions(const QList<WireSession> &sessions, const QStringList &removed,
                                 const std::vector<Client *> &clients)
{
    const auto bytes = encodeWire(SessionsFrame(sessions, removed));
    if (!bytes)
        return;
    for (Client *client : clients)
        sendSealed(*bytes, *client, FrameKind::session);
}

void CompanionHost::requestFullState(Client &client)
{
    if (client.fullStateDue || client.fullStateWanted)
        return; // one is on its way
    // At most one a period for the connection, and for its device.
    const Clock::Duration now = Clock::current()->monotonic();
    Clock::Duration due = now;
    if (client.lastFullStateAt)
        due = std::max(due, *client.lastFullStateAt + fullStatePeriod);
    if (client.deviceId) {
        const auto device = m_deviceFullStates.constFind(*client.deviceId);
        if (device != m_deviceFullStates.constEnd())
            due = std::max(due, *device + fullStatePeriod);
    }
    if (due <= now) {
        sendFullState(client);
        return;
    }
    const quint64 serial = client.serial;
    client.fullStateDue = Clock::current()->schedule(due - now, client.connection, [this, serial] {
        if (Client *later = clientWithSerial(serial)) {
            later->fullStateDue = 0;
            requestFullState(*later);
        }
    });
}

QList<CompanionHost::SessionStamp> CompanionHost::sessionStamps() const
{
    QList<SessionStamp> stamps;
    if (!m_app)
        return stamps;
    stamps.reserve(m_app->sessions().size());
    for (const auto &session : m_app->sessions())
        stamps.append({session->id(), session.get(), session->changeCount()});
    return stamps;
}

void CompanionHost::sendFullState(Client &client)
{
    if (!m_app || client.closing)
        return;
    if (client.sealing) {
        client.fullStateWanted = true;
        return;
    }
    if (client.fullStateDue) {
        Clock::current()->cancel(client.fullStateDue);
        client.fullStateDue = 0;
    }
    if (!client.cipher) {
        closeConnection(client);
        return;
    }
    // Counted before it is made: a connection whose last full state has not
    // all gone to the system gets none until it has (the new one would
    // cover it anyway), and one that
    // would put all connections over their bound waits for room, unless
    // nothing else is held.
    const qint64 expected = m_lastEncodedSize > 0 ? sealedSize(m_lastEncodedSize) : 0;
    if (fullStateUnsent(client) || (!makeRoom(expected, &client) && heldInAll() > 0)) {
        client.fullStateWaiting = true;
        return;
    }
    client.fullStateWaiting = false;
    const Clock::Duration now = Clock::current()->monotonic();
    client.lastFullStateAt = now;
    if (client.deviceId)
        m_deviceFullStates.insert(*client.deviceId, now);
    // The sessions are taken from now on: what was dropped for the
    // connection is in them, and what changes after reaches it as deltas
    // again.
    client.staleUntilFullState = false;
    // From now on what is sent to the connection, and what it sends, waits
    // for the full state.
    client.sealing = true;
    client.reservedBytes = expected;
    // While nothing a device sees has changed, the last encoding serves,
    // or the one under way: only the sealing is new. Sessions that do not
    // count their changes yet start to as they are mapped (the first count
    // walks all entries): the stamps are taken then.
    const bool counting = std::all_of(m_app->sessions().cbegin(), m_app->sessions().cend(),
                                      [](const auto &session) { return session->countsChanges(); });
    QList<SessionStamp> stamps = counting ? sessionStamps() : QList<SessionStamp>();
    if (counting && m_fullState && m_fullState->stamps == stamps) {
        sealFullState(client, m_fullState->encoded);
        return;
    }
    // One under way serves when nothing changed since it began: what
    // changes from now on reaches the connection after it.
    // While the first one seeds the deltas' base no delta goes out, so any
    // connection may join it.
    if (m_encoding && (m_encoding->seeding || (counting && m_encoding->stamps == stamps))) {
        m_encoding->waiting.push_back(client.serial);
        return;
    }
    encodeFullState(std::move(stamps), client.serial);
}

qint64 CompanionHost::sealedSize(qint64 encoded)
{
    // The box's base64 and the envelope around it.
    return (encoded + 64) / 3 * 4 + 256;
}

namespace {

// Resumes the coroutine after `ms` of real time, the event loop turning
// meanwhile.
struct Pause {
    int ms = 0;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        QTimer::singleShot(ms, Qt::PreciseTimer, QCoreApplication::instance(), [handle] { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

} // namespace

QCoro::Task<> CompanionHost::encodeFullState(QList<SessionStamp> stamps, quint64 firstSerial)
{
    // Without stamps (sessions that did not count their changes) nobody
    // joins: they are taken as the sessions are mapped.
    const bool stamped = !stamps.isEmpty() || m_app->sessions().isEmpty();
    auto encoding = std::make_shared<FullStateEncoding>(
        FullStateEncoding{stamped ? stamps : QList<SessionStamp>{{QUuid(), nullptr, 0}}, {firstSerial}});
    m_encoding = encoding;
    // The sessions are mapped on the GUI thread at the pace of bulk work,
    // so the rest of the GUI keeps most of the thread.
    // Each is taken as it is when its turn comes; what changes after
    // reaches the connections waiting for this full state as deltas after
    // it, and the first full state seeds the deltas' base as it goes (no
    // pass runs meanwhile).
    const bool seed = m_lastMeta.isEmpty() && !m_seeding;
    encoding->seeding = seed;
    if (seed)
        m_seeding = true;
    std::vector<std::weak_ptr<ChatSession>> order;
    order.reserve(size_t(m_app->sessions().size()));
    for (const auto &session : m_app->sessions())
        order.push_back(session);
    QPointer<CompanionHost> alive = this;
    QList<WireSession> sessions;
    sessions.reserve(qsizetype(order.size()));
    const std::shared_ptr<WorkPace> pace = m_bulkPace;
    for (auto next = order.cbegin(); next != order.cend();) {
        if (const std::chrono::milliseconds wait = pace->wait(); wait.count() > 0) {
            co_await Pause{int(wait.count())};
            if (!alive)
                co_return; // the host is gone
        }
        // One step: sessions for up to the longest step.
        QElapsedTimer took;
        took.start();
        do {
            const std::shared_ptr<ChatSession> session = (next++)->lock();
            if (!session || !m_app || !m_app->sessions().contains(session))
                continue; // deleted meanwhile: its removal follows
            if (!stamped)
                stamps.append({session->id(), session.get(), session->changeCount()});
            WireSession wire = wireSession(*session);
            if (seed)
                seedSession(*session, wire);
            sessions.append(std::move(wire));
        } while (next != order.cend() && took.nsecsElapsed() < std::chrono::nanoseconds(WorkPace::longestStep).count());
        pace->worked(std::chrono::nanoseconds(took.nsecsElapsed()));
    }
    if (seed) {
        m_seeding = false;
        encoding->seeding = false;
    }
    // Kept for later full states only when no session changed meanwhile.
    if (sessionStamps() != stamps)
        stamps.clear();
    // The mapped sessions go with the job and end there: freeing them is
    // work of its own, off the GUI thread too.
    auto job = [sessions = std::move(sessions)]() mutable {
        const QList<WireSession> mapped = std::exchange(sessions, {});
        return encodeWire(SessionsFrame(mapped, {}));
    };
    std::optional<std::optional<QByteArray>> done =
        co_await BlockingWork::run(BlockingWork::utilityQueue(), this, std::move(job));
    if (!done)
        co_return; // the host is gone
    if (m_encoding == encoding)
        m_encoding.reset();
    // Kept for the next full state while the sessions stay as they were
    // when their values were taken.
    if (*done) {
        if (!stamps.isEmpty())
            m_fullState = FullStateCache{std::move(stamps), **done};
        m_lastEncodedSize = (*done)->size();
    }
    bool anyone = false;
    for (const quint64 serial : encoding->waiting) {
        Client *client = clientWithSerial(serial);
        if (!client || client->closing)
            continue;
        anyone = true;
        if (*done) {
            // Its size is known now: a connection that joined before it was
            // waits for room, as any full state does, when all connections
            // together would go over their bound.
            const qint64 expected = sealedSize((*done)->size());
            client->reservedBytes = 0;
            if (!makeRoom(expected, client) && heldInAll() > 0) {
                client->sealing = false;
                dropHeld(*client);
                client->fullStateWaiting = true;
                releaseHeld(*client);
                continue;
            }
            client->reservedBytes = expected;
            sealFullState(*client, **done);
            continue;
        }
        client->sealing = false;
        client->reservedBytes = 0;
        releaseHeld(*client);
    }
    if (!anyone)
        giveMemoryBack();
}

QCoro::Task<> CompanionHost::sealFullState(Client &client, QByteArray encoded)
{
    if (!client.cipher) {
        // Nothing can be sealed for it.
        closeConnection(client);
        co_return;
    }
    // The cipher goes with the job and comes back with the sealed frame;
    // until then the client holds what it sends and receives.
    struct Sealed {
        std::unique_ptr<TransportCipher> cipher;
        TransportResult frame;
    };
    auto job = [cipher = std::move(client.cipher), encoded = std::move(encoded)]() mutable {
        Sealed sealed;
        sealed.frame = cipher->seal(encoded);
        sealed.cipher = std::move(cipher);
        return sealed;
    };
    client.sealing = true;
    const quint64 serial = client.serial;
    std::optional<Sealed> done = co_await BlockingWork::run(BlockingWork::utilityQueue(), this, std::move(job));
    if (!done)
        co_return; // the host is gone
    Client *back = clientWithSerial(serial);
    if (!back) {
        // The connection is gone: so is what was sealed for it.
        giveMemoryBack();
        co_return;
    }
    back->cipher = std::move(done->cipher);
    back->sealing = false;
    back->reservedBytes = 0;
    if (!done->frame.ok())
        closeConnection(*back);
    else if (sendFrame(std::exchange(done->frame.bytes, {}), *back) && back->transport)
        back->fullStateEnd = back->transport->handed();
    releaseHeld(*back);
}

void CompanionHost::releaseHeld(Client &client)
{
    const QList<QByteArray> frames = std::exchange(client.heldFrames, {});
    client.heldBytes = 0;
    for (const QByteArray &frame : frames)
        sendSealed(frame, client, FrameKind::session);
    if (std::exchange(client.fullStateWanted, false))
        sendFullState(client);
    else if (client.staleUntilFullState)
        requestFullState(client); // the frames dropped meanwhile: in the next one

    // A message may ask for another full state: the rest wait for it.
    while (!client.sealing && !client.closing && !client.heldMessages.isEmpty())
        handleCommand(client.heldMessages.takeFirst(), client);
}

void CompanionHost::seedSession(ChatSession &session, const WireSession &wire)
{
    const QUuid id = session.id();
    m_lastCount.insert(id, {&session, session.changeCount()});
    m_lastSessionFP.insert(id, fingerprint(session));
    if (const auto meta = encodeWire(wire.meta()))
        m_lastMeta.insert(id, *meta);
    else
        m_lastMeta.remove(id);
    QHash<QString, qint64> entries;
    for (const WireEntry &entry : wire.entries)
        entries.insert(entry.id, fingerprint(entry));
    m_lastEntryFPs.insert(id, std::move(entries));
}

std::vector<CompanionHost::Client *> CompanionHost::authenticatedClients() const
{
    std::vector<Client *> clients;
    for (const auto &client : m_connections)
        if (client->authed && !client->closing)
            clients.push_back(client.get());
    return clients;
}

void CompanionHost::startBroadcasting()
{
    stopBroadcasting();
    m_broadcastTimer = new ClockTimer(this);
    connect(m_broadcastTimer, &ClockTimer::timeout, this, [this] {
        broadcastChanges();
        if (m_broadcastTimer)
            m_broadcastTimer->start(broadcastPeriod);
    });
    m_broadcastTimer->start(broadcastPeriod);
}

void CompanionHost::stopBroadcasting()
{
    if (!m_broadcastTimer)
        return;
    m_broadcastTimer->stop();
    m_broadcastTimer->deleteLater();
    m_broadcastTimer = nullptr;
}

void CompanionHost::broadcastChanges()
{
    const std::vector<Client *> clients = authenticatedClients();
    if (!m_app || clients.empty() || m_seeding)
        return;
    // Clients that a send closes stay in the list but are skipped by
    // sendFrame; nothing here removes connections.
    QSet<QUuid> seen;
    for (const auto &session : m_app->sessions()) {
        const QUuid id = session->id();
        seen.insert(id);
        // Nothing the fingerprint reads has changed: not even that is made.
        const SessionCount count{session.get(), session->changeCount()};
        if (m_lastCount.value(id) == count && m_lastMeta.contains(id))
            continue;
        m_lastCount.insert(id, count);
        const qint64 sessionFP = fingerprint(*session);
        const auto known = m_lastSessionFP.constFind(id);
        if (known != m_lastSessionFP.constEnd() && *known == sessionFP && m_lastMeta.contains(id))
            continue;
        m_lastSessionFP.insert(id, sessionFP);

        const WireSession wire = wireSession(*session);
        const QHash<QString, qint64> previous = m_lastEntryFPs.value(id);
        QHash<QString, qint64> current;
        current.reserve(wire.entries.size());
        QList<WireEntry> upserts;
        for (const WireEntry &entry : wire.entries) {
            const qint64 fp = fingerprint(entry);
            current.insert(entry.id, fp);
            const auto before = previous.constFind(entry.id);
            if (before == previous.constEnd() || *before != fp)
                upserts.append(entry);
        }
        QStringList removals;
        for (auto it = previous.cbegin(); it != previous.cend(); ++it)
            if (!current.contains(it.key()))
                removals.append(it.key());
        const SessionMeta meta = wire.meta();
        const QByteArray metaBytes = encodeWire(meta).value_or(QByteArray());
        const auto lastMeta = m_lastMeta.constFind(id);
        if (lastMeta != m_lastMeta.constEnd() && *lastMeta == metaBytes && upserts.isEmpty() && removals.isEmpty())
            continue; // nothing changed on the wire (a streaming flag turning off)

        m_lastMeta.insert(id, metaBytes);
        m_lastEntryFPs.insert(id, std::move(current));
        const qint64 rev = m_sessionRev.value(id, 0) + 1;
        m_sessionRev.insert(id, rev);
        const auto bytes = encodeWire(SessionDelta(wire.id, rev, meta, upserts, removals));
        if (!bytes)
            continue; // the revision is used up
        for (Client *client : clients)
            sendSealed(*bytes, *client, FrameKind::session);
    }

    QList<QUuid> vanished;
    for (auto it = m_lastMeta.cbegin(); it != m_lastMeta.cend(); ++it)
        if (!seen.contains(it.key()))
            vanished.append(it.key());
    if (vanished.isEmpty())
        return;
    QStringList removed;
    for (const QUuid &id : std::as_const(vanished)) {
        m_lastMeta.remove(id);
        m_lastEntryFPs.remove(id);
        m_lastSessionFP.remove(id);
        m_lastCount.remove(id);
        m_sessionRev.remove(id);
        removed.append(uuidText(id));
    }
    sendSessions({}, removed, clients);
}

} // namespace quelvar
