// Where the agent's own messages arrive: every notification and every
// request of the agent's that the transport has routed, on the worker
// thread, in the order of the agent's lines. This is the one place that
// turns them into events and into pending approvals and questions; what each
// message means is read in AppServerNotifications and AppServerRequests.

#include "services/agent/CodexAppServerEngine.h"

#include "services/Diagnostics.h"
#include "services/agent/AppServerNotifications.h"
#include "services/agent/AppServerRequests.h"

namespace quelvar {

void CodexAppServerEngine::handleNotification(const QString &method, const QJsonObject &params)
{
    const AppServerNotification notice = AppServerNotification::read(method, params);
    if (notice.diagnostics)
        Diagnostics::record(*notice.diagnostics);
    // A resumed thread the agent already reports on is ready, even before
    // the resume's answer.
    if (notice.confirmsResume)
        confirmResume();
    // The turn that an interrupt names.
    if (notice.setsTurnId)
        m_currentTurnId = notice.turnId;
    if (notice.endsCompaction) {
        for (CodexEvent &event : AppServerCompaction::threadCompacted(m_activeCompaction))
            yield(std::move(event));
    }
    if (!notice.event)
        return;
    if (const auto *item = notice.event->as<CodexEvent::Item>()) {
        for (CodexEvent &event : AppServerCompaction::observeItem(m_activeCompaction, item->phase, item->item))
            yield(std::move(event));
    }
    yield(*notice.event);
}

void CodexAppServerEngine::handleServerRequest(const QString &method, const QJsonValue &rawId,
                                               const QJsonObject &params)
{
    // The agent's id is kept as it came, whatever its JSON type, and echoed
    // in the one answer; nothing is answered without the user.
    const QString key = AppServerRequest::newKey();
    const AppServerRequest request = AppServerRequest::read(method, params, key);
    if (request.approval())
        m_pendingApprovals.insert(key, rawId);
    else
        m_pendingQuestions.insert(key, PendingQuestion{rawId, request.question()->id});
    yield(request.event());
}

} // namespace quelvar
