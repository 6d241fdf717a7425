#include "companion/AdmissionServer.h"

#include <QMetaObject>
#include <QTcpServer>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

namespace quelvar {

namespace {

// Closes a refused connection at once. A plain close, not a reset: a
// client whose connect is still pending when a reset comes may take it for
// a failed attempt and connect again at once, over and over.
void refuse(qintptr descriptor)
{
    ::close(int(descriptor));
}

std::optional<QHostAddress> peerOf(qintptr descriptor)
{
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    if (::getpeername(int(descriptor), reinterpret_cast<sockaddr *>(&address), &size) != 0)
        return std::nullopt;
    return QHostAddress(reinterpret_cast<const sockaddr *>(&address));
}

// A descriptor on its way to the receiver: closed unless it was taken. It
// counts as in flight until then.
struct InFlight {
    qintptr descriptor = -1;
    std::shared_ptr<std::atomic<int>> count;
    ~InFlight() { release(); }
    qintptr take()
    {
        const qintptr taken = std::exchange(descriptor, -1);
        if (taken >= 0)
            count->fetch_sub(1);
        return taken;
    }
    void release()
    {
        if (const qintptr left = take(); left >= 0)
            refuse(left);
    }
};

// How often a server held by descriptors in flight looks again.
constexpr int inFlightPollMs = 2;

} // namespace

class AdmissionServer::Acceptor final : public QTcpServer {
public:
    Acceptor(Screen screen, Admit admit, QObject *receiver)
        : m_screen(std::move(screen)), m_admit(std::move(admit)), m_receiver(receiver)
    {
        // A child, so that it moves to the accepting thread with the server.
        m_nextTurn = new QTimer(this);
        m_nextTurn->setSingleShot(true);
        m_nextTurn->setInterval(0);
        QObject::connect(m_nextTurn, &QTimer::timeout, this, [this] {
            m_accepted = 0;
            if (m_inFlight->load() >= maxInFlight) {
                hold();
                m_nextTurn->start(inFlightPollMs);
                return;
            }
            if (m_held) {
                m_held = false;
                setMaxPendingConnections(m_maxPending);
                // A server closed meanwhile has nothing to resume; a listen
                // after that starts accepting by itself.
                if (isListening())
                    resumeAccepting();
            }
        });
        // Out of descriptors, the server stops taking connections; it tries
        // again a little later, unless it was closed by then.
        QObject::connect(this, &QTcpServer::acceptError, this, [this] {
            QTimer::singleShot(200, this, [this] {
                if (isListening())
                    resumeAccepting();
            });
        });
    }

protected:
    void incomingConnection(qintptr descriptor) override
    {
        if (!m_nextTurn->isActive())
            m_nextTurn->start(0);
        admit(descriptor);
        // The server's accept loop stops when its pending connections reach
        // their maximum: a maximum of none ends this turn's loop, and the
        // next turn restores it once the receiver has taken enough of those
        // in flight.
        if (++m_accepted >= acceptsPerTurn || m_inFlight->load() >= maxInFlight)
            hold();
    }

private:
    void hold()
    {
        if (m_held)
            return;
        m_held = true;
        m_maxPending = maxPendingConnections();
        setMaxPendingConnections(0);
    }

    void admit(qintptr descriptor)
    {
        const std::optional<QHostAddress> peer = peerOf(descriptor);
        if (!peer || !m_receiver || !m_screen(*peer)) {
            refuse(descriptor);
            return;
        }
        auto inFlight = std::make_shared<InFlight>();
        inFlight->descriptor = descriptor;
        inFlight->count = m_inFlight;
        m_inFlight->fetch_add(1);
        QMetaObject::invokeMethod(
            m_receiver.data(),
            [admit = m_admit, inFlight, peer = *peer] {
                const qintptr taken = inFlight->take();
                admit(taken, peer);
            },
            Qt::QueuedConnection);
    }

    Screen m_screen;
    Admit m_admit;
    QPointer<QObject> m_receiver;
    QTimer *m_nextTurn;
    // Descriptors handed over and not yet taken (shared with them, as one
    // may outlive the server).
    std::shared_ptr<std::atomic<int>> m_inFlight = std::make_shared<std::atomic<int>>(0);
    int m_accepted = 0;
    bool m_held = false;
    int m_maxPending = 30;
};

AdmissionServer::AdmissionServer(Screen screen, Admit admit, QObject *receiver)
{
    m_thread.setObjectName(QStringLiteral("companion-accept"));
    m_acceptor = new Acceptor(std::move(screen), std::move(admit), receiver);
    m_acceptor->moveToThread(&m_thread);
    QObject::connect(&m_thread, &QThread::finished, m_acceptor, &QObject::deleteLater);
    m_thread.start();
}

AdmissionServer::~AdmissionServer()
{
    close();
    m_thread.quit();
    m_thread.wait();
}

bool AdmissionServer::listen(const QHostAddress &address, quint16 port)
{
    bool listening = false;
    QMetaObject::invokeMethod(
        m_acceptor,
        [&] {
            listening = m_acceptor->listen(address, port);
            m_error = listening ? QString() : m_acceptor->errorString();
            m_port = listening ? m_acceptor->serverPort() : 0;
        },
        Qt::BlockingQueuedConnection);
    return listening;
}

void AdmissionServer::close()
{
    if (!m_thread.isRunning())
        return;
    QMetaObject::invokeMethod(m_acceptor, [this] { m_acceptor->close(); }, Qt::BlockingQueuedConnection);
    m_port = 0;
    m_thread.quit();
    m_thread.wait();
}

} // namespace quelvar
