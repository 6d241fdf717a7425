/*
 * Turns the end of an agent turn into a desktop notification, and a click on it into opening the
 * session. turnFinished posts through the backend and raises the unseen count; start connects the
 * application's activation to resetCount, which clears count and badge. The session id travels in
 * userInfo as text and comes back through handleClick.
 */
#include "state/Notifier.h"

#include "core/Uuid.h"
#include "platform/ApplicationActivation.h"
#include "protocol/Text.h"
#include "state/ChatSession.h"

#include <QLoggingCategory>

namespace quelvar {

Q_LOGGING_CATEGORY(lcNotifier, "quelvar.notifier")

Notifier::Notifier(std::unique_ptr<NotificationBackend> backend, ApplicationActivation *activation, QObject *parent)
    : QObject(parent), m_backend(std::move(backend)), m_activation(activation)
{
    connect(m_backend.get(), &NotificationBackend::clicked, this, &Notifier::handleClick);
    connect(m_backend.get(), &NotificationBackend::postFailed, this, [](const QString &message) {
        qCWarning(lcNotifier).noquote() << "Quelvar notification failed: " + message;
    });
}

Notifier::~Notifier() = default;

Notifier &Notifier::shared()
{
    static auto *instance = new Notifier(NotificationBackend::createSystemDefault(), ApplicationActivation::shared());
    return *instance;
}

void Notifier::start()
{
    if (m_started)
        return;
    m_started = true;
    m_backend->requestAuthorization();
    // Without an activation object nothing resets the count, and turnFinished posts for every
    // turn.
    if (m_activation)
        connect(m_activation, &ApplicationActivation::becameActive, this, &Notifier::resetCount);
}

void Notifier::resetCount()
{
    m_unseenCount = 0;
    m_backend->setBadgeCount(0);
}

void Notifier::turnFinished(const ChatSession &session, bool failed)
{
    if (m_activation && m_activation->isActive())
        return;

    UserNotification n;
    // A session titled "New session" shows its repository's name instead.
    n.title = session.title() == QLatin1String("New session") ? session.repo().name : session.title();
    if (failed) {
        n.subtitle = QStringLiteral("Turn failed");
        n.body = session.lastError().value_or(QStringLiteral("The agent stopped with an error."));
        n.critical = true;
    } else {
        n.subtitle = QStringLiteral("Agent finished");
        n.body = latestAssistantSnippet(session).value_or(QStringLiteral("The turn completed."));
    }
    const QString sessionID = uuidText(session.id());
    n.userInfo.insert(QStringLiteral("sessionID"), sessionID);
    // Raised before the badge is filled in, so the first unseen turn carries badge 1.
    ++m_unseenCount;
    n.badge = m_unseenCount;
    // The fresh UUID keeps identifiers distinct when one session finishes several turns.
    n.identifier = QStringLiteral("turn-%1-%2")
                       .arg(sessionID, uuidText(newUuid()));
    m_backend->post(n);
    m_backend->setBadgeCount(m_unseenCount);
}

std::optional<QString> Notifier::latestAssistantSnippet(const ChatSession &session)
{
    const auto &entries = session.entries();
    // Walks back from the newest entry, passing over other kinds of entry and empty replies.
    for (auto it = entries.crbegin(); it != entries.crend(); ++it) {
        const AssistantEntry *reply = it->as<AssistantEntry>();
        if (!reply || reply->text().isEmpty())
            continue;
        const QString &text = reply->text();
        // Trimming serves only the blank test, so the returned line keeps its indentation.
        for (const QString &line : text::splitAtLineBreaks(text)) {
            if (!text::trimSpacesAndTabs(line).isEmpty())
                return text::graphemePrefix(line, snippetLimit);
        }
        // Text made of blank lines alone is returned as it stands, cut to length.
        return text::graphemePrefix(text, snippetLimit);
    }
    return std::nullopt;
}

void Notifier::handleClick(const QVariantMap &userInfo, const QString &activationToken)
{
    const QVariant value = userInfo.value(QStringLiteral("sessionID"));
    // A click without a readable session id is ignored whole: the application is not brought
    // forward either.
    if (value.typeId() != QMetaType::QString)
        return;
    const auto id = parseUuid(value.toString());
    if (!id)
        return;
    if (onActivateApplication)
        onActivateApplication(activationToken);
    if (onOpenSession)
        onOpenSession(*id);
}

QCoro::Task<NotificationAuthorization> Notifier::authorizationStatus()
{
    auto status = m_backend->authorizationStatus();
    co_return co_await std::move(status);
}

void Notifier::openSystemSettings()
{
    m_backend->openSystemSettings();
}

} // namespace quelvar
