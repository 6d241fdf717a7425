#pragma once

#include "protocol/Transport.h"
#include "support/WebSocketFrame.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace quelvar::test {

// A stranger in another process that keeps connections open to
// 127.0.0.1:port from the loopback addresses 127.0.0.0/8 from `firstAddress`
// onwards, and opens a new one for every one the host closes or refuses,
// until it is stopped or its time is up. Place i connects from address
// first + i % addresses; with `rotate`, each new connection comes from the
// next address in turn instead (first + opened % addresses), as a storm
// from ever new addresses does.
//
// Each connection sends nothing at all, or the start of a WebSocket upgrade
// and never the rest, or finishes the upgrade and stays silent, or finishes
// it and sends a hello that it never follows with an auth, or floods the
// host with pings, or with the empty fragments of a message that never
// ends. Given a paired device's token, a flooding connection signs in first.
class LoopbackStranger {
public:
    enum class Act { bare, unfinishedUpgrade, silent, hello, pings, emptyFragments };
    struct Plan {
        unsigned short port = 0;
        Act act = Act::unfinishedUpgrade;
        // Connections held at once (at most maxPlaces).
        int places = 8;
        int firstAddress = 2;
        int addresses = 1;
        // New connections a second in all (spread over the addresses in
        // turn); 0 reopens each one at once.
        int opensPerSecond = 0;
        int seconds = 60;
        // Whether a connection the host closes is opened again.
        bool reopen = true;
        bool rotate = false;
        // A paired device's token: pings and empty fragments come after a
        // sign-in with it.
        std::string token;
    };
    static constexpr int maxPlaces = 1024;

    explicit LoopbackStranger(const Plan &plan)
    {
        if (::pipe(m_stop) != 0 || ::pipe(m_result) != 0 || ::pipe2(m_progress, O_NONBLOCK) != 0)
            return;
        // A new copy of this program, started without copying this process
        // (as a fork would, page by page, while the test goes on), which
        // runs the stranger from its main (runIfAsked).
        char numbers[numberCount][24];
        const long values[numberCount] = {plan.port,          int(plan.act), plan.places, plan.firstAddress,
                                          plan.addresses,     plan.opensPerSecond, plan.seconds,
                                          plan.reopen ? 1 : 0, plan.rotate ? 1 : 0, m_stop[0], m_result[1],
                                          m_progress[1]};
        const std::string token = plan.token.empty() ? std::string("-") : plan.token;
        char *argv[numberCount + 4] = {const_cast<char *>("stranger"), const_cast<char *>(childFlag)};
        for (int i = 0; i < numberCount; ++i) {
            std::snprintf(numbers[i], sizeof numbers[i], "%ld", values[i]);
            argv[i + 2] = numbers[i];
        }
        argv[numberCount + 2] = const_cast<char *>(token.c_str());
        argv[numberCount + 3] = nullptr;
        char **environment = environ;
        if (::posix_spawn(&m_pid, "/proc/self/exe", nullptr, nullptr, argv, environment) != 0)
            m_pid = -1;
    }
    // Called first thing in main: runs the stranger when this process is
    // one (and then does not return).
    static void runIfAsked(int argc, char **argv)
    {
        if (argc != numberCount + 3 || std::strcmp(argv[1], childFlag) != 0)
            return;
        long values[numberCount];
        for (int i = 0; i < numberCount; ++i)
            values[i] = std::strtol(argv[i + 2], nullptr, 10);
        Plan plan;
        plan.port = static_cast<unsigned short>(values[0]);
        plan.act = static_cast<Act>(values[1]);
        plan.places = int(values[2]);
        plan.firstAddress = int(values[3]);
        plan.addresses = int(values[4]);
        plan.opensPerSecond = int(values[5]);
        plan.seconds = int(values[6]);
        plan.reopen = values[7] != 0;
        plan.rotate = values[8] != 0;
        if (std::strcmp(argv[numberCount + 2], "-") != 0)
            plan.token = argv[numberCount + 2];
        const int stopFd = int(values[9]), resultFd = int(values[10]), progressFd = int(values[11]);
        // Whatever else this copy was handed belongs to the test (its
        // listener and connections among them).
        const long limit = std::min(::sysconf(_SC_OPEN_MAX), 65536L);
        for (int fd = 3; fd < limit; ++fd)
            if (fd != stopFd && fd != resultFd && fd != progressFd)
                ::close(fd);
        const long opened = run(plan, stopFd, progressFd);
        (void)!::write(resultFd, &opened, sizeof opened);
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
    static constexpr const char *childFlag = "--loopback-stranger";
    static constexpr int numberCount = 12;
    static constexpr const char *nonce = "stranger-nonce";
    enum Stage { idle, connecting, upgrading, greeted, signingIn, open, flooding };

    static long millisecondsNow()
    {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return long(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    }

    static void send(int fd, const char *bytes, size_t size) { (void)!::send(fd, bytes, size, MSG_NOSIGNAL); }

    // A masked frame (a mask of zeros leaves the payload as it is).
    static std::string frame(const std::string &payload, int opcode = 1, bool final = true)
    {
        return maskedFrameHeader(payload.size(), opcode, final) + payload;
    }

    // The payload of the first whole frame the host sent, taken from
    // `buffer`; false while none has come whole.
    static bool takeFrame(std::string &buffer, std::string &payload)
    {
        const auto extent = frameExtent(buffer.data(), buffer.size());
        if (!extent || buffer.size() < extent->size())
            return false;
        payload = buffer.substr(extent->header, extent->payload);
        buffer.erase(0, extent->size());
        return true;
    }

    static int openOne(const Plan &plan, long index)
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
        const std::string hello =
            frame(std::string(R"({"type":"hello","v":3,"clientNonce":")") + nonce + R"("})");
        const bool floods = plan.act == Act::pings || plan.act == Act::emptyFragments;
        // What a flooding connection writes whenever it may.
        std::string flood;
        while (flood.size() < 16 * 1024)
            flood += plan.act == Act::pings ? frame({}, 9) : frame({}, 0, false);
        const std::string firstFragment = frame({}, 1, false);

        const int places = plan.places < maxPlaces ? plan.places : maxPlaces;
        static pollfd polls[maxPlaces + 1];
        static Stage stages[maxPlaces];
        static int seen[maxPlaces]; // of the upgrade's answer: how much of "\r\n\r\n"
        static std::string received[maxPlaces];
        static std::unique_ptr<protocol::TransportCipher> ciphers[maxPlaces];
        long opened = 0;
        int openedPlaces = 0;
        const long start = millisecondsNow();
        for (int i = 0; i < places; ++i) {
            polls[i] = {-1, 0, 0};
            stages[i] = idle;
        }
        polls[places] = {stopFd, POLLIN, 0};
        while (millisecondsNow() - start < long(plan.seconds) * 1000) {
            for (int i = 0; i < places; ++i) {
                if (stages[i] != idle || (!plan.reopen && i < openedPlaces))
                    continue;
                // Paced: as many as the time so far allows.
                if (plan.opensPerSecond > 0 && opened >= (millisecondsNow() - start) * plan.opensPerSecond / 1000)
                    break;
                const int fd = openOne(plan, plan.rotate ? opened : i);
                if (fd < 0)
                    continue;
                ++opened;
                openedPlaces = i + 1 > openedPlaces ? i + 1 : openedPlaces;
                (void)!::write(progressFd, "o", 1);
                polls[i] = {fd, POLLOUT, 0};
                stages[i] = connecting;
                seen[i] = 0;
                received[i].clear();
                ciphers[i].reset();
            }
            const int ready = ::poll(polls, nfds_t(places + 1), plan.opensPerSecond > 0 ? 5 : 100);
            if (ready < 0 && errno != EINTR)
                break;
            if (polls[places].revents)
                break;
            for (int i = 0; i < places; ++i) {
                const short events = polls[i].revents;
                if (polls[i].fd < 0 || events == 0)
                    continue;
                const int fd = polls[i].fd;
                bool closed = (events & (POLLERR | POLLHUP)) != 0;
                if (!closed && stages[i] == connecting && (events & POLLOUT)) {
                    if (plan.act == Act::bare) {
                        stages[i] = open;
                    } else if (plan.act == Act::unfinishedUpgrade) {
                        send(fd, partial, sizeof partial - 1);
                        stages[i] = open;
                    } else {
                        send(fd, whole, sizeof whole - 1);
                        stages[i] = upgrading;
                    }
                    polls[i].events = POLLIN;
                    continue;
                }
                if (!closed && stages[i] == flooding && (events & POLLOUT))
                    send(fd, flood.data(), flood.size());
                if (!closed && (events & POLLIN)) {
                    char buffer[4096];
                    const ssize_t n = ::read(fd, buffer, sizeof buffer);
                    closed = n <= 0;
                    ssize_t k = 0;
                    for (; stages[i] == upgrading && k < n; ++k) {
                        static const char end[] = "\r\n\r\n";
                        seen[i] = buffer[k] == end[seen[i]] ? seen[i] + 1 : (buffer[k] == '\r' ? 1 : 0);
                        if (seen[i] < 4)
                            continue;
                        if (plan.act == Act::silent) {
                            stages[i] = open;
                        } else if (plan.act == Act::hello || !plan.token.empty()) {
                            send(fd, hello.data(), hello.size());
                            stages[i] = plan.act == Act::hello ? open : greeted;
                        } else {
                            stages[i] = flooding;
                            if (plan.act == Act::emptyFragments)
                                send(fd, firstFragment.data(), firstFragment.size());
                        }
                    }
                    if (n > k && (stages[i] == greeted || stages[i] == signingIn))
                        received[i].append(buffer + k, size_t(n - k));
                    std::string payload;
                    if (stages[i] == greeted && takeFrame(received[i], payload)) {
                        const size_t at = payload.find("\"serverNonce\":\"");
                        const size_t from = at == std::string::npos ? 0 : at + 15;
                        const std::string serverNonce = payload.substr(from, payload.find('"', from) - from);
                        ciphers[i] = std::make_unique<protocol::TransportCipher>(
                            QString::fromStdString(plan.token), QString::fromLatin1(nonce),
                            QString::fromStdString(serverNonce), protocol::TransportRole::client);
                        const QByteArray auth = ciphers[i]->seal(R"({"type":"auth"})").bytes;
                        const std::string sealed = frame(auth.toStdString());
                        send(fd, sealed.data(), sealed.size());
                        stages[i] = signingIn;
                    }
                    if (stages[i] == signingIn && takeFrame(received[i], payload)) {
                        stages[i] = flooding;
                        if (plan.act == Act::emptyFragments)
                            send(fd, firstFragment.data(), firstFragment.size());
                    }
                }
                if (closed) {
                    ::close(fd);
                    polls[i] = {-1, 0, 0};
                    stages[i] = idle;
                } else if (stages[i] == flooding && floods) {
                    polls[i].events = POLLIN | POLLOUT;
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
