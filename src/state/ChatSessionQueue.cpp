#include "state/ChatSession.h"

namespace quelvar {

void ChatSession::advanceQueue()
{
    if (m_shutDown || m_status == SessionStatus::running || m_queue.isEmpty())
        return;
    if (!m_lastApiKey || !m_lastCodexPath)
        return;
    QList<QueuedMessage> rest = m_queue;
    const QueuedMessage next = rest.takeFirst();
    setQueue(std::move(rest));
    send(next.text, next.attachments, *m_lastApiKey, *m_lastCodexPath);
}

} // namespace quelvar
