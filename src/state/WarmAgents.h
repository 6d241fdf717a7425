#pragma once

#include <QHash>
#include <QList>
#include <QUuid>

#include <memory>

namespace quelvar {

class ChatSession;

// Bounds the app servers kept warm for sessions without a running turn.
// Showing a session's chat screen warms its agent, and a screen that goes
// away lets the agent go only after the idle cooldown, so clicking through a
// long list would leave one agent process (of some hundred megabytes) per
// session shown. At most `idleLimit` of them stay: the session shown now and
// the two shown before it, enough to switch back and forth between a few
// sessions without waiting for an agent to start. Beyond that, the agent of
// the session shown longest ago ends at once (a session never shown counts as
// shown longest ago). An agent whose session runs a turn never ends for this
// and does not count; when the turn ends, the bound applies again.
class WarmAgents {
public:
    static constexpr int idleLimit = 3;

    // The session's chat screen was shown now.
    void shown(const ChatSession &session);
    // Ends the idle agents of `sessions` beyond the limit.
    void limit(const QList<std::shared_ptr<ChatSession>> &sessions);

private:
    QHash<QUuid, quint64> m_lastShown;
    quint64 m_shownCount = 0;
};

} // namespace quelvar
