#pragma once

#include "core/Clock.h"
#include "platform/Updater.h"

#include <QObject>
#include <QPointer>
#include <QString>

#include <optional>

namespace quelvar {

class ApplicationActivation;

// The application's update controller: it schedules quiet background checks
// (2 seconds after it is made, every 30 minutes, and when the application
// becomes active, at most once per 10 minutes) and publishes whether an
// update is available for the menu item, the sidebar banner and the command
// palette. It only learns about updates: the updater never downloads or
// runs anything. GUI thread only.
class AppUpdater : public QObject {
    Q_OBJECT
public:
    static constexpr Clock::Duration firstCheckDelay{2'000};
    static constexpr Clock::Duration pollInterval{1'800'000};
    static constexpr Clock::Duration activationGap{600'000};

    // Starts the schedules at once. `updater` must outlive this object.
    AppUpdater(Updater *updater, ApplicationActivation *activation, QObject *parent = nullptr,
               Clock *clock = nullptr);
    ~AppUpdater() override;

    // The updater can start a check now (a feed is configured and no check
    // runs): the "Check for Updates…" item is enabled by it.
    bool canCheckForUpdates() const { return m_canCheckForUpdates; }
    // A newer version was found by the latest check that answered.
    bool updateAvailable() const { return m_updateAvailable; }
    // Display version of that update.
    const std::optional<QString> &availableVersion() const { return m_availableVersion; }

    // A check the user asked for; its outcome reaches them through
    // userCheckFinished().
    void checkForUpdates();

    Updater *updater() const { return m_updater; }

signals:
    void canCheckForUpdatesChanged(bool canCheck);
    void updateAvailableChanged(bool available);
    void availableVersionChanged(const std::optional<QString> &version);
    // The outcome of a check the user asked for, for the window to show:
    // `update` when one exists, else none; `error` when the check failed.
    void userCheckFinished(const std::optional<quelvar::UpdateInfo> &update, const QString &error);

private:
    void backgroundCheck(bool force);
    void poll();
    void noteUpdateFound(const QString &version);
    void noteNoUpdate();
    void setCanCheckForUpdates(bool canCheck);

    QPointer<Updater> m_updater;
    Clock *m_clock;
    bool m_canCheckForUpdates = false;
    bool m_updateAvailable = false;
    std::optional<QString> m_availableVersion;
    std::optional<Clock::Duration> m_lastBackgroundCheck; // none: never
    Clock::TimerId m_firstCheck = 0;
    Clock::TimerId m_poll = 0;
};

} // namespace quelvar
