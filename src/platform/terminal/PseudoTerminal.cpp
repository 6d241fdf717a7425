#include "platform/terminal/PseudoTerminal.h"

#include "platform/ChildProcessGuard.h"
#include "platform/ChildProcessSupport.h"
#include "platform/ProcessTable.h"
#include "platform/terminal/TerminalLaunch.h"
#include "platform/terminal/TerminalSessionEnd.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quelvar {

namespace {

bool alive(pid_t pid, int pidfd)
{
    if (pidfd >= 0) {
        pollfd fd{pidfd, POLLIN, 0};
        return ::poll(&fd, 1, 0) == 0;
    }
    return ::kill(pid, 0) == 0;
}

void killGroup(pid_t pid, int pidfd, int sig)
{
    // The shell leads its own session and process group (forkpty calls
    // setsid), so its pid is the group's id while it runs.
    if (!alive(pid, pidfd))
        return;
    ::kill(-pid, sig);
    if (!childprocess::sendThroughPidFd(pidfd, sig) && pidfd < 0)
        ::kill(pid, sig);
}

// Hangs up the terminal as closing it does: SIGHUP to the shell's group and
// to the job in the foreground. An interactive shell passes the hang-up on
// to its other jobs before it exits.
void hangUp(pid_t pid, int pidfd, int master)
{
    const pid_t foreground = master >= 0 ? ::tcgetpgrp(master) : -1;
    killGroup(pid, pidfd, SIGHUP);
    if (foreground > 0 && foreground != pid) {
        ::kill(-foreground, SIGHUP);
        ::kill(-foreground, SIGCONT); // a stopped job takes it only when it runs
    }
}

// Takes over the shells of terminals destroyed after the hang-up. Once the
// grace has passed (or at once when the application object goes) it kills
// whatever is still in the terminal's session, then reaps the shell. The
// shell stays unreaped until then, so its number, which is the session's
// id, cannot name another session meanwhile. Lives on the application's
// thread and goes with the application object.
class Reaper : public QObject {
public:
    static Reaper *instance()
    {
        static QPointer<Reaper> reaper;
        if (!reaper) {
            reaper = new Reaper;
            if (auto *app = QCoreApplication::instance()) {
                reaper->moveToThread(app->thread());
                reaper->setParent(app);
            }
        }
        return reaper;
    }

    void adopt(pid_t pid, int pidfd, Clock *clock)
    {
        m_children[pid] = pidfd;
        clock->schedule(seconds(PseudoTerminal::killGrace), this, [this, pid] {
            auto it = m_children.find(pid);
            if (it != m_children.end())
                end(it->first, it->second);
            m_children.erase(pid);
        });
    }

    ~Reaper() override
    {
        // The application quits: each shell gets a moment to pass the
        // hang-up on and exit, all of them within one grace.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::duration<double>(PseudoTerminal::killGrace);
        for (auto &[pid, pidfd] : m_children) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (pidfd >= 0 && left.count() > 0) {
                pollfd fd{pidfd, POLLIN, 0};
                ::poll(&fd, 1, static_cast<int>(left.count()));
            }
            end(pid, pidfd);
        }
    }

private:
    static void end(pid_t pid, int pidfd)
    {
        childprocess::killTerminalSession(pid);
        ::waitpid(pid, nullptr, 0);
        if (pidfd >= 0)
            ::close(pidfd);
    }

    std::map<pid_t, int> m_children; // shell → its pidfd, or -1
};

winsize windowSize(TerminalSize size)
{
    winsize ws{};
    ws.ws_row = static_cast<unsigned short>(size.rows);
    ws.ws_col = static_cast<unsigned short>(size.columns);
    ws.ws_xpixel = static_cast<unsigned short>(size.pixelWidth);
    ws.ws_ypixel = static_cast<unsigned short>(size.pixelHeight);
    return ws;
}

} // namespace

QString TerminalExit::description() const
{
    if (!signaled)
        return QStringLiteral("[Process exited with status %1]").arg(code);
    const char *abbrev = ::sigabbrev_np(code);
    const QString name = abbrev ? QStringLiteral("SIG") + QString::fromLatin1(abbrev) : QString::number(code);
    return QStringLiteral("[Process ended by signal %1]").arg(name);
}

PseudoTerminal::PseudoTerminal(QObject *parent, Clock *clock)
    : QObject(parent), m_clock(clock ? clock : Clock::current())
{
}

PseudoTerminal::~PseudoTerminal()
{
    delete m_exitNotifier;
    m_exitNotifier = nullptr;
    if (m_killTimer)
        m_clock->cancel(m_killTimer);
    if (isRunning() || m_unreaped) {
        hangUp(m_pid, m_pidfd, m_master);
        closeMaster();
        Reaper::instance()->adopt(m_pid, m_pidfd, m_clock);
        m_pidfd = -1;
    }
    closeMaster();
    if (m_pidfd >= 0)
        ::close(m_pidfd);
}

bool PseudoTerminal::start(const TerminalLaunch &launch, TerminalSize size)
{
    if (m_pid > 0) {
        m_error = QStringLiteral("the terminal already runs a process");
        return false;
    }
    // Everything the child needs is made here, before the fork: between fork
    // and exec only async-signal-safe calls are allowed.
    const childprocess::CStrings argv(launch.arguments);
    const childprocess::CStrings envp(launch.environment);
    rlimit files{};
    const int maxFd = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                          ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                          : 65536;
    winsize ws = windowSize(size);

    int master = -1;
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid < 0) {
        m_error = QString::fromLocal8Bit(std::strerror(errno));
        return false;
    }
    if (pid == 0) {
        // forkpty made the shell the leader of a new session.
        ChildProcessGuard::watchTerminalSession(::getpid());
#ifdef SYS_close_range
        if (::syscall(SYS_close_range, 3u, ~0u, 0u) != 0)
#endif
            for (int fd = 3; fd < maxFd; ++fd)
                ::close(fd);
        childprocess::readyForExec();
        ::execve(argv.pointers[0], argv.pointers.data(), envp.pointers.data());
        ::_exit(127);
    }

    m_pid = pid;
    m_master = master;
    m_size = size;
    ::fcntl(m_master, F_SETFD, ::fcntl(m_master, F_GETFD) | FD_CLOEXEC);
    ::fcntl(m_master, F_SETFL, ::fcntl(m_master, F_GETFL) | O_NONBLOCK);

    m_readNotifier = new QSocketNotifier(m_master, QSocketNotifier::Read, this);
    connect(m_readNotifier, &QSocketNotifier::activated, this, &PseudoTerminal::readSome);
    m_writeNotifier = new QSocketNotifier(m_master, QSocketNotifier::Write, this);
    m_writeNotifier->setEnabled(false);
    connect(m_writeNotifier, &QSocketNotifier::activated, this, &PseudoTerminal::flushPending);

    // Our child, not yet reaped: the number names it.
    m_pidfd = childprocess::openPidFd(pid);
    if (m_pidfd >= 0) {
        ::fcntl(m_pidfd, F_SETFD, FD_CLOEXEC);
        m_exitNotifier = new QSocketNotifier(m_pidfd, QSocketNotifier::Read, this);
        connect(m_exitNotifier, &QSocketNotifier::activated, this, &PseudoTerminal::childEnded);
    } else {
        // No pidfd on this system: look for the end now and then.
        auto *poll = new QTimer(this);
        connect(poll, &QTimer::timeout, this, &PseudoTerminal::childEnded);
        poll->start(100);
    }
    return true;
}

void PseudoTerminal::readSome()
{
    if (m_master < 0)
        return;
    QByteArray buffer(readLimit, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < readLimit) {
        const ssize_t n = ::read(m_master, buffer.data() + got, static_cast<size_t>(readLimit - got));
        if (n > 0) {
            got += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
            // EIO: every process has closed the terminal's other side.
            if (m_readNotifier)
                m_readNotifier->setEnabled(false);
        }
        break;
    }
    if (got > 0) {
        buffer.truncate(got);
        emit output(buffer);
    }
}

void PseudoTerminal::write(const QByteArray &bytes)
{
    if (m_master < 0 || m_exit || bytes.isEmpty())
        return;
    m_pending.append(bytes);
    if (!m_writeNotifier->isEnabled())
        flushPending();
}

void PseudoTerminal::flushPending()
{
    while (!m_pending.isEmpty() && m_master >= 0) {
        const ssize_t n = ::write(m_master, m_pending.constData(), static_cast<size_t>(m_pending.size()));
        if (n > 0) {
            m_pending.remove(0, n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            m_writeNotifier->setEnabled(true);
            return;
        }
        m_pending.clear(); // the terminal is gone
    }
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
}

void PseudoTerminal::resize(TerminalSize size)
{
    if (size == m_size)
        return;
    m_size = size;
    if (m_master < 0)
        return;
    winsize ws = windowSize(size);
    ::ioctl(m_master, TIOCSWINSZ, &ws);
}

void PseudoTerminal::terminate()
{
    if (!isRunning())
        return;
    hangUp(m_pid, m_pidfd, m_master);
    if (!m_killTimer) {
        m_killTimer = m_clock->schedule(seconds(killGrace), this, [this] {
            m_killTimer = 0;
            if (isRunning()) {
                killGroup(m_pid, m_pidfd, SIGKILL);
                childprocess::killTerminalSession(m_pid);
            }
        });
    }
}

void PseudoTerminal::childEnded()
{
    if (!isRunning())
        return;
    // The status is read without reaping: while other processes remain in
    // the shell's session the shell stays a zombie, so that the session's
    // id (its number) names this session until the terminal goes.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != m_pid)
        return;
    if (m_exitNotifier)
        m_exitNotifier->setEnabled(false);
    if (auto *poll = findChild<QTimer *>())
        poll->stop();
    if (m_killTimer) {
        m_clock->cancel(m_killTimer);
        m_killTimer = 0;
    }
    // Deliver what the child wrote before it ended (a bounded number of
    // slices, in case something it left behind keeps writing).
    for (int i = 0; i < 16 && m_readNotifier && m_readNotifier->isEnabled(); ++i) {
        pollfd fd{m_master, POLLIN, 0};
        if (::poll(&fd, 1, 0) <= 0)
            break;
        readSome();
    }
    m_pending.clear();
    if (childprocess::sessionMembers(m_pid).empty())
        ::waitpid(m_pid, nullptr, 0);
    else
        m_unreaped = true;
    m_exit = info.si_code == CLD_EXITED ? TerminalExit{false, info.si_status} : TerminalExit{true, info.si_status};
    emit finished(*m_exit);
}

void PseudoTerminal::closeMaster()
{
    delete m_readNotifier;
    m_readNotifier = nullptr;
    delete m_writeNotifier;
    m_writeNotifier = nullptr;
    if (m_master >= 0)
        ::close(m_master);
    m_master = -1;
}

} // namespace quelvar
