#pragma once

#include "state/ChatSession.h"

namespace quelvar {

// Reaches the turn pipeline's private steps and runtime fields, so event
// application can be driven with hand-made events.
class ChatSessionTurnProbe {
public:
    static void apply(ChatSession &s, const CodexEvent &event) { s.apply(event); }
    static void finishStreaming(ChatSession &s) { s.finishStreaming(); }
    static void endStreamCoalescing(ChatSession &s) { s.endStreamCoalescing(); }
    static bool flushRunning(const ChatSession &s) { return s.m_streamFlush.isActive(); }
    static const QSet<QString> &liveItemIDs(const ChatSession &s) { return s.m_liveItemIDs; }
    static QString buffer(const ChatSession &s, const QString &id) { return s.m_streamBuffers.value(id); }
    // Puts the session in a running turn as a dispatch would, without an
    // engine.
    static void beginTurn(ChatSession &s)
    {
        s.setStatus(SessionStatus::running);
        s.m_turnSubmittedAt = Timestamp::now();
        s.m_firstOutputAt.reset();
    }
    static void setLastDispatch(ChatSession &s, const QString &apiKey, const QString &codexPath)
    {
        s.m_lastApiKey = apiKey;
        s.m_lastCodexPath = codexPath;
    }
};

} // namespace quelvar
