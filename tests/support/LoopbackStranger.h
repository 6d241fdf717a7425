#pragma once

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quelvar::test {

// A stranger in another process that keeps connections open to
// 127.0.0.1:port from the loopback addresses 127.0.0.first onwards (one
// address per connection in turn), and opens a new one for every one the
// host closes or refuses, until it is stopped or its time is up. Each
// connection sends the start of a WebSocket upgrade and never the rest, or
// finishes the upgrade and stays silent, or finishes it and sends a hello
// that it never follows with an auth.
class LoopbackStranger {
public:
    enum class Act { unfinishedUpgrade, silent, hello };
    struct Plan {
        unsigned short port = 0;
        Act act = Act::unfinishedUpgrade;
        // Connections held at once (at most maxPlaces).
        int places = 8;
        int firstAddress = 2;
        int addresses = 1;
        // New connections a second; 0 reopens each one at once.
        int opensPerSecond = 0;
        int seconds = 60;
        // Whether a connection the host closes is opened again.
        bool reopen = true;
    };
    static constexpr int maxPlaces = 1024;

    explicit LoopbackStranger(const Plan &plan)
    {
        if (::pipe(m_stop) != 0 || ::pipe(m_result) != 0 || ::pipe2(m_progress, O_NONBLOCK) != 0)
            return;
        m_pid = ::fork();
        if (m_pid != 0)
            return;
        // The child: system calls only, no allocation.
        ::close(m_stop[1]);
        ::close(m_result[0]);
        ::close(m_progress[0]);
        const long opened = run(plan, m_stop[0], m_progress[1]);
        (void)!::write(m_result[1], &opened, sizeof opened);
        ::_exit(0);
    }
    ~LoopbackStranger() { stop(); }
    LoopbackStranger(const LoopbackStranger &) = delete;
    LoopbackStranger &operator=(const LoopbackStranger &) = delete;

    // How many connections it has opened so far.
    long openedSoFar()
    {
        char bytes[256];
        ssize_t n = 0;
        while (m_pid > 0 && (n = ::read(m_progress[0], bytes, sizeof bytes)) > 0)
            m_openedSoFar += n;
        return m_openedSoFar;
    }

    // Stops it (its connections end with it); how many connections it
    // opened in all.
    long stop()
    {
        if (m_pid <= 0)
            return m_opened;
        ::close(m_stop[1]);
        pollfd result{m_result[0], POLLIN, 0};
        if (::poll(&result, 1, 10000) == 1)
            (void)!::read(m_result[0], &m_opened, sizeof m_opened);
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        ::close(m_stop[0]);
        ::close(m_result[0]);
        ::close(m_result[1]);
        ::close(m_progress[0]);
        ::close(m_progress[1]);
        m_pid = -1;
        return m_opened;
    }

private:
    enum Stage { idle, connecting, upgrading, open };

    static long millisecondsNow()
    {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

    static void send(int fd, const char *bytes, size_t size) { (void)!::send(fd, bytes, size, MSG_NOSIGNAL); }

    static int openOne(const Plan &plan, int index)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = htonl((127u << 24) | unsigned(plan.firstAddress + index % plan.addresses));
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(plan.port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&from), sizeof from) != 0
            || (::connect(fd, reinterpret_cast<const sockaddr *>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    static long run(const Plan &plan, int stopFd, int progressFd)
    {
        static const char partial[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n";
        static const char whole[] = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
        static const char hello[] = R"({"type":"hello","v":3,"clientNonce":"stranger-nonce"})";
        // A masked text frame (a mask of zeros leaves the payload as it is).
        char frame[2 + 4 + sizeof hello] = {char(0x81), char(0x80 | (sizeof hello - 1)), 0, 0, 0, 0};
        std::memcpy(frame + 6, hello, sizeof hello - 1);
        const size_t frameSize = 6 + sizeof hello - 1;

        const int places = plan.places < maxPlaces ? plan.places : maxPlaces;
        static pollfd polls[maxPlaces + 1];
        static Stage stages[maxPlaces];
        static int seen[maxPlaces]; // of the upgrade's answer: how much of "\r\n\r\n"
        long opened = 0;
        int openedPlaces = 0;
        int next = 0;
        const long start = millisecondsNow();
        long nextOpenAt = 0;
        for (int i = 0; i < places; ++i) {
            polls[i] = {-1, 0, 0};
            stages[i] = idle;
        }
        polls[places] = {stopFd, POLLIN, 0};
        while (millisecondsNow() - start < long(plan.seconds) * 1000) {
            for (int i = 0; i < places; ++i) {
                if (stages[i] != idle || (!plan.reopen && i < openedPlaces))
                    continue;
                if (plan.opensPerSecond > 0) {
                    const long now = millisecondsNow();
                    if (now < nextOpenAt)
                        break;
                    nextOpenAt = now + 1000 / plan.opensPerSecond;
                }
                const int fd = openOne(plan, next++);
                if (fd < 0)
                    continue;
                ++opened;
                openedPlaces = i + 1 > openedPlaces ? i + 1 : openedPlaces;
                (void)!::write(progressFd, "o", 1);
                polls[i] = {fd, POLLOUT, 0};
                stages[i] = connecting;
                seen[i] = 0;
            }
            const int ready = ::poll(polls, nfds_t(places + 1), plan.opensPerSecond > 0 ? 20 : 100);
            if (ready < 0 && errno != EINTR)
                break;
            if (polls[places].revents)
                break;
            for (int i = 0; i < places; ++i) {
                const short events = polls[i].revents;
                if (polls[i].fd < 0 || events == 0)
                    continue;
                bool closed = (events & (POLLERR | POLLHUP)) != 0;
                if (!closed && stages[i] == connecting && (events & POLLOUT)) {
                    if (plan.act == Act::unfinishedUpgrade) {
                        send(polls[i].fd, partial, sizeof partial - 1);
                        stages[i] = open;
                    } else {
                        send(polls[i].fd, whole, sizeof whole - 1);
                        stages[i] = upgrading;
                    }
                    polls[i].events = POLLIN;
                } else if (!closed && (events & POLLIN)) {
                    char buffer[4096];
                    const ssize_t n = ::read(polls[i].fd, buffer, sizeof buffer);
                    closed = n <= 0;
                    for (ssize_t k = 0; stages[i] == upgrading && k < n; ++k) {
                        static const char end[] = "\r\n\r\n";
                        seen[i] = buffer[k] == end[seen[i]] ? seen[i] + 1 : (buffer[k] == '\r' ? 1 : 0);
                        if (seen[i] == 4) {
                            stages[i] = open;
                            if (plan.act == Act::hello)
                                send(polls[i].fd, frame, frameSize);
                        }
                    }
                }
                if (closed) {
                    ::close(polls[i].fd);
                    polls[i] = {-1, 0, 0};
                    stages[i] = idle;
                }
            }
        }
        return opened;
    }

    int m_stop[2] = {-1, -1};
    int m_result[2] = {-1, -1};
    int m_progress[2] = {-1, -1};
    pid_t m_pid = -1;
    long m_opened = 0;
    long m_openedSoFar = 0;
};

} // namespace quelvar::test
