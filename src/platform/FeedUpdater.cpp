/*
 * Fetches a small JSON feed over http(s) and reports whether it names a version newer than the
 * running one. Both public check methods go through start(), which sends one request and arms a
 * timeout. Success, network failure, timeout and an oversized body end in finish(), which frees
 * the updater for the next check and then emits the result. A set m_reply marks a check in
 * progress, and m_timedOut tells finish() why a reply was aborted.
 */
#include "platform/FeedUpdater.h"

#include "core/Clock.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSettings>
#include <QVersionNumber>

namespace quelvar {

namespace {

bool isWebAddress(const QUrl &url)
{
    return url.isValid() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("https") || url.scheme() == QLatin1String("http"));
}

std::optional<QVersionNumber> parseVersion(const QString &text)
{
    const QString trimmed = text.trimmed();
    qsizetype suffix = 0;
    const QVersionNumber version = QVersionNumber::fromString(trimmed, &suffix);
    // The whole trimmed text has to be consumed: for "1.4.0-beta" parsing stops at index 5 of 10,
    // so the text is refused rather than read as 1.4.0.
    if (version.isNull() || suffix != trimmed.size())
        return std::nullopt;
    return version;
}

} // namespace

FeedUpdater::FeedUpdater(QUrl feed, QString currentVersion, QObject *parent, Clock *clock)
    : Updater(parent),
      m_feed(isWebAddress(feed) ? std::move(feed) : QUrl()),
      m_currentVersion(std::move(currentVersion)),
      m_clock(clock ? clock : Clock::current()),
      m_network(new QNetworkAccessManager(this))
{
}

FeedUpdater::~FeedUpdater()
{
    if (m_timer)
        m_clock->cancel(m_timer);
    if (m_reply) {
        // abort() emits finished, so the connections go first; otherwise finish() would run and
        // emit signals from an object being destroyed.
        m_reply->disconnect(this);
        m_reply->abort();
    }
}

QUrl FeedUpdater::feedFromSettings(QSettings &settings)
{
    const QUrl url(settings.value(QString::fromLatin1(feedSettingsKey)).toString().trimmed(), QUrl::StrictMode);
    return isWebAddress(url) ? url : QUrl();
}

std::optional<int> FeedUpdater::compareVersions(const QString &a, const QString &b)
{
    const auto left = parseVersion(a);
    const auto right = parseVersion(b);
    if (!left || !right)
        return std::nullopt;
    // Segments compare as numbers, so 1.10 is newer than 1.9. Nothing is normalised: 1.4.0 ranks
    // above 1.4.
    return QVersionNumber::compare(*left, *right);
}

bool FeedUpdater::canCheckForUpdates() const
{
    return !m_feed.isEmpty() && !m_reply;
}

void FeedUpdater::checkForUpdatesInBackground()
{
    start(false);
}

void FeedUpdater::checkForUpdates()
{
    start(true);
}

void FeedUpdater::start(bool userInitiated)
{
    // A request made while another check runs is dropped without a signal; the running check keeps
    // its own userInitiated value.
    if (!canCheckForUpdates())
        return;
    QNetworkRequest request(m_feed);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setHeader(QNetworkRequest::UserAgentHeader, QStringLiteral("Quelvar/%1").arg(m_currentVersion));
    m_timedOut = false;
    QNetworkReply *reply = m_network->get(request);
    m_reply = reply;
    connect(reply, &QNetworkReply::finished, this, [this, reply, userInitiated] { finish(reply, userInitiated); });
    // Stops an oversized download early. The abort reaches finish() with m_timedOut still false,
    // which selects the size message.
    connect(reply, &QNetworkReply::downloadProgress, this, [reply](qint64 received, qint64) {
        if (received > maxFeedBytes)
            reply->abort();
    });
    m_timer = m_clock->schedule(Clock::Duration(timeoutMs), reply, [this, reply] {
        // Both members are set before abort(), which emits finished at once: finish() must find no
        // timer to cancel and must see the timeout.
        m_timer = 0;
        m_timedOut = true;
        reply->abort();
    });
    emit canCheckForUpdatesChanged(false);
}

void FeedUpdater::finish(QNetworkReply *reply, bool userInitiated)
{
    if (m_timer) {
        m_clock->cancel(m_timer);
        m_timer = 0;
    }
    // The reply is still emitting its signal, so it is deleted later. m_reply is cleared first so
    // that the next signal reports checking as possible again.
    reply->deleteLater();
    m_reply = nullptr;
    emit canCheckForUpdatesChanged(canCheckForUpdates());

    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply->error() != QNetworkReply::NoError || status != 200) {
        QString message;
        // The timeout and the size limit both surface as OperationCanceledError, so the flag is
        // tested first. Status 0 means no HTTP answer came; a 404 also carries an error but gets
        // the status message.
        if (m_timedOut)
            message = QStringLiteral("The update server did not answer in time.");
        else if (reply->error() == QNetworkReply::OperationCanceledError)
            message = QStringLiteral("The update feed is too large.");
        else if (reply->error() != QNetworkReply::NoError && status == 0)
            message = QStringLiteral("The update server could not be reached: %1").arg(reply->errorString());
        else
            message = QStringLiteral("The update server answered with status %1.").arg(status);
        emit checkFailed(message, userInitiated);
        return;
    }

    // One byte past the limit is enough to tell a feed of exactly 65536 bytes, which is accepted,
    // from a longer one.
    const QByteArray body = reply->read(maxFeedBytes + 1);
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    const QJsonObject feed = document.object();
    const QString version = feed.value(QStringLiteral("version")).toString();
    const auto order = compareVersions(version, m_currentVersion);
    // Anything but a JSON object gives an empty object above, hence no version and no order. A
    // running version that does not parse ends here too.
    if (body.size() > maxFeedBytes || parseError.error != QJsonParseError::NoError || !document.isObject()
        || !order) {
        emit checkFailed(QStringLiteral("The update feed could not be read."), userInitiated);
        return;
    }
    if (*order <= 0) {
        emit noUpdateFound(userInitiated);
        return;
    }
    UpdateInfo update;
    update.version = version.trimmed();
    update.displayVersion = feed.value(QStringLiteral("displayVersion")).toString().trimmed();
    if (update.displayVersion.isEmpty())
        update.displayVersion = update.version;
    const auto webAddress = [&feed](const QString &key) {
        const QUrl url(feed.value(key).toString(), QUrl::StrictMode);
        return isWebAddress(url) ? url : QUrl();
    };
    update.releaseNotes = webAddress(QStringLiteral("releaseNotes"));
    update.download = webAddress(QStringLiteral("download"));
    emit updateFound(update, userInitiated);
}

} // namespace quelvar
