#include "state/AppModel.h"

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

} // namespace quelvar
