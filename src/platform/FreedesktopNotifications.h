#pragma once

#include "platform/NotificationBackend.h"

#include <QDBusConnection>
#include <QHash>
#include <QStringList>

#include <optional>

namespace quelvar {

// Notifications through the freedesktop notification service
// (org.freedesktop.Notifications) and the launcher badge through the
// launcher-entry signal that docks and task bars listen to. Without a bus
// connection every operation does nothing, quietly.
//
// A click arrives as the service's ActionInvoked signal for the "default"
// action, after an ActivationToken signal for the same notification where
// the service hands out tokens; only signals from the current owner of the
// service's name are heard, and only for notifications this back-end posted.
class FreedesktopNotifications final : public NotificationBackend {
    Q_OBJECT
public:
    static constexpr const char *serviceName = "org.freedesktop.Notifications";
    static constexpr const char *objectPath = "/org/freedesktop/Notifications";
    static constexpr const char *launcherEntryPath = "/com/quelvar/LauncherEntry";
    static constexpr const char *launcherEntryInterface = "com.canonical.Unity.LauncherEntry";
    // The desktop entry the badge and the notifications belong to.
    static constexpr const char *desktopEntry = "quelvar";
    // The most notifications remembered for clicks; the oldest go first.
    static constexpr int rememberedLimit = 256;

    explicit FreedesktopNotifications(QDBusConnection bus = QDBusConnection::sessionBus(),
                                      QObject *parent = nullptr);

    void requestAuthorization() override;
    QCoro::Task<NotificationAuthorization> authorizationStatus() override;
    void post(const UserNotification &notification) override;
    void setBadgeCount(int count) override;
    void openSystemSettings() override;

    // Whether bodies are sent escaped for a markup-reading service.
    bool serviceReadsMarkup() const { return m_serviceReadsMarkup; }
    // How many posted notifications a click can still be matched to.
    int rememberedCount() const { return int(m_posted.size()); }

    // The body as the service is sent it: the subtitle on the first line,
    // then the body; escaped when the service reads markup.
    static QString composeBody(const UserNotification &notification, bool serviceReadsMarkup);

private slots:
    void onActivationToken(uint id, const QString &token);
    void onActionInvoked(uint id, const QString &actionKey);
    void onNotificationClosed(uint id, uint reason);

private:
    void remember(uint id, const QVariantMap &userInfo);

    QDBusConnection m_bus;
    // Until the service's capabilities are known, markup is assumed, so no
    // text ever reaches a markup-reading service unescaped.
    bool m_serviceReadsMarkup = true;
    QHash<uint, QVariantMap> m_posted;
    QList<uint> m_postedOrder;
    // The token the service sent ahead of a click, for that notification.
    QHash<uint, QString> m_tokens;
};

} // namespace quelvar
