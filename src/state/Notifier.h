#pragma once

#include "platform/NotificationBackend.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <functional>
#include <memory>
#include <optional>

namespace quelvar {

class ApplicationActivation;
class ChatSession;

// Tells the user that an agent turn ended while the application was not in
// front: one notification per finished turn, counted on the application's
// badge until the application is active again; a click on a notification
// brings the user to its session. GUI thread only.
//
// The application has one, Notifier::shared(); tests make their own around
// a ManualNotificationBackend and their own ApplicationActivation.
class Notifier : public QObject {
    Q_OBJECT
public:
    // The longest reply snippet, in user-perceived characters.
    static constexpr int snippetLimit = 140;

    Notifier(std::unique_ptr<NotificationBackend> backend, ApplicationActivation *activation,
             QObject *parent = nullptr);
    ~Notifier() override;

    // The process's notifier over the desktop's notification service and
    // ApplicationActivation::shared(); made on first use, never destroyed.
    static Notifier &shared();

    // Asks for permission (the answer is ignored) and from now on resets the
    // count and the badge whenever the application becomes active. A second
    // call does nothing more.
    void start();

    // One finished turn: posts its notification unless the application is
    // active.
    void turnFinished(const ChatSession &session, bool failed);

    // The first non-blank line of the latest assistant reply that has text,
    // cut to snippetLimit characters; none without such a reply.
    static std::optional<QString> latestAssistantSnippet(const ChatSession &session);

    // Asks the desktop whether notifications may be shown.
    QCoro::Task<NotificationAuthorization> authorizationStatus();
    // Opens the desktop's notification settings, where it has them.
    void openSystemSettings();

    // Notifications posted since the application was last active.
    int unseenCount() const { return m_unseenCount; }

    // Called with the session's identifier when a notification is clicked;
    // the application model selects that session.
    std::function<void(const QUuid &sessionID)> onOpenSession;
    // Brings the application to the front with the click's activation token
    // (empty when the service gave none); set by the application entry.
    std::function<void(const QString &activationToken)> onActivateApplication;

    NotificationBackend &backend() { return *m_backend; }

private:
    void handleClick(const QVariantMap &userInfo, const QString &activationToken);
    void resetCount();

    std::unique_ptr<NotificationBackend> m_backend;
    QPointer<ApplicationActivation> m_activation;
    int m_unseenCount = 0;
    bool m_started = false;
};

} // namespace quelvar
