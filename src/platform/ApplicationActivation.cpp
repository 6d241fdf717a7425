/*
 * Turns raw state changes into signals by putting them off to one queued flush. While a flush is
 * pending, noteState() only overwrites the latest value, which flush() then compares with the last
 * reported one.
 */
#include "platform/ApplicationActivation.h"

#include <QMetaObject>

namespace quelvar {

ApplicationActivation::ApplicationActivation(QObject *parent) : QObject(parent) {}

void ApplicationActivation::noteState(bool active)
{
    m_raw = active;
    if (m_flushQueued)
        return;
    m_flushQueued = true;
    QMetaObject::invokeMethod(this, &ApplicationActivation::flush, Qt::QueuedConnection);
}

void ApplicationActivation::flush()
{
    // Cleared before the signals, so a slot that calls noteState() queues another flush.
    m_flushQueued = false;
    if (!m_seenFirst) {
        m_seenFirst = true;
        m_reported = m_raw;
        return;
    }
    if (m_raw == m_reported)
        return;
    m_reported = m_raw;
    emit activeChanged(m_reported);
    if (m_reported)
        emit becameActive();
}

ApplicationActivation *ApplicationActivation::shared()
{
    // Never destroyed: hooks all over the application hold it to the end.
    static auto *instance = new ApplicationActivation();
    return instance;
}

} // namespace quelvar
