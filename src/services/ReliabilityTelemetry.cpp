/*
 * Turns reliability events into JSON kept in the user settings and posts them in batches. record()
 * checks the opt-in and builds the event on the caller's thread, then hands it to the shared
 * object's thread, where enqueue() appends it to the stored queue and starts flush(). The stored
 * queue is the working state: it is loaded afresh for each step, and events leave it after a 2xx
 * answer, so a failed send is tried again with a later flush. m_flushing keeps a second sending
 * loop from starting while one waits for the network.
 */
#include "services/ReliabilityTelemetry.h"

#include "core/FailureKind.h"
#include "core/UserDefaults.h"
#include "services/BrenvaldiumAPI.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QOperatingSystemVersion>
#include <QPointer>
#include <QRegularExpression>
#include <QSysInfo>
#include <QThreadStorage>

#include <QCoroNetworkReply>

namespace quelvar {

QString applicationVersion()
{
    const QString v = QCoreApplication::applicationVersion();
    return v.isEmpty() ? QStringLiteral("dev") : v;
}

std::int64_t operatingSystemMajorVersion()
{
    const auto os = QOperatingSystemVersion::current();
    if (os.majorVersion() > 0)
        return os.majorVersion();
    // Linux distributions: the leading number of the product version
    // ("12" for Debian 12), else of the kernel version.
    static const QRegularExpression leading(QStringLiteral("^(\\d+)"));
    // The order matters: the kernel version counts only when the product version does not begin
    // with a digit. "22.04" gives 22; "unknown" does not match, and a kernel "6.8.0" then gives 6.
    // If neither matches, the result is 0.
    for (const QString &text : {QSysInfo::productVersion(), QSysInfo::kernelVersion()}) {
        const auto m = leading.match(text);
        if (m.hasMatch())
            return m.captured(1).toLongLong();
    }
    return 0;
}

// ---- Event -----------------------------------------------------------------

void ReliabilityTelemetry::Event::toJson(JsonWriter &w) const
{
    w.write(QStringLiteral("name"), name);
    w.write(QStringLiteral("occurredAt"), occurredAt);
    w.write(QStringLiteral("appVersion"), appVersion);
    w.write(QStringLiteral("osMajorVersion"), osMajorVersion);
    w.write(QStringLiteral("durationBucket"), durationBucket);
    w.write(QStringLiteral("outcome"), outcome);
    w.write(QStringLiteral("countBucket"), countBucket);
}

// Reads back what toJson() stored, possibly in an earlier run, so the keys and the required fields
// of the two must stay in step.
ReliabilityTelemetry::Event ReliabilityTelemetry::Event::fromJson(JsonReader &r)
{
    Event e;
    e.name = r.required<EventName>(QStringLiteral("name"));
    e.occurredAt = r.required<Timestamp>(QStringLiteral("occurredAt"));
    e.appVersion = r.required<QString>(QStringLiteral("appVersion"));
    e.osMajorVersion = r.required<std::int64_t>(QStringLiteral("osMajorVersion"));
    e.durationBucket = r.optional<QString>(QStringLiteral("durationBucket"));
    e.outcome = r.optional<QString>(QStringLiteral("outcome"));
    e.countBucket = r.optional<QString>(QStringLiteral("countBucket"));
    return e;
}

// Each upper bound is exclusive and the tests must stay in rising order. 250 gives "250_499ms",
// 2499 still gives "1_2s" and 2500 gives "2_5s"; a negative duration falls into the first bucket.
QString ReliabilityTelemetry::durationLabel(std::int64_t ms)
{
    if (ms < 100)
        return QStringLiteral("under_100ms");
    if (ms < 250)
        return QStringLiteral("100_249ms");
    if (ms < 500)
        return QStringLiteral("250_499ms");
    if (ms < 1000)
        return QStringLiteral("500_999ms");
    if (ms < 2500)
        return QStringLiteral("1_2s");
    if (ms < 5000)
        return QStringLiteral("2_5s");
    if (ms < 10000)
        return QStringLiteral("5_10s");
    return QStringLiteral("over_10s");
}

QString ReliabilityTelemetry::countLabel(std::int64_t count)
{
    if (count <= 0)
        return QStringLiteral("0");
    if (count == 1)
        return QStringLiteral("1");
    if (count <= 3)
        return QStringLiteral("2_3");
    return QStringLiteral("4_plus");
}

QString ReliabilityTelemetry::Event::sanitizeOutcome(const QString &outcome)
{
    // make() passes its outcome through here, so free text, such as an error message, is stored as
    // "other".
    if (fromRawValue<FailureKind>(outcome) || outcome == QLatin1String("success") ||
        outcome == QLatin1String("manual") || outcome == QLatin1String("automatic"))
        return outcome;
    return QStringLiteral("other");
}

ReliabilityTelemetry::Event ReliabilityTelemetry::Event::make(EventName name, std::optional<std::int64_t> ms,
                                                              std::optional<QString> outcome,
                                                              std::optional<std::int64_t> count,
                                                              std::optional<Timestamp> now,
                                                              std::optional<QString> appVersion,
                                                              std::optional<std::int64_t> osMajorVersion)
{
    Event e;
    e.name = name;
    e.occurredAt = now ? *now : Timestamp::now();
    e.appVersion = appVersion ? *appVersion : applicationVersion();
    e.osMajorVersion = osMajorVersion ? *osMajorVersion : operatingSystemMajorVersion();
    // A value that was not given leaves its label unset, which differs from zero: a count of 0
    // becomes "0", no count stays empty.
    if (ms)
        e.durationBucket = durationLabel(*ms);
    if (outcome)
        e.outcome = sanitizeOutcome(*outcome);
    if (count)
        e.countBucket = countLabel(*count);
    return e;
}

// ---- the queue and its sender ----------------------------------------------

ReliabilityTelemetry::ReliabilityTelemetry(DefaultsFactory defaults, QUrl endpoint, Transport transport,
                                           QObject *parent)
    : QObject(parent), m_defaults(std::move(defaults)), m_endpoint(std::move(endpoint)),
      m_transport(std::move(transport))
{
}

QUrl ReliabilityTelemetry::defaultEndpoint()
{
    QUrl url = BrenvaldiumAPI::host();
    QString path = url.path();
    // Keeps a base path without doubling the slash: "/base/" becomes
    // "/base/v1/reliability/events", and "/" becomes "/v1/reliability/events".
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/v1/reliability/events"));
    return url;
}

ReliabilityTelemetry::Transport ReliabilityTelemetry::networkTransport()
{
    // The lambda captures nothing, so the coroutine can resume even if the std::function that
    // started it is gone. A capture would live in that closure, not in the coroutine frame.
    return [](QNetworkRequest request, QByteArray body) -> QCoro::Task<std::optional<TransportResponse>> {
        // A network access manager may be used only on the thread it belongs to, hence one for
        // each thread, deleted by the thread storage when the thread ends.
        static QThreadStorage<QNetworkAccessManager *> managers;
        if (!managers.hasLocalData())
            managers.setLocalData(new QNetworkAccessManager());
        // A redirect is not followed: its 3xx status comes back as it is, and sendBatches() counts
        // it as a failed send.
        request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
        QNetworkReply *reply = managers.localData()->post(request, body);
        co_await qCoro(reply).waitForFinished();
        // The deletion waits for the event loop and nothing below suspends, so the status and the
        // body can still be read.
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        if (!status.isValid())
            co_return std::nullopt;
        co_return TransportResponse{status.toInt(), reply->readAll()};
    };
}

ReliabilityTelemetry *ReliabilityTelemetry::shared()
{
    static QPointer<ReliabilityTelemetry> instance;
    if (!instance) {
        instance = new ReliabilityTelemetry([] { return openUserDefaults(); }, defaultEndpoint(), networkTransport());
        if (QCoreApplication::instance()) {
            // The move must come before setParent(): an object with a parent cannot change
            // threads, and parent and child must share one.
            instance->moveToThread(QCoreApplication::instance()->thread());
            instance->setParent(QCoreApplication::instance());
        }
    }
    return instance;
}

void ReliabilityTelemetry::record(EventName name, std::optional<std::int64_t> ms, std::optional<QString> outcome,
                                  std::optional<std::int64_t> count)
{
    if (!openUserDefaults()->value(QLatin1String(enabledKey), false).toBool())
        return;
    // Built here and not in the queued call, so occurredAt is the time of the call, not the time
    // the event loop gets to it.
    Event event = Event::make(name, ms, std::move(outcome), count);
    ReliabilityTelemetry *telemetry = shared();
    QMetaObject::invokeMethod(
        telemetry, [telemetry, event] { telemetry->enqueue(event); }, Qt::QueuedConnection);
}

void ReliabilityTelemetry::setEnabled(bool enabled)
{
    auto defaults = openUserDefaults();
    defaults->setValue(QLatin1String(enabledKey), enabled);
    // The flag is stored before the queue is removed. A sender that is waiting for an answer finds
    // the flag off when it resumes and stops.
    if (!enabled) {
        defaults->remove(QLatin1String(queueKey));
        return;
    }
    ReliabilityTelemetry *telemetry = shared();
    QMetaObject::invokeMethod(
        telemetry, [telemetry] { telemetry->flush(); }, Qt::QueuedConnection);
}

bool ReliabilityTelemetry::enabled() const
{
    return m_defaults()->value(QLatin1String(enabledKey), false).toBool();
}

std::vector<ReliabilityTelemetry::Event> ReliabilityTelemetry::loadQueue() const
{
    const QByteArray data = m_defaults()->value(QLatin1String(queueKey)).toByteArray();
    if (data.isEmpty())
        return {};
    // Data that does not decode counts as an empty queue, and the next save replaces it.
    return decodeJsonBytes<std::vector<Event>>(data).value_or(std::vector<Event>{});
}

void ReliabilityTelemetry::saveQueue(const std::vector<Event> &queue) const
{
    auto defaults = m_defaults();
    if (queue.empty()) {
        defaults->remove(QLatin1String(queueKey));
        return;
    }
    if (auto data = encodeJsonBytes(queue))
        defaults->setValue(QLatin1String(queueKey), *data);
}

QCoro::Task<> ReliabilityTelemetry::enqueue(Event event)
{
    if (!enabled())
        co_return;
    auto queue = loadQueue();
    queue.push_back(std::move(event));
    // With 101 events this drops the first, which is the oldest.
    if (queue.size() > static_cast<size_t>(queueLimit))
        queue.erase(queue.begin(), queue.end() - queueLimit);
    saveQueue(queue);
    // If a send is already running this returns at once; after a successful send, that loop loads
    // the queue again and finds the new event.
    co_await flush();
}

QCoro::Task<> ReliabilityTelemetry::flush()
{
    if (m_flushing || !enabled())
        co_return;
    m_flushing = true;
    // The object may be destroyed while the coroutine waits, so members may be touched afterwards
    // only if this pointer still holds.
    QPointer<ReliabilityTelemetry> self = this;
    co_await sendBatches();
    if (self)
        m_flushing = false;
}

QCoro::Task<> ReliabilityTelemetry::sendBatches()
{
    QPointer<ReliabilityTelemetry> self = this;
    for (;;) {
        if (!enabled())
            co_return;
        const auto batch = loadQueue();
        if (batch.empty())
            co_return;

        QNetworkRequest request(m_endpoint);
        // In milliseconds. Without a limit, a stalled connection would keep m_flushing set and
        // block later flushes.
        request.setTransferTimeout(60000);
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Quelvar/") + batch.front().appVersion);
        QJsonObject body;
        body.insert(QStringLiteral("events"), encodeJson(batch));
        auto bytes = encodeJsonBytes(QJsonValue(body));
        if (!bytes)
            co_return;

        const auto response = co_await m_transport(request, *bytes);
        // Must come before enabled() and the other member uses below.
        if (!self)
            co_return;
        if (!response || !response->status || *response->status < 200 || *response->status > 299)
            co_return;
        if (!enabled())
            co_return;
        auto queue = loadQueue();
        // Events queued during the wait stand behind the batch, so the batch is removed only if it
        // is still the front of the queue. With 3 sent and 5 stored now, the first 3 go and the
        // next round sends the other 2. If trimming or an opt-out changed the front meanwhile,
        // nothing is removed.
        if (queue.size() < batch.size() || !std::equal(batch.begin(), batch.end(), queue.begin()))
            co_return;
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(batch.size()));
        saveQueue(queue);
    }
}

} // namespace quelvar
