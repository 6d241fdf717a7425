#pragma once

#include "state/AppModelPorts.h"
#include "state/Notifier.h"

namespace quelvar {

// The application model's notification port, served by the process's
// turn-finished notifier.
class NotifierPort final : public TurnNotifier {
public:
    explicit NotifierPort(Notifier &notifier) : m_notifier(notifier) {}

    void start() override { m_notifier.start(); }
    void setOpenSessionHandler(std::function<void(const QUuid &)> handler) override
    {
        m_notifier.onOpenSession = std::move(handler);
    }
    void turnFinished(const ChatSession &session, bool failed) override { m_notifier.turnFinished(session, failed); }

private:
    Notifier &m_notifier;
};

} // namespace quelvar
