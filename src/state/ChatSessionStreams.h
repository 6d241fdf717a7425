#pragma once

#include "services/agent/CodexExecEngine.h"

#include <QHash>
#include <QtGlobal>

#include <memory>
#include <utility>

namespace quelvar {

// The agent event streams a session is reading, each under a number of its
// own. The reading task holds its stream too; ending a stream here makes
// that task's next wait return the end (buffered events are dropped), and
// the engine behind it stops its process. Every stream still open when the
// session goes away is ended, so no reading task waits for ever and no
// agent outlives its session. GUI thread only.
class SessionStreams {
public:
    using Id = quint64;

    SessionStreams() = default;
    ~SessionStreams() { cancelAll(); }
    SessionStreams(const SessionStreams &) = delete;
    SessionStreams &operator=(const SessionStreams &) = delete;

    Id add(std::shared_ptr<CodexEventStream> stream)
    {
        const Id id = ++m_issued;
        m_open.insert(id, std::move(stream));
        return id;
    }
    // The reading task is done with it.
    void remove(Id id) { m_open.remove(id); }
    void cancel(Id id)
    {
        if (std::shared_ptr<CodexEventStream> stream = m_open.take(id))
            stream->cancel();
    }
    void cancelAll()
    {
        const auto open = std::exchange(m_open, {});
        for (const std::shared_ptr<CodexEventStream> &stream : open)
            stream->cancel();
    }
    bool isOpen(Id id) const { return m_open.contains(id); }

private:
    Id m_issued = 0;
    QHash<Id, std::shared_ptr<CodexEventStream>> m_open;
};

} // namespace quelvar
