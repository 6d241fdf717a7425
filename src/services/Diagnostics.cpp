/*
 * Keeps two kinds of records. Messages are redacted, logged and held in a bounded in-memory list
 * behind one lock. Metric samples gather in a pending list and are merged later into a JSON value
 * in the user settings, by a delayed job, by loadMetrics() or at exit. The file lock covers each
 * read and rewrite of the settings and is taken before the pending list's lock, an order new code
 * has to keep.
 */
#include "services/Diagnostics.h"

#include "core/Clock.h"
#include "core/UserDefaults.h"
#include "services/BrenvaldiumAPI.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QThread>
#include <QCoreApplication>

#include <deque>
#include <mutex>

namespace quelvar {

// Info is the default threshold, so the qCInfo() line in record() is shown without extra logging
// rules.
Q_LOGGING_CATEGORY(lcRuntime, "app.quelvar.desktop.runtime", QtInfoMsg)

namespace {

struct State {
    std::mutex lock;
    std::deque<QString> entries;
};

State &state()
{
    // Never destroyed: a thread still finishing at exit may record.
    static State &s = *new State;
    return s;
}

const QRegularExpression &keyPattern()
{
    static const QRegularExpression &re =
        *new QRegularExpression(QRegularExpression::escape(QLatin1String(BrenvaldiumAPI::keyPrefix) + QLatin1Char('-')) +
                                QStringLiteral("[A-Za-z0-9_-]+"));
    return re;
}

const QRegularExpression &bearerPattern()
{
    static const QRegularExpression re(QStringLiteral("Bearer\\s+[^\\s]+"),
                                       QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

} // namespace

// The two replacements overlap without harm: a bearer credential that is a gateway key first
// becomes "Bearer [redacted-key]" and then "Bearer [redacted]".
QString Diagnostics::redact(const QString &text)
{
    QString out = text;
    out.replace(keyPattern(), QStringLiteral("[redacted-key]"));
    out.replace(bearerPattern(), QStringLiteral("Bearer [redacted]"));
    return out;
}

void Diagnostics::record(const QString &message)
{
    const QString line = redact(message);
    // Logged before the lock is taken, so a slow message handler does not hold up other threads at
    // the list.
    qCInfo(lcRuntime).noquote() << line;

    State &s = state();
    std::lock_guard guard(s.lock);
    // Read under the lock, so entries stand in the order in which their stamps were taken.
    const QString stamp = Clock::current()->now().toUTC().toString(Qt::ISODate);
    s.entries.push_back(stamp + QLatin1Char(' ') + line);
    while (s.entries.size() > static_cast<std::size_t>(ringCapacity))
        s.entries.pop_front();
}

QStringList Diagnostics::entries()
{
    State &s = state();
    std::lock_guard guard(s.lock);
    return QStringList(s.entries.begin(), s.entries.end());
}

void Diagnostics::clearEntries()
{
    State &s = state();
    std::lock_guard guard(s.lock);
    s.entries.clear();
}

// Writes each map as a flat array of alternating names and values, so two metrics give four
// elements. decodeMetrics() relies on this pairing.
QByteArray Diagnostics::encodeMetrics(const Metrics &metrics)
{
    QJsonArray counts;
    for (const auto &[m, n] : metrics.counts) {
        counts.append(rawValue(m));
        counts.append(static_cast<qint64>(n));
    }
    QJsonArray latencies;
    for (const auto &[m, list] : metrics.latencyMS) {
        latencies.append(rawValue(m));
        QJsonArray samples;
        for (std::int64_t v : list)
            samples.append(static_cast<qint64>(v));
        latencies.append(samples);
    }
    QJsonObject root;
    root.insert(QStringLiteral("counts"), counts);
    root.insert(QStringLiteral("latencyMS"), latencies);
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

namespace {

// A JSON number that is a whole number (the stored counters are integers).
std::optional<std::int64_t> integer(const QJsonValue &v)
{
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    const auto i = static_cast<std::int64_t>(d);
    // The cast drops any fraction, so 2.5 becomes 2, no longer equals the original and is refused.
    if (static_cast<double>(i) != d)
        return std::nullopt;
    return i;
}

} // namespace

// All or nothing: an odd element count, an unknown metric name or one value of the wrong type
// rejects the whole document. A name that occurs twice keeps its later value.
std::optional<Diagnostics::Metrics> Diagnostics::decodeMetrics(const QByteArray &data)
{
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    const QJsonObject root = doc.object();
    const QJsonValue countsValue = root.value(QStringLiteral("counts"));
    const QJsonValue latencyValue = root.value(QStringLiteral("latencyMS"));
    if (!countsValue.isArray() || !latencyValue.isArray())
        return std::nullopt;
    const QJsonArray counts = countsValue.toArray();
    const QJsonArray latencies = latencyValue.toArray();
    if (counts.size() % 2 != 0 || latencies.size() % 2 != 0)
        return std::nullopt;

    Metrics out;
    for (qsizetype i = 0; i < counts.size(); i += 2) {
        if (!counts[i].isString())
            return std::nullopt;
        const auto m = fromRawValue<Metric>(counts[i].toString());
        const auto n = integer(counts[i + 1]);
        if (!m || !n)
            return std::nullopt;
        out.counts[*m] = *n;
    }
    for (qsizetype i = 0; i < latencies.size(); i += 2) {
        if (!latencies[i].isString() || !latencies[i + 1].isArray())
            return std::nullopt;
        const auto m = fromRawValue<Metric>(latencies[i].toString());
        if (!m)
            return std::nullopt;
        std::vector<std::int64_t> samples;
        for (const QJsonValue &v : latencies[i + 1].toArray()) {
            const auto n = integer(v);
            if (!n)
                return std::nullopt;
            samples.push_back(*n);
        }
        out.latencyMS[*m] = std::move(samples);
    }
    return out;
}

namespace {

// Metric samples not yet written. The settings file is rewritten and synced
// for them together, on a thread of its own, a while after the first: a
// caller (the thread that applies agent events) never waits on the disk.
struct PendingMetrics {
    std::mutex lock;
    std::vector<std::pair<Diagnostics::Metric, std::optional<std::int64_t>>> samples;
    bool scheduled = false;
    QObject *context = nullptr; // lives on the writer thread
};

void flushAtExit()
{
    Diagnostics::flushMetrics();
}

PendingMetrics &pendingMetrics()
{
    static PendingMetrics *p = [] {
        auto *pending = new PendingMetrics;
        // Never deleted: a write may be scheduled until the process ends.
        auto *thread = new QThread;
        thread->setObjectName(QStringLiteral("diagnostics-writer"));
        pending->context = new QObject;
        pending->context->moveToThread(thread);
        thread->start();
        // Runs when the application object is destroyed, so samples whose delayed write has not
        // come yet are still stored.
        qAddPostRoutine(flushAtExit);
        return pending;
    }();
    return *p;
}

// Serialises the writes, and reads against them.
std::mutex &metricsFileLock()
{
    static std::mutex lock;
    return lock;
}

// Callers hold metricsFileLock(). A missing or undecodable value reads as empty metrics, so
// counting starts again from zero.
Diagnostics::Metrics storedMetrics()
{
    const auto defaults = openUserDefaults();
    const QVariant value = defaults->value(QLatin1String(Diagnostics::metricsKey));
    if (!value.isValid())
        return {};
    return Diagnostics::decodeMetrics(value.toByteArray()).value_or(Diagnostics::Metrics{});
}

} // namespace

Diagnostics::Metrics Diagnostics::loadMetrics()
{
    // Has to finish before the lock below is taken: flushMetrics() locks the same mutex, which is
    // not recursive.
    flushMetrics();
    std::lock_guard guard(metricsFileLock());
    return storedMetrics();
}

void Diagnostics::metric(Metric metric, std::optional<std::int64_t> milliseconds)
{
    PendingMetrics &p = pendingMetrics();
    bool schedule = false;
    {
        std::lock_guard guard(p.lock);
        p.samples.emplace_back(metric, milliseconds);
        // Only the call that finds no write scheduled sets one up; samples arriving before it runs
        // join the same batch. The file lock is not touched here, so a write in progress does not
        // block the caller.
        schedule = !p.scheduled;
        p.scheduled = true;
    }
    if (schedule)
        Clock::current()->schedule(metricsWriteDelay, p.context, [] { flushMetrics(); });
}

void Diagnostics::flushMetrics()
{
    PendingMetrics &p = pendingMetrics();
    // Held from before the swap until after the sync. Two flushes thus cannot start from the same
    // stored counts and lose one batch, and loadMetrics() cannot read while another thread holds
    // samples it has not written.
    std::lock_guard fileGuard(metricsFileLock());
    std::vector<std::pair<Metric, std::optional<std::int64_t>>> samples;
    {
        std::lock_guard guard(p.lock);
        // Swapping empties the shared list at once, so metric() waits for no more than this
        // exchange.
        samples.swap(p.samples);
        // An earlier timer may still be pending after a direct flush. When it fires it finds an
        // empty list and returns, or writes newer samples ahead of their own timer.
        p.scheduled = false;
    }
    if (samples.empty())
        return;
    Metrics stored = storedMetrics();
    for (const auto &[metric, milliseconds] : samples) {
        stored.counts[metric] += 1;
        if (milliseconds) {
            auto &list = stored.latencyMS[metric];
            // A negative duration, as after a clock set back, is stored as 0.
            list.push_back(std::max<std::int64_t>(0, *milliseconds));
            // Drops the oldest samples from the front, so the newest latencyCapacity ones remain;
            // the count above keeps growing regardless.
            if (list.size() > static_cast<std::size_t>(latencyCapacity))
                list.erase(list.begin(), list.end() - latencyCapacity);
        }
    }
    const auto defaults = openUserDefaults();
    defaults->setValue(QLatin1String(metricsKey), encodeMetrics(stored));
    defaults->sync();
}

} // namespace quelvar
