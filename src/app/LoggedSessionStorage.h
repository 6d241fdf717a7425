#pragma once

#include "state/AppModelPorts.h"

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcApp)

namespace quelvar {

// The session storage with one log line per whole-list write, so the
// application log shows how many sessions a quit wrote, and how often. Every
// other call goes to the wrapped store as it is.
class LoggedSessionStorage final : public ForwardingSessionStorage {
public:
    using ForwardingSessionStorage::ForwardingSessionStorage;

    void saveAll(const QList<SessionSnapshot> &snapshots) override
    {
        inner().saveAll(snapshots);
        qCInfo(lcApp) << "wrote" << snapshots.size() << "sessions";
    }
};

} // namespace quelvar
