#pragma once

#include <QtGlobal>

namespace quelvar {

// Stands for one pending main-thread task of a session or a subagent run (a
// timer wait, a loop over an event stream). The task keeps the ticket it was
// started under and, after every wait, goes on only while the handle still
// holds that ticket: cancel() takes the ticket back, so the task ends at its
// next check without touching anything. Starting a new task withdraws the
// ticket of the one before. Main thread only.
class SessionTaskHandle {
public:
    using Ticket = quint64;

    // A fresh ticket for a task that starts now.
    Ticket start()
    {
        m_current = ++m_issued;
        return m_current;
    }
    void cancel() { m_current = 0; }
    // The task that holds `ticket` ended by itself.
    void finish(Ticket ticket)
    {
        if (holds(ticket))
            m_current = 0;
    }

    bool isActive() const { return m_current != 0; }
    bool holds(Ticket ticket) const { return ticket != 0 && ticket == m_current; }

private:
    Ticket m_issued = 0;
    Ticket m_current = 0;
};

} // namespace quelvar
