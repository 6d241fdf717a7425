#include "state/ChatSession.h"

#include "protocol/Text.h"

namespace quelvar {

void ChatSession::enqueue(const QString &text, const QList<QUrl> &attachments)
{
    const QString trimmed = text::trimWhiteSpace(text);
    // Attachments alone are not a message.
    if (trimmed.isEmpty())
        return;
    QList<QueuedMessage> next = m_queue;
    next.append(QueuedMessage(trimmed, attachments));
    setQueue(std::move(next));
}

void ChatSession::removeFromQueue(const QUuid &id)
{
    QList<QueuedMessage> next = m_queue;
    if (next.removeIf([&id](const QueuedMessage &m) { return m.id == id; }) > 0)
        setQueue(std::move(next));
}

void ChatSession::steer(const QueuedMessage &message, const QString &apiKey, const QString &codexPath)
{
    if (m_shutDown)
        return;
    // The caller's message may live in the queue that changes below.
    const QueuedMessage steered = message;
    removeFromQueue(steered.id);
    stop();
    // The stopped exec turn's stream may end only after the steered prompt
    // is running (a writable turn first records its baseline): its end must
    // not count as the end of the new turn.
    m_streamTask.reset();
    // A refused prompt goes back to the head of the queue.
    if (!send(steered.text, steered.attachments, apiKey, codexPath))
        setQueue(QList<QueuedMessage>{steered} + m_queue);
}

void ChatSession::advanceQueue()
{
    if (m_shutDown || m_status == SessionStatus::running || m_queue.isEmpty())
        return;
    if (!m_lastApiKey || !m_lastCodexPath)
        return;
    QList<QueuedMessage> rest = m_queue;
    const QueuedMessage next = rest.takeFirst();
    setQueue(std::move(rest));
    // A refused prompt stays first in the queue.
    if (!send(next.text, next.attachments, *m_lastApiKey, *m_lastCodexPath))
        setQueue(QList<QueuedMessage>{next} + m_queue);
}

} // namespace quelvar
