/*
 * Turns three triggers (a one-shot timer, a poll that re-arms itself and the application becoming
 * active) into calls of backgroundCheck(), which decides whether the updater is asked. Answers
 * come back as updater signals; the handlers connected in the constructor fold them into the
 * published state and pass on the outcome of checks the user started. The triggers share the time
 * of the last background check.
 */
#include "state/AppUpdater.h"

#include "platform/ApplicationActivation.h"

namespace quelvar {

AppUpdater::AppUpdater(Updater *updater, ApplicationActivation *activation, QObject *parent, Clock *clock)
    : QObject(parent), m_updater(updater), m_clock(clock ? clock : Clock::current())
{
    if (m_updater) {
        // Seeds the value, since the connection below delivers only later changes.
        setCanCheckForUpdates(m_updater->canCheckForUpdates());
        connect(m_updater, &Updater::canCheckForUpdatesChanged, this, &AppUpdater::setCanCheckForUpdates);
        connect(m_updater, &Updater::updateFound, this, [this](const UpdateInfo &update, bool userInitiated) {
            noteUpdateFound(update.displayVersion);
            if (userInitiated)
                emit userCheckFinished(update, QString());
        });
        connect(m_updater, &Updater::noUpdateFound, this, [this](bool userInitiated) {
            noteNoUpdate();
            if (userInitiated)
                emit userCheckFinished(std::nullopt, QString());
        });
        // A failed check leaves the flag and version of an earlier answer standing; a failed quiet
        // check emits nothing.
        connect(m_updater, &Updater::checkFailed, this, [this](const QString &message, bool userInitiated) {
            if (userInitiated)
                emit userCheckFinished(std::nullopt, message);
        });
    }
    m_firstCheck = m_clock->schedule(firstCheckDelay, this, [this] {
        // The timer has fired, so the destructor must not cancel its id.
        m_firstCheck = 0;
        backgroundCheck(true);
    });
    m_poll = m_clock->schedule(pollInterval, this, [this] { poll(); });
    if (activation)
        connect(activation, &ApplicationActivation::becameActive, this, [this] { backgroundCheck(false); });
}

AppUpdater::~AppUpdater()
{
    if (m_firstCheck)
        m_clock->cancel(m_firstCheck);
    if (m_poll)
        m_clock->cancel(m_poll);
}

void AppUpdater::poll()
{
    backgroundCheck(false);
    m_poll = m_clock->schedule(pollInterval, this, [this] { poll(); });
}

void AppUpdater::backgroundCheck(bool force)
{
    const Clock::Duration now = m_clock->monotonic();
    // The gap includes its limit: after a check at 2 s, an activation at 602 s is skipped (600000
    // <= 600000) and one at 603 s passes.
    if (!force && m_lastBackgroundCheck && now - *m_lastBackgroundCheck <= activationGap)
        return;
    if (!m_updater || !m_updater->canCheckForUpdates())
        return;
    // Noted only when a check is really requested, so a refused one does not use up the gap.
    m_lastBackgroundCheck = now;
    m_updater->checkForUpdatesInBackground();
}

void AppUpdater::checkForUpdates()
{
    if (m_updater && m_updater->canCheckForUpdates())
        m_updater->checkForUpdates();
}

void AppUpdater::noteUpdateFound(const QString &version)
{
    if (!m_updateAvailable) {
        m_updateAvailable = true;
        emit updateAvailableChanged(true);
    }
    // Going from version 1.2 to 1.3 sends only this signal, as the flag is already true.
    if (m_availableVersion != version) {
        m_availableVersion = version;
        emit availableVersionChanged(m_availableVersion);
    }
}

void AppUpdater::noteNoUpdate()
{
    if (m_updateAvailable) {
        m_updateAvailable = false;
        emit updateAvailableChanged(false);
    }
    if (m_availableVersion) {
        m_availableVersion.reset();
        emit availableVersionChanged(m_availableVersion);
    }
}

void AppUpdater::setCanCheckForUpdates(bool canCheck)
{
    if (canCheck == m_canCheckForUpdates)
        return;
    m_canCheckForUpdates = canCheck;
    emit canCheckForUpdatesChanged(canCheck);
}

} // namespace quelvar
