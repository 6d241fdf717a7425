#pragma once

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>

namespace quelvar {

// A TCP listener that takes connections on a thread of its own. Each new
// connection's peer is screened there (`Screen`, which must be safe to call
// from that thread): one that does not pass is closed at once, without any
// socket object, so a flood of connections costs the GUI thread nothing.
// One that passes reaches `Admit` as a descriptor, on the thread of the
// receiver given, which then owns it (a descriptor whose receiver has gone
// is closed). The thread accepts a bounded number of connections each time
// its event loop comes round, and none while `maxInFlight` descriptors wait
// for the receiver: a busy receiver leaves the rest in the listen queue,
// where they cost the process no files.
class AdmissionServer final {
public:
    using Screen = std::function<bool(const QHostAddress &peer)>;
    using Admit = std::function<void(qintptr descriptor, const QHostAddress &peer)>;
    static constexpr int acceptsPerTurn = 32;
    static constexpr int maxInFlight = 32;

    AdmissionServer(Screen screen, Admit admit, QObject *receiver);
    ~AdmissionServer();
    AdmissionServer(const AdmissionServer &) = delete;
    AdmissionServer &operator=(const AdmissionServer &) = delete;

    // Listens on the accepting thread and waits for the outcome.
    bool listen(const QHostAddress &address, quint16 port);
    QString errorString() const { return m_error; }
    bool isListening() const { return m_port != 0; }
    quint16 serverPort() const { return m_port; }
    // Stops accepting; the thread ends. Connections already handed over
    // stay with the receiver.
    void close();

private:
    class Acceptor;

    QThread m_thread;
    Acceptor *m_acceptor = nullptr;
    QString m_error;
    quint16 m_port = 0;
};

} // namespace quelvar
