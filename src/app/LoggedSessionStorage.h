#pragma once

#include "state/AppModelPorts.h"

#include <QLoggingCategory>

#include <memory>

Q_DECLARE_LOGGING_CATEGORY(lcApp)

namespace quelvar {

// The session storage with one log line per whole-list write, so the
// application log shows how many sessions a quit wrote, and how often.
class LoggedSessionStorage final : public SessionStorage {
public:
    explicit LoggedSessionStorage(std::shared_ptr<SessionStorage> inner) : m_inner(std::move(inner)) {}

    QList<SessionSnapshot> load() override { return m_inner->load(); }
    void saveSession(const SessionSnapshot &snapshot) override { m_inner->saveSession(snapshot); }
    void saveOrder(const QList<QUuid> &ids) override { m_inner->saveOrder(ids); }
    void deleteSession(const QUuid &id) override { m_inner->deleteSession(id); }
    void deleteOutputs(const QUuid &sessionID) override { m_inner->deleteOutputs(sessionID); }
    void saveAll(const QList<SessionSnapshot> &snapshots) override
    {
        m_inner->saveAll(snapshots);
        qCInfo(lcApp) << "wrote" << snapshots.size() << "sessions";
    }
    void waitUntilIdle() override { m_inner->waitUntilIdle(); }

private:
    std::shared_ptr<SessionStorage> m_inner;
};

} // namespace quelvar
