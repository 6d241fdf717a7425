/*
 * Carries signals from an asynchronous handler to the event loop: the handler writes the signal
 * number as one byte into a socket pair, and a notifier on the other end wakes drain(), which
 * emits it. The pair belongs to the process and outlives the object, so a later instance reuses
 * it.
 */
#include "platform/TerminationSignals.h"

#include <QSocketNotifier>

#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quelvar {

namespace {

int g_fds[2] = {-1, -1};

extern "C" void onTerminationSignal(int sig)
{
    const unsigned char byte = static_cast<unsigned char>(sig);
    // Async-signal-safe: one write to a non-blocking socket.
    [[maybe_unused]] auto n = ::write(g_fds[0], &byte, 1);
}

} // namespace

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent)
{
    if (g_fds[0] < 0) {
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_fds) != 0)
            return;
        ::fcntl(g_fds[0], F_SETFL, O_NONBLOCK);
        ::fcntl(g_fds[1], F_SETFL, O_NONBLOCK);
    }
    m_notifier = new QSocketNotifier(g_fds[1], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &TerminationSignals::drain);

    struct sigaction sa = {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

// Restores the default actions, so a later signal ends the process instead of waiting unread.
TerminationSignals::~TerminationSignals()
{
    struct sigaction sa = {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(sig, &sa, nullptr);
}

void TerminationSignals::drain()
{
    unsigned char byte = 0;
    // Empties the non-blocking socket, so signals that queued up together are emitted one by one.
    while (::read(g_fds[1], &byte, 1) == 1)
        emit terminationRequested(byte);
}

} // namespace quelvar
