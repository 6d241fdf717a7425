// Where the agent's own messages arrive: every notification and every
// request of the agent's that the transport has routed, on the worker
// thread, in the order of the agent's lines. This is the one place that
// turns them into events and into pending approvals and questions; what each
// message means is read in AppServerNotifications and AppServerRequests.

#include "services/agent/CodexAppServerEngine.h"

#include "services/Diagnostics.h"
#include "services/agent/AppServerNotifications.h"
#include "services/agent/AppServerRequests.h"

#include <QJsonArray>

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
    if (handleCompactionTurn(method, params))
        return;
    if (notice.endsCompaction) {
        for (CodexEvent &event : AppServerCompaction::threadCompacted(m_activeCompaction))
            yield(std::move(event));
    }
    if (!notice.event)
        return;
    if (const auto *item = notice.event->as<CodexEvent::Item>()) {
        for (CodexEvent &event : AppServerCompaction::observeItem(m_activeCompaction, item->phase, item->item))
            yield(std::move(event));
        if (const QStringList paths = AppServerReleaseForms::fileChangePaths(item->item); !paths.isEmpty())
            m_fileChangePaths.insert(item->item.id, paths);
    }
    yield(*notice.event);
}

void CodexAppServerEngine::handleServerRequest(const QString &method, const QJsonValue &rawId,
                                               const QJsonObject &params)
{
    // The agent's id is kept as it came, whatever its JSON type, and echoed
    // in the one answer; nothing is answered without the user.
    const QString key = AppServerRequest::newKey();
    // A file-change approval that names only its item: the paths come from
    // that item.
    QJsonObject readable = params;
    if (method == QLatin1String("item/fileChange/requestApproval") &&
        !params.value(QStringLiteral("changes")).isArray()) {
        const std::optional<QString> item = AppServerReleaseForms::itemId(params);
        if (item && m_fileChangePaths.contains(*item)) {
            QJsonArray changes;
            for (const QString &path : m_fileChangePaths.value(*item))
                changes.append(QJsonObject{{QStringLiteral("path"), path}});
            readable.insert(QStringLiteral("changes"), changes);
        }
    }
    const AppServerRequest request = AppServerRequest::read(method, readable, key);
    if (request.approval()) {
        m_pendingApprovals.insert(key, rawId);
        if (const auto permissions = AppServerReleaseForms::requestedPermissions(method, params))
            m_permissionRequests.insert(key, *permissions);
    } else {
        m_pendingQuestions.insert(key, PendingQuestion{rawId, request.question()->id});
        if (const auto form = AppServerReleaseForms::toolInputQuestion(method, params, *request.question()))
            m_toolInputQuestions.insert(key, *form);
    }
    yield(request.event());
}

bool CodexAppServerEngine::handleCompactionTurn(const QString &method, const QJsonObject &params)
{
    if (!m_compactionRunsAsTurn)
        return false;
    if (method == QLatin1String("turn/started")) {
        // The first turn to start while a compaction runs is the
        // compaction's own.
        if (!m_activeCompaction || m_compactionTurnId)
            return false;
        m_compactionTurnId = AppServerReleaseForms::turnId(params).value_or(QString());
        return true;
    }
    if (method != QLatin1String("turn/completed") || !m_compactionTurnId ||
        AppServerReleaseForms::turnId(params).value_or(QString()) != *m_compactionTurnId)
        return false;
    m_compactionTurnId.reset();
    // Its item normally ended the compaction already; a turn that ends
    // without it ends the compaction too.
    if (const std::optional<CompactionTrigger> active = std::exchange(m_activeCompaction, std::nullopt)) {
        ++m_compactionWaits;
        if (AppServerReleaseForms::turnStatus(params) == QLatin1String("completed"))
            yield(CodexEvent::compactionCompleted(*active));
        else
            yield(CodexEvent::compactionFailed(AppServerReleaseForms::turnErrorMessage(params).value_or(
                QString::fromLatin1(compactionFailure))));
    }
    return true;
}

} // namespace quelvar
