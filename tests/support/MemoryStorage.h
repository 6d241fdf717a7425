/*
 * Stands in for a real session store in tests: load() answers an empty list, saves are dropped,
 * and `deleted` holds the ids passed to deleteSession() in call order, repeats included.
 */
#pragma once

#include "state/AppModelPorts.h"

namespace quelvar::test {

// Sessions kept in memory only; deletions are recorded.
class MemoryStorage final : public SessionStorage {
public:
    QList<SessionSnapshot> load() override { return {}; }
    void saveSession(const SessionSnapshot &) override {}
    void saveOrder(const QList<QUuid> &) override {}
    void deleteSession(const QUuid &id) override { deleted.append(id); }
    void deleteOutputs(const QUuid &) override {}
    void saveAll(const QList<SessionSnapshot> &) override {}
    void waitUntilIdle() override {}

    QList<QUuid> deleted;
};

} // namespace quelvar::test
