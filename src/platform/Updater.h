#pragma once

#include <QObject>
#include <QString>
#include <QUrl>

#include <memory>
#include <optional>

class QSettings;

namespace quelvar {

// A newer version of the application, as the update feed announces it.
struct UpdateInfo {
    QString version;        // compared against the running version
    QString displayVersion; // shown to the user
    QUrl releaseNotes;      // an http(s) page about the update, when the feed gives one
    QUrl download;          // an http(s) address to download the update from, when the feed gives one

    bool operator==(const UpdateInfo &) const = default;
};

// Checks whether a newer version of the application exists. It only
// reports: it never downloads nor runs anything. Results come back as
// signals, on the thread that owns the updater.
class Updater : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Whether a check can start now: a feed is configured and no check runs.
    virtual bool canCheckForUpdates() const = 0;
    // A quiet check, started by a schedule.
    virtual void checkForUpdatesInBackground() = 0;
    // A check the user asked for; its result is meant to be shown to them.
    virtual void checkForUpdates() = 0;

signals:
    void canCheckForUpdatesChanged(bool canCheck);
    void updateFound(const quelvar::UpdateInfo &update, bool userInitiated);
    void noUpdateFound(bool userInitiated);
    // The feed could not be read or made no sense.
    void checkFailed(const QString &message, bool userInitiated);
};

// An updater that only does what a test tells it.
class ManualUpdater final : public Updater {
    Q_OBJECT
public:
    using Updater::Updater;

    bool canCheckForUpdates() const override { return m_canCheck; }
    void checkForUpdatesInBackground() override { ++backgroundChecks; }
    void checkForUpdates() override { ++userChecks; }

    void setCanCheck(bool canCheck)
    {
        if (canCheck == m_canCheck)
            return;
        m_canCheck = canCheck;
        emit canCheckForUpdatesChanged(canCheck);
    }

    int backgroundChecks = 0;
    int userChecks = 0;

private:
    bool m_canCheck = true;
};

} // namespace quelvar
