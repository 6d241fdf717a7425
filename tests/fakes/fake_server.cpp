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
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

long g_maxMs = 120000;
pid_t g_child = 0;     // the child serving on TCP (--tcp-child), or the sentinel (--late-tcp, --handed-tcp)
bool g_restart = false; // --restart: a --tcp-child that has gone is started again
pid_t g_giver = 0;     // --handed-tcp: the process that hands its listener over
int g_handedOver = -1; // --handed-tcp: the server's end of the pair the listener comes through
bool g_lateTcp = false; // --late-tcp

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
pid_t startTcpChild();

// Opens a pseudo-terminal for a window; its main side, which the server
// keeps as a multiplexer does, or -1.
int openTerminal(char *follower, size_t size)
{
    const int main = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (main < 0 || ::grantpt(main) != 0 || ::unlockpt(main) != 0 || ::ptsname_r(main, follower, size) != 0) {
        if (main >= 0)
            ::close(main);
        return -1;
    }
    return main;
}

void answer(int client, long value)
{
    char line[32];
    const int n = std::snprintf(line, sizeof line, "%ld\n", value);
    [[maybe_unused]] const auto sent = ::write(client, line, static_cast<size_t>(n));
}

// A network socket the server takes late (--late-tcp, --handed-tcp): once
// the sentinel has gone and a moment more has passed, as a daemon that
// opens its port after a first build, or takes a listener another process
// handed over. True once it holds it.
bool takeLateSocket(int sentinel, double &sentinelGoneAt)
{
    if (sentinelGoneAt == 0) {
        pollfd p{sentinel, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0)
            return false;
        sentinelGoneAt = nowMs();
    }
    if (nowMs() < sentinelGoneAt + 300)
        return false;
    if (g_lateTcp)
        return listenOnTcp() >= 0;
    // Received only now: until then the listener was in transit.
    char byte = 0;
    iovec data{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr message{};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    return ::recvmsg(g_handedOver, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC) > 0;
}

void serve(int listener)
{
    ::signal(SIGCHLD, SIG_IGN); // windows that end are not left as zombies
    const double until = nowMs() + static_cast<double>(g_maxMs);
    const int sentinel = g_lateTcp || g_handedOver >= 0 ? static_cast<int>(::syscall(SYS_pidfd_open, g_child, 0)) : -1;
    double sentinelGoneAt = 0;
    bool tookLate = sentinel < 0;
    while (nowMs() < until) {
        if (!tookLate)
            tookLate = takeLateSocket(sentinel, sentinelGoneAt);
        if (g_restart && g_child > 0 && ::kill(g_child, 0) != 0)
            g_child = startTcpChild();
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, tookLate ? 200 : 20) <= 0)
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
        } else if (std::strncmp(line, "giver", 5) == 0) {
            answer(client, static_cast<long>(g_giver));
        } else if (std::strncmp(line, "window", 6) == 0 || std::strncmp(line, "netwindow", 9) == 0) {
            // A window leads a session of its own on a terminal of its own,
            // as a multiplexer's windows do.
            char follower[128];
            const int main = openTerminal(follower, sizeof follower);
            const pid_t window = main < 0 ? -1 : ::fork();
            if (window == 0) {
                ::signal(SIGCHLD, SIG_DFL);
                ::close(listener);
                ::close(client);
                ::close(main);
                ::setsid();
                const int terminal = ::open(follower, O_RDWR); // becomes the session's terminal
                if (terminal < 0)
                    ::_exit(1);
                for (int fd = 0; fd <= 2; ++fd)
                    ::dup2(terminal, fd);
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

// A child that listens on TCP, as a process manager's dev server; its pid,
// or -1.
pid_t startTcpChild()
{
    const int fd = listenOnTcp();
    if (fd < 0)
        return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGCHLD, SIG_DFL);
        sleepAsWindow();
    }
    ::close(fd);
    return child;
}

// A TCP listener in a descriptor table of its own: a thread that unshared
// its table opens it there, and serves on. False when it could not be made.
bool listenInThreadOfItsOwnTable()
{
    static int ready[2];
    if (::pipe(ready) != 0)
        return false;
    pthread_t thread;
    if (::pthread_create(
            &thread, nullptr,
            [](void *) -> void * {
                char ok = ::unshare(CLONE_FILES) == 0 && listenOnTcp() >= 0 ? 1 : 0;
                [[maybe_unused]] const auto told = ::write(ready[1], &ok, 1);
                if (ok)
                    sleepAsWindow();
                return nullptr;
            },
            nullptr) != 0)
        return false;
    char ok = 0;
    const bool made = ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
    ::close(ready[1]);
    return made;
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
    bool restart = false;
    bool tcpThread = false;
    bool lateTcp = false;
    bool handedTcp = false;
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
        else if (std::strcmp(argv[i], "--restart") == 0)
            o.restart = true;
        else if (std::strcmp(argv[i], "--tcp-thread") == 0)
            o.tcpThread = true;
        else if (std::strcmp(argv[i], "--late-tcp") == 0)
            o.lateTcp = true;
        else if (std::strcmp(argv[i], "--handed-tcp") == 0)
            o.handedTcp = true;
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
        g_child = startTcpChild();
        if (g_child < 0)
            return false;
        g_restart = o.restart;
    }
    if (o.tcpThread && !listenInThreadOfItsOwnTable())
        return false;
    return true;
}

// --late-tcp, --handed-tcp: the sentinel, a job of the caller's that
// ignores SIGTERM in a session of its own (so only a forced kill ends it),
// and for --handed-tcp the giver, a job of the caller's that listens on TCP
// and, asked to terminate, hands its listener to the server and exits.
// Started by the starting process, so neither is below the server.
// Nothing of the caller's streams is held: a caller that reads them to
// their end is not kept waiting.
void quietStreams()
{
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2; ++fd)
        ::dup2(null, fd);
}

bool startLateHelpers(const Options &o)
{
    if (!o.lateTcp && !o.handedTcp)
        return true;
    g_lateTcp = o.lateTcp;
    g_child = ::fork();
    if (g_child < 0)
        return false;
    if (g_child == 0) {
        ::setsid();
        ::signal(SIGTERM, SIG_IGN);
        quietStreams();
        sleepAsWindow();
    }
    if (!o.handedTcp)
        return true;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    static int listener = -1;
    static int handOverEnd = -1;
    listener = listenOnTcp();
    handOverEnd = pair[1];
    if (listener < 0)
        return false;
    g_giver = ::fork();
    if (g_giver < 0)
        return false;
    if (g_giver == 0) {
        ::setsid();
        ::close(pair[0]);
        quietStreams();
        struct sigaction handOver = {};
        handOver.sa_handler = [](int) {
            char byte = 1;
            iovec data{&byte, 1};
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
            msghdr message{};
            message.msg_iov = &data;
            message.msg_iovlen = 1;
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr *header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &listener, sizeof(int));
            ::sendmsg(handOverEnd, &message, MSG_NOSIGNAL);
            ::_exit(0);
        };
        ::sigaction(SIGTERM, &handOver, nullptr);
        sleepAsWindow();
    }
    ::close(listener);
    ::close(pair[1]);
    g_handedOver = pair[0];
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr, "usage: fake-server SOCKET|@NAME [--tcp] [--udp] [--udplite] [--connect PORT] "
                             "[--tcp-child [--restart]] [--tcp-thread] [--late-tcp] [--handed-tcp] [--keep-parent] "
                             "[--in-place] [--zombie-leader] [--forge PATH]\n");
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

    if (!startLateHelpers(options))
        return 1;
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
        if (g_handedOver >= 0)
            ::close(g_handedOver);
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
