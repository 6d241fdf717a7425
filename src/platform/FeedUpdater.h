#pragma once

#include "platform/Updater.h"

#include <QPointer>

class QNetworkAccessManager;
class QNetworkReply;

namespace quelvar {

class Clock;

// The updater over a JSON feed at an http(s) address:
//
//     {"version": "1.4.0", "displayVersion": "1.4", "releaseNotes": "https://…",
//      "download": "https://…"}
//
// "version" is required (dotted numbers, compared segment by segment with
// the running version); "displayVersion" (defaults to "version"),
// "releaseNotes" and "download" (each kept only when it is an http or
// https address) are optional. Without a usable feed address the updater
// cannot check.
class FeedUpdater final : public Updater {
    Q_OBJECT
public:
    // The user-defaults key of the feed address.
    static constexpr const char *feedSettingsKey = "updateFeedURL";
    static constexpr int timeoutMs = 20000;
    static constexpr qint64 maxFeedBytes = 64 * 1024;

    FeedUpdater(QUrl feed, QString currentVersion, QObject *parent = nullptr, Clock *clock = nullptr);
    ~FeedUpdater() override;

    // The feed address stored in the settings; empty when absent or when it
    // is not an http(s) address.
    static QUrl feedFromSettings(QSettings &settings);
    // Negative, zero or positive as `a` is older than, equal to or newer
    // than `b`; none when either is not a version of dotted numbers.
    static std::optional<int> compareVersions(const QString &a, const QString &b);

    bool canCheckForUpdates() const override;
    void checkForUpdatesInBackground() override;
    void checkForUpdates() override;

    const QUrl &feed() const { return m_feed; }

private:
    void start(bool userInitiated);
    void finish(QNetworkReply *reply, bool userInitiated);
    void setChecking(bool checking);

    QUrl m_feed;
    QString m_currentVersion;
    Clock *m_clock;
    QNetworkAccessManager *m_network;
    QPointer<QNetworkReply> m_reply;
    bool m_timedOut = false;
    quint64 m_timer = 0;
};

} // namespace quelvar
