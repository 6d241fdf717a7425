// A per-user server that clients share, for tests of what outlives the end
// of an agent or of the application: see README.md.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long g_maxMs = 120000;

double nowMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) * 1000.0 + static_cast<double>(ts.tv_nsec) / 1e6;
}

[[noreturn]] void sleepAsWindow()
{
    timespec wait{g_maxMs / 1000, (g_maxMs % 1000) * 1000000L};
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    ::_exit(0);
}

void answer(int client, long value)
{
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%ld\n", value);
    [[maybe_unused]] const auto sent = ::write(client, line, static_cast<size_t>(n));
}

void serve(int listener)
{
    ::signal(SIGCHLD, SIG_IGN); // windows that end are not left as zombies
    const double until = nowMs() + static_cast<double>(g_maxMs);
    while (nowMs() < until) {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0)
            continue;
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        char line[64] = {};
        size_t got = 0;
        while (got < sizeof line - 1 && !std::strchr(line, '\n')) {
            pollfd c{client, POLLIN, 0};
            if (::poll(&c, 1, 5000) <= 0)
                break;
            const ssize_t n = ::read(client, line + got, sizeof line - 1 - got);
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (std::strncmp(line, "pid", 3) == 0) {
            answer(client, static_cast<long>(::getpid()));
        } else if (std::strncmp(line, "window", 6) == 0) {
            const pid_t window = ::fork();
            if (window == 0) {
                ::signal(SIGCHLD, SIG_DFL);
                ::close(listener);
                ::close(client);
                sleepAsWindow();
            }
            answer(client, static_cast<long>(window));
        }
        ::close(client);
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: fake-server SOCKET [--tcp]\n");
        return 2;
    }
    const bool tcp = argc > 2 && std::strcmp(argv[2], "--tcp") == 0;
    if (const char *max = std::getenv("FAKE_SERVER_MAX_MS"))
        g_maxMs = std::strtol(max, nullptr, 10);

    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (std::strlen(argv[1]) >= sizeof address.sun_path) {
        std::fprintf(stderr, "fake-server: socket path too long\n");
        return 2;
    }
    std::strcpy(address.sun_path, argv[1]);

    // The starting process returns once the server listens, as a client
    // that started its server does.
    int ready[2];
    if (::pipe(ready) != 0)
        return 1;
    const pid_t first = ::fork();
    if (first < 0)
        return 1;
    if (first > 0) {
        ::close(ready[1]);
        char ok = 0;
        const bool served = ::read(ready[0], &ok, 1) == 1 && ok == 1;
        ::waitpid(first, nullptr, 0);
        return served ? 0 : 1;
    }
    // The daemon: a session of its own, its parent gone, nothing of the
    // caller's open.
    ::setsid();
    const pid_t server = ::fork();
    if (server < 0)
        ::_exit(1);
    if (server > 0)
        ::_exit(0);
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd)
        ::dup2(null, fd);

    char ok = 1;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(argv[1]);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 ||
        ::listen(listener, 8) != 0)
        ok = 0;
    int network = -1;
    if (ok && tcp) {
        network = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (network < 0 || ::bind(network, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
            ::listen(network, 8) != 0)
            ok = 0;
    }
    [[maybe_unused]] const auto told = ::write(ready[1], &ok, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    if (!ok)
        ::_exit(1);
    serve(listener);
    ::unlink(argv[1]);
    ::_exit(0);
}
