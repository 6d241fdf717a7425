/*
 * Ranks idle sessions by a running show counter and releases the app servers past the limit.
 */
#include "state/WarmAgents.h"

#include "state/ChatSession.h"

#include <algorithm>

namespace quelvar {

void WarmAgents::shown(const ChatSession &session)
{
    m_lastShown.insert(session.id(), ++m_shownCount);
}

void WarmAgents::limit(const QList<std::shared_ptr<ChatSession>> &sessions)
{
    std::vector<ChatSession *> idle;
    for (const std::shared_ptr<ChatSession> &session : sessions)
        if (session->hasIdleAppServer())
            idle.push_back(session.get());
    if (idle.size() <= size_t(idleLimit))
        return;
    // Most recently shown first; the rest end.
    std::stable_sort(idle.begin(), idle.end(), [this](const ChatSession *a, const ChatSession *b) {
        // A session missing from the hash reads 0, below the first recorded count of 1, so it
        // sorts behind those shown and loses its agent first.
        return m_lastShown.value(a->id()) > m_lastShown.value(b->id());
    });
    for (size_t i = idleLimit; i < idle.size(); ++i)
        idle[i]->releaseIdleAppServer();
}

} // namespace quelvar
