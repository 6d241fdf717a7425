// Where the agent's own messages arrive: every notification and every
// request of the agent's that the transport has routed, on the worker
// thread, in the order of the agent's lines. This is the one place that
// turns them into events and into pending approvals and questions.

#include "services/agent/CodexAppServerEngine.h"

namespace quelvar {

void CodexAppServerEngine::handleNotification(const QString &method, const QJsonObject &params)
{
    if (method == QLatin1String("thread/status/changed") || method == QLatin1String("thread/tokenUsage/updated")) {
        // A resumed thread the agent already reports on is ready, even
        // before the resume's answer.
        confirmResume();
        return;
    }
    if (method == QLatin1String("turn/started")) {
        // The turn that an interrupt names.
        const QJsonValue turn = params.value(QStringLiteral("turn"));
        QJsonValue id = turn.isObject() ? turn.toObject().value(QStringLiteral("id")) : QJsonValue();
        if (!id.isString())
            id = params.value(QStringLiteral("turnId"));
        m_currentTurnId = id.isString() ? std::optional<QString>(id.toString()) : std::nullopt;
        return;
    }
}

void CodexAppServerEngine::handleServerRequest(const QString &method, const QJsonValue &rawId,
                                               const QJsonObject &params)
{
    Q_UNUSED(method);
    Q_UNUSED(rawId);
    Q_UNUSED(params);
}

} // namespace quelvar
