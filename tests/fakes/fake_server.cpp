// A per-user server that clients share, for tests of what outlives the end
// of an agent or of the application: see README.md.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long g_maxMs = 120000;
pid_t g_child = 0; // the child serving on TCP (--tcp-child)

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

int listenOnTcp();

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
        } else if (std::strncmp(line, "child", 5) == 0) {
            answer(client, static_cast<long>(g_child));
        } else if (std::strncmp(line, "window", 6) == 0 || std::strncmp(line, "netwindow", 9) == 0) {
            const pid_t window = ::fork();
            if (window == 0) {
                ::signal(SIGCHLD, SIG_DFL);
                ::close(listener);
                ::close(client);
                // "netwindow": the user runs a dev server in the window.
                if (line[0] == 'n' && listenOnTcp() < 0)
                    ::_exit(1);
                sleepAsWindow();
            }
            answer(client, static_cast<long>(window));
        }
        ::close(client);
    }
}

// A TCP socket of 127.0.0.1 on a port the system picks, listening; -1 when
// it could not be made.
int listenOnTcp()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 || ::listen(fd, 8) != 0)
        return -1;
    return fd;
}

struct Options {
    const char *socket = nullptr;
    bool tcp = false;
    bool udp = false;
    bool udpLite = false;
    bool zombieLeader = false;
    bool inPlace = false;
    const char *forge = nullptr; // a path the forged line names
    int connectTo = 0; // a port of 127.0.0.1
    bool tcpChild = false;
    bool keepParent = false;
};

bool parse(int argc, char **argv, Options &o)
{
    if (argc < 2)
        return false;
    o.socket = argv[1];
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--tcp") == 0)
            o.tcp = true;
        else if (std::strcmp(argv[i], "--udp") == 0)
            o.udp = true;
        else if (std::strcmp(argv[i], "--udplite") == 0)
            o.udpLite = true;
        else if (std::strcmp(argv[i], "--zombie-leader") == 0)
            o.zombieLeader = true;
        else if (std::strcmp(argv[i], "--in-place") == 0)
            o.inPlace = true;
        else if (std::strcmp(argv[i], "--forge") == 0 && i + 1 < argc)
            o.forge = argv[++i];
        else if (std::strcmp(argv[i], "--connect") == 0 && i + 1 < argc)
            o.connectTo = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--tcp-child") == 0)
            o.tcpChild = true;
        else if (std::strcmp(argv[i], "--keep-parent") == 0)
            o.keepParent = true;
        else
            return false;
    }
    return true;
}

// A listener whose path holds a line feed and, after it, a line of the
// system's table of Unix-domain sockets of its own making: it names an
// unbound socket of this server as listening at the path `--forge` gives.
// Bound by a relative path in the folder of SOCKET, so that it fits.
bool forgeLine(const Options &o)
{
    const int unbound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct stat info {};
    if (unbound < 0 || ::fstat(unbound, &info) != 0)
        return false;
    const char *slash = std::strrchr(o.socket, '/');
    if (!slash)
        return false;
    char folder[256];
    std::snprintf(folder, sizeof folder, "%.*s", static_cast<int>(slash - o.socket), o.socket);
    if (::chdir(folder) != 0)
        return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const int length = std::snprintf(address.sun_path, sizeof address.sun_path, "f\n0: 0 0 10000 1 1 %lu %s",
                                     static_cast<unsigned long>(info.st_ino), o.forge);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof address.sun_path)
        return false;
    // The slashes of the claimed path are folders made here.
    for (char *slash = std::strchr(address.sun_path, '/'); slash; slash = std::strchr(slash + 1, '/')) {
        *slash = '\0';
        if (::mkdir(address.sun_path, 0700) != 0 && errno != EEXIST)
            return false;
        *slash = '/';
    }
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(address.sun_path);
    return listener >= 0 &&
           ::bind(listener, reinterpret_cast<sockaddr *>(&address),
                  static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + static_cast<size_t>(length))) == 0 &&
           ::listen(listener, 8) == 0;
}

// The server's sockets beside the Unix-domain listener; false when one
// could not be made.
bool openExtras(const Options &o)
{
    if (o.tcp && listenOnTcp() < 0)
        return false;
    if (o.udp || o.udpLite) {
        const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, o.udpLite ? IPPROTO_UDPLITE : 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0)
            return false;
    }
    if (o.forge && !forgeLine(o)) 
        return false;
    if (o.connectTo > 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(static_cast<uint16_t>(o.connectTo));
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr *>(&remote), sizeof remote) != 0)
            return false;
    }
    if (o.tcpChild) {
        // A process manager's child: a dev server on the network.
        const int fd = listenOnTcp();
        if (fd < 0)
            return false;
        g_child = ::fork();
        if (g_child < 0)
            return false;
        if (g_child == 0)
            sleepAsWindow();
        ::close(fd);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: fake-server SOCKET|@NAME [--tcp] [--udp] [--udplite] [--connect PORT] "
                             "[--tcp-child] [--keep-parent] [--in-place] [--zombie-leader] [--forge PATH]\n");
        return 2;
    }
    if (const char *max = std::getenv("FAKE_SERVER_MAX_MS"))
        g_maxMs = std::strtol(max, nullptr, 10);

    // "@NAME" is an abstract name: no file, a leading NUL.
    const bool abstract = options.socket[0] == '@';
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t length = std::strlen(options.socket);
    if (length >= sizeof address.sun_path) {
        std::fprintf(stderr, "fake-server: socket path too long\n");
        return 2;
    }
    std::memcpy(address.sun_path, options.socket, length);
    if (abstract)
        address.sun_path[0] = '\0';
    const auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);

    // The starting process returns once the server listens, as a client
    // that started its server does; in place, it is the server.
    int ready[2];
    if (::pipe(ready) != 0)
        return 1;
    const pid_t first = options.inPlace ? 0 : ::fork();
    if (first < 0)
        return 1;
    if (first > 0) {
        ::close(ready[1]);
        char ok = 0;
        const bool served = ::read(ready[0], &ok, 1) == 1 && ok == 1;
        if (!options.keepParent)
            ::waitpid(first, nullptr, 0);
        return served ? 0 : 1;
    }
    if (options.inPlace) {
        // A job in a session of its own, its parent (the one that started
        // it) still there.
        ::setsid();
    } else if (options.keepParent) {
        // A job that leaves its session while its parent (in the caller's
        // process group) goes on running and waits for it.
        const pid_t job = ::fork();
        if (job < 0)
            ::_exit(1);
        if (job > 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            ::waitpid(job, nullptr, 0);
            ::_exit(0);
        }
        ::setsid();
    } else {
        // The daemon: a session of its own, its parent gone, nothing of the
        // caller's open.
        ::setsid();
        const pid_t server = ::fork();
        if (server < 0)
            ::_exit(1);
        if (server > 0)
            ::_exit(0);
    }
    const int null = ::open("/dev/null", O_RDWR);
    for (int fd = 0; fd <= 2; ++fd)
        ::dup2(null, fd);

    char ok = 1;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (!abstract)
        ::unlink(options.socket);
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&address), addressLength) != 0 ||
        ::listen(listener, 8) != 0 || !openExtras(options))
        ok = 0;
    [[maybe_unused]] const auto told = ::write(ready[1], &ok, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    if (!ok)
        ::_exit(1);
    if (options.zombieLeader) {
        // The first thread leaves; another serves on, so the process runs
        // on behind a leader that shows as a zombie.
        static int served = listener;
        pthread_t thread;
        if (::pthread_create(
                &thread, nullptr,
                [](void *) -> void * {
                    serve(served);
                    ::_exit(0);
                },
                nullptr) != 0)
            ::_exit(1);
        ::pthread_exit(nullptr);
    }
    serve(listener);
    if (!abstract)
        ::unlink(options.socket);
    ::_exit(0);
}
