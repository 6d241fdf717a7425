#pragma once

#include <QCoroTask>
#include <QObject>
#include <QString>
#include <QVariantMap>

#include <memory>

namespace quelvar {

// One user notification, delivered at once.
struct UserNotification {
    // Unique per notification; a later one never replaces an earlier one.
    QString identifier;
    QString title;
    QString subtitle;
    QString body;
    // Failures get the urgent presentation and the error sound.
    bool critical = false;
    // Handed back unchanged when the user clicks the notification.
    QVariantMap userInfo;
    // The application badge number this notification stands for.
    int badge = 0;

    bool operator==(const UserNotification &) const = default;
};

// Whether the desktop lets the application show notifications.
enum class NotificationAuthorization {
    notDetermined, // not asked yet
    denied,        // the user turned them off
    authorized,    // they are shown
    unavailable,   // no notification service on this desktop
};

// The desktop's user-notification service, with the application badge.
// Every operation returns at once; none fails toward the caller. A failed
// post is reported through postFailed().
class NotificationBackend : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Asks for permission to show alerts, sounds and badges. The answer is
    // not reported.
    virtual void requestAuthorization() = 0;
    virtual QCoro::Task<NotificationAuthorization> authorizationStatus() = 0;
    virtual void post(const UserNotification &notification) = 0;
    // Shows `count` on the application's launcher icon, or hides the badge
    // for 0, where the desktop offers a badge.
    virtual void setBadgeCount(int count) = 0;
    // Opens the desktop's notification settings, when it has such a page.
    virtual void openSystemSettings() = 0;

    // The freedesktop notification service on the session bus.
    static std::unique_ptr<NotificationBackend> createSystemDefault();

signals:
    // The user clicked a notification posted by this back-end. The
    // activation token, when the service handed one over, lets the window
    // come forward on a compositor that asks for one.
    void clicked(const QVariantMap &userInfo, const QString &activationToken);
    // The service refused or could not take a notification.
    void postFailed(const QString &message);
};

// A back-end that keeps what it is told, for tests and for running without
// a desktop.
class ManualNotificationBackend final : public NotificationBackend {
    Q_OBJECT
public:
    using NotificationBackend::NotificationBackend;

    void requestAuthorization() override { ++authorizationRequests; }
    QCoro::Task<NotificationAuthorization> authorizationStatus() override { co_return status; }
    void post(const UserNotification &notification) override
    {
        posted.append(notification);
        if (!failWith.isEmpty())
            emit postFailed(failWith);
    }
    void setBadgeCount(int count) override { badges.append(count); }
    void openSystemSettings() override { ++settingsOpened; }

    // Acts as if the user clicked a notification carrying `userInfo`.
    void click(const QVariantMap &userInfo, const QString &activationToken = {})
    {
        emit clicked(userInfo, activationToken);
    }

    QList<UserNotification> posted;
    QList<int> badges;
    int authorizationRequests = 0;
    int settingsOpened = 0;
    NotificationAuthorization status = NotificationAuthorization::authorized;
    // When set, every post is reported as failed with this message.
    QString failWith;
};

} // namespace quelvar
