#include "state/AppModel.h"

#include "core/ShortModelName.h"
#include "state/ChatSession.h"

namespace quelvar {

void AppModel::recordCapacityFailure(const QString &modelID)
{
    std::map<QString, ModelHealth> next = m_modelHealth;
    next[modelID].recordCapacityFailure(Timestamp::now());
    setModelHealth(std::move(next));
    // A history that cannot be encoded leaves the stored one as it was.
    if (auto data = encodeJsonBytes(m_modelHealth))
        m_defaults->setValue(QLatin1String(modelHealthKey), *data);
}

bool AppModel::isModelDegraded(const QString &modelID) const
{
    const auto found = m_modelHealth.find(modelID);
    return found != m_modelHealth.end() && found->second.isDegraded(Timestamp::now());
}

std::shared_ptr<ChatSession> AppModel::forkForModelRecovery(ChatSession &source)
{
    const std::shared_ptr<ChatSession> fork = branch(source, source.entries(), QStringLiteral("fallback"));
    const QString &sourceModel = source.modelID();

    std::optional<QString> replacement;
    for (const BrenvaldiumModel &model : m_models) {
        if (!model.id.isEmpty() && model.id != sourceModel && !isModelDegraded(model.id)) {
            replacement = model.id;
            break;
        }
    }
    // The default model is taken even when degraded, but never when empty:
    // a session without a model could not start a turn.
    if (!replacement && !m_selectedModelID.isEmpty() && m_selectedModelID != sourceModel)
        replacement = m_selectedModelID;

    const QString symbol = QStringLiteral("arrow.triangle.branch");
    if (replacement) {
        fork->setModelID(*replacement);
        fork->postSystemNote(QStringLiteral("Recovery fork created with ") + shortModelName(*replacement)
                                 + QStringLiteral(". Choose another model if needed."),
                             symbol);
    } else {
        fork->postSystemNote(QStringLiteral("Recovery fork created. Choose a model before sending."), symbol);
    }
    setPendingModelPickerSessionID(fork->id());
    return fork;
}

} // namespace quelvar
