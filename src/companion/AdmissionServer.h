#pragma once

#include <QTcpServer>
#include <QTimer>

#include <functional>
#include <utility>

namespace quelvar {

// A TCP server that hands each accepted connection's descriptor to a
// function before any socket object is made for it, so refusing a
// connection costs no more than closing its descriptor. It accepts a
// bounded number of connections each time the event loop comes round:
// peers that connect as fast as it accepts cannot hold the loop.
class AdmissionServer final : public QTcpServer {
public:
    using Admit = std::function<void(qintptr descriptor)>;
    static constexpr int acceptsPerTurn = 32;

    AdmissionServer(Admit admit, QObject *parent) : QTcpServer(parent), m_admit(std::move(admit))
    {
        m_nextTurn.setSingleShot(true);
        m_nextTurn.setInterval(0);
        QObject::connect(&m_nextTurn, &QTimer::timeout, this, [this] {
            m_accepted = 0;
            if (m_held) {
                m_held = false;
                setMaxPendingConnections(m_maxPending);
                resumeAccepting();
            }
        });
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (!m_nextTurn.isActive())
            m_nextTurn.start();
        m_admit(descriptor);
        // The server's accept loop stops when its pending connections reach
        // their maximum: a maximum of none ends this turn's loop, and the
        // next turn restores it.
        if (++m_accepted >= acceptsPerTurn && !m_held) {
            m_held = true;
            m_maxPending = maxPendingConnections();
            setMaxPendingConnections(0);
        }
    }

private:
    Admit m_admit;
    QTimer m_nextTurn;
    int m_accepted = 0;
    bool m_held = false;
    int m_maxPending = 30;
};

} // namespace quelvar
