#include "services/Shell.h"

#include "platform/ChildEnvironment.h"
#include "platform/ChildProcessGuard.h"
#include "platform/ChildProcessSupport.h"
#include "platform/OwnerMark.h"
#include "services/Diagnostics.h"
#include "services/ProcessLifecycle.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoroFuture>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quelvar {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a timed-out child has to exit after SIGTERM before SIGKILL.
constexpr auto terminateGrace = std::chrono::seconds(5);
// How long the output is still read after the child has exited, for
// descendants that keep the pipes open. Then the pipes are abandoned.
constexpr auto drainGrace = std::chrono::seconds(2);
// How long to wait for the exit after SIGKILL before giving up on it.
constexpr auto killGrace = std::chrono::seconds(5);

} // namespace

QThreadPool *Shell::workerPool()
{
    // Runs wait on children, not on the processor: allow many at once. Never
    // deleted, so no exit-time destructor waits on a hung child.
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(64);
        p->setExpiryTimeout(30000);
        return p;
    }();
    return pool;
}

namespace {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd = -1;
};

bool makePipe(Fd &readEnd, Fd &writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

void setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

Shell::RawResult failure(const QString &text)
{
    Shell::RawResult r;
    r.status = -1;
    r.stderr = text;
    return r;
}

bool isExecutableFile(const QByteArray &path)
{
    struct stat st {};
    if (path.isEmpty() || ::stat(path.constData(), &st) != 0)
        return false;
    if (S_ISDIR(st.st_mode))
        return false;
    return ::access(path.constData(), X_OK) == 0;
}

// Reads what is available; false at end of file or on a hard error.
bool drain(int fd, QByteArray &into)
{
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
            into.append(buf, n);
            continue;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// The child's exit without reaping it, so its process group id stays ours.
bool hasExited(pid_t pid)
{
    siginfo_t info{};
    info.si_pid = 0;
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return errno == ECHILD;
    return info.si_pid == pid;
}

std::int32_t reap(pid_t pid)
{
    int status = 0;
    pid_t r;
    do {
        r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    if (r != pid)
        return -1;
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    if (WIFSIGNALED(status))
        return WTERMSIG(status);
    return -1;
}

void signalGroup(pid_t pid, int sig)
{
    // The child leads its own group; the group id is its pid, which stays
    // ours while the child is unreaped.
    if (::kill(-pid, sig) != 0)
        ::kill(pid, sig);
}

// What a child is started with; everything is made before the start, since
// the child may only make system calls.
struct ChildPlan {
    const char *path;
    char *const *argv;
    char *const *envp;
    const char *cwd; // null: the application's folder
    int input; // -1: /dev/null
    int output;
    int errors;
};

// Makes `from` the child's descriptor `to`, kept across exec.
bool moveTo(int from, int to)
{
    if (from == to)
        return ::fcntl(to, F_SETFD, 0) == 0;
    return ::dup2(from, to) == to;
}

// The child's side of spawnChild(): it shares the parent's memory until exec,
// so it makes system calls only and reports a failure through `error`.
[[noreturn]] void becomeChild(const ChildPlan &plan, volatile int *error)
{
    // No handler of the application may run here: every one goes back to the
    // default before readyForExec() lets the signals through.
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        struct sigaction current = {};
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler != SIG_DFL &&
            current.sa_handler != SIG_IGN)
            ::sigaction(sig, &defaults, nullptr);
    }
    bool ready;
    if (plan.input >= 0) {
        ready = moveTo(plan.input, STDIN_FILENO);
    } else {
        const int null = ::open("/dev/null", O_RDONLY);
        ready = null >= 0 && moveTo(null, STDIN_FILENO);
        if (null > STDERR_FILENO)
            ::close(null);
    }
    ready = ready && moveTo(plan.output, STDOUT_FILENO) && moveTo(plan.errors, STDERR_FILENO);
    ready = ready && (!plan.cwd || ::chdir(plan.cwd) == 0) && ::setpgid(0, 0) == 0;
    if (ready) {
        childprocess::readyForExec();
        ::execve(plan.path, plan.argv, plan.envp);
    }
    *error = errno != 0 ? errno : EINVAL;
    ::_exit(127);
}

// Starts the child as the leader of a process group of its own. vfork: the
// child borrows this thread's memory until it execs, so a start costs the
// same however large the application grows (a fork would copy its page
// tables), and the child can give back the user's limits, which
// posix_spawn has no attribute for. Returns 0, or the errno of the failed
// start (the child is then reaped).
int spawnChild(const ChildPlan &plan, pid_t &pid)
{
    // Blocked in the parent so that nothing is delivered to the child until
    // it has reset the handlers.
    sigset_t all, previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    volatile int error = 0;
    const pid_t child = ::vfork();
    if (child == 0)
        becomeChild(plan, &error);
    const int failure = child < 0 ? errno : error;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (child > 0 && failure != 0)
        reap(child);
    pid = failure == 0 ? child : -1;
    return failure;
}

} // namespace

Shell::Result Shell::runBlocking(const QString &executable, const QStringList &arguments,
                                 const std::optional<QString> &cwd, const std::optional<Environment> &env,
                                 const std::optional<QString> &input, double timeout)
{
    QList<QByteArray> encoded;
    encoded.reserve(arguments.size());
    for (const QString &a : arguments)
        encoded.push_back(a.toLocal8Bit());
    RawResult raw = runBlockingRaw(executable, encoded, cwd, env, input, timeout);
    Result result;
    result.status = raw.status;
    result.stdout = QString::fromUtf8(raw.stdout);
    result.stderr = std::move(raw.stderr);
    result.timedOut = raw.timedOut;
    return result;
}

Shell::RawResult Shell::runBlockingRaw(const QString &executable, const QList<QByteArray> &arguments,
                                       const std::optional<QString> &cwd, const std::optional<Environment> &env,
                                       const std::optional<QString> &input, double timeout)
{
    ProcessLifecycle::ignoreBrokenPipes();

    const QByteArray path = QFile::encodeName(executable);
    if (!isExecutableFile(path))
        return failure(QStringLiteral("Not executable: ") + executable);
    if (cwd && !QFileInfo(*cwd).isDir())
        return failure(QStringLiteral("The working directory does not exist: ") + *cwd);

    // Arguments and environment, kept alive until the spawn.
    std::vector<QByteArray> argStore;
    argStore.reserve(static_cast<std::size_t>(arguments.size()) + 1);
    argStore.push_back(path);
    for (const QByteArray &a : arguments)
        argStore.push_back(a);
    std::vector<char *> argv;
    for (QByteArray &a : argStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The user's environment, the overlay, and the application's
    // mark, which the watcher ends it by should it leave its group.
    const QByteArray owner = QByteArray(childprocess::ownerVariable) + '=';
    std::vector<QByteArray> envStore;
    std::vector<char *> envp;
    if (env) {
        QProcessEnvironment merged = ChildEnvironment::processEnvironment();
        for (auto it = env->cbegin(); it != env->cend(); ++it)
            merged.insert(it.key(), it.value());
        for (const QString &entry : merged.toStringList())
            envStore.push_back(entry.toLocal8Bit());
    } else {
        envStore = ChildEnvironment::entries();
    }
    std::erase_if(envStore, [&owner](const QByteArray &entry) { return entry.startsWith(owner); });
    envStore.push_back(owner + QByteArray::fromStdString(childprocess::instanceMark()));
    for (QByteArray &e : envStore)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char **childEnv = envp.data();

    Fd outRead, outWrite, errRead, errWrite, inRead, inWrite;
    if (!makePipe(outRead, outWrite) || !makePipe(errRead, errWrite) || (input && !makePipe(inRead, inWrite)))
        return failure(QStringLiteral("Couldn't create pipes: ") + QString::fromLocal8Bit(std::strerror(errno)));

    QByteArray cwdPath;
    if (cwd)
        cwdPath = QFile::encodeName(*cwd);
    const ChildPlan plan{path.constData(), argv.data(), childEnv, cwd ? cwdPath.constData() : nullptr,
                         input ? inRead.get() : -1, outWrite.get(), errWrite.get()};
    pid_t pid = -1;
    const int spawnError = spawnChild(plan, pid);
    outWrite.reset();
    errWrite.reset();
    inRead.reset();
    if (spawnError != 0)
        return failure(QStringLiteral("Couldn't launch %1: %2")
                           .arg(executable, QString::fromLocal8Bit(std::strerror(spawnError))));

    ChildProcessGuard::watchGroup(pid);
    const auto started = SteadyClock::now();
    const auto limit = std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(std::max(0.0, timeout)));

    Fd pidFd(childprocess::openPidFd(pid));
    setNonBlocking(outRead.get());
    setNonBlocking(errRead.get());
    QByteArray inputBytes;
    qsizetype inputOffset = 0;
    if (inWrite.valid()) {
        setNonBlocking(inWrite.get());
        inputBytes = input->toUtf8();
        if (inputBytes.isEmpty())
            inWrite.reset();
    }

    QByteArray outBytes, errBytes;
    enum class Phase { running, terminating, killed } phase = Phase::running;
    auto phaseDeadline = started + limit;
    bool timedOut = false;
    bool exited = false;
    bool abandoned = false; // the child was never seen to exit
    SteadyClock::time_point drainDeadline{};

    for (;;) {
        if (!exited && hasExited(pid)) {
            exited = true;
            drainDeadline = SteadyClock::now() + drainGrace;
            // Descendants of a timed-out command go with it; the group id is
            // still ours because the child is not reaped yet.
            if (timedOut)
                ::kill(-pid, SIGKILL);
            pidFd.reset();
        }
        const bool pipesOpen = outRead.valid() || errRead.valid();
        if (exited && !pipesOpen)
            break;

        const auto now = SteadyClock::now();
        if (exited) {
            if (now >= drainDeadline)
                break; // a descendant holds the pipes: stop reading
        } else if (now >= phaseDeadline) {
            if (phase == Phase::running) {
                timedOut = true;
                Diagnostics::record(QStringLiteral("shell command timed out executable=") +
                                    QFileInfo(executable).fileName());
                signalGroup(pid, SIGTERM);
                phase = Phase::terminating;
                phaseDeadline = now + terminateGrace;
            } else if (phase == Phase::terminating) {
                signalGroup(pid, SIGKILL);
                phase = Phase::killed;
                phaseDeadline = now + killGrace;
            } else {
                abandoned = true;
                break;
            }
            continue;
        }

        pollfd fds[4];
        nfds_t count = 0;
        int outIndex = -1, errIndex = -1, inIndex = -1;
        if (outRead.valid()) {
            outIndex = static_cast<int>(count);
            fds[count++] = {outRead.get(), POLLIN, 0};
        }
        if (errRead.valid()) {
            errIndex = static_cast<int>(count);
            fds[count++] = {errRead.get(), POLLIN, 0};
        }
        if (inWrite.valid()) {
            inIndex = static_cast<int>(count);
            fds[count++] = {inWrite.get(), POLLOUT, 0};
        }
        if (!exited && pidFd.valid())
            fds[count++] = {pidFd.get(), POLLIN, 0};

        auto wait = (exited ? drainDeadline : phaseDeadline) - now;
        // Without a pidfd the exit is noticed by polling.
        if (!exited && !pidFd.valid())
            wait = std::min<SteadyClock::duration>(wait, milliseconds(20));
        const int waitMs = static_cast<int>(
            std::clamp<std::int64_t>(std::chrono::ceil<milliseconds>(wait).count(), 0, 60000));
        const int ready = ::poll(fds, count, waitMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            // Should not happen; avoid a busy loop.
            ::usleep(10000);
            continue;
        }
        if (outIndex >= 0 && fds[outIndex].revents != 0 && !drain(outRead.get(), outBytes))
            outRead.reset();
        if (errIndex >= 0 && fds[errIndex].revents != 0 && !drain(errRead.get(), errBytes))
            errRead.reset();
        if (inIndex >= 0 && fds[inIndex].revents != 0) {
            if (fds[inIndex].revents & (POLLERR | POLLHUP)) {
                inWrite.reset(); // the child stopped reading its input
            } else {
                const ssize_t n = ::write(inWrite.get(), inputBytes.constData() + inputOffset,
                                          static_cast<std::size_t>(inputBytes.size() - inputOffset));
                if (n > 0)
                    inputOffset += n;
                else if (n < 0 && errno != EAGAIN && errno != EINTR)
                    inWrite.reset(); // EPIPE: the child closed its input
                if (inputOffset >= inputBytes.size())
                    inWrite.reset();
            }
        }
    }

    RawResult result;
    result.timedOut = timedOut;
    const std::int32_t status = abandoned ? -1 : reap(pid);
    result.status = timedOut ? -2 : status;
    result.stdout = outBytes;
    result.stderr = QString::fromUtf8(errBytes);
    if (timedOut)
        result.stderr += QStringLiteral("\nCommand timed out.");
    return result;
}

namespace {

QCoro::Task<Shell::Result> awaitResult(QFuture<Shell::Result> future)
{
    co_return co_await future;
}

} // namespace

QCoro::Task<Shell::Result> Shell::run(QString executable, QStringList arguments, std::optional<QString> cwd,
                                      std::optional<Environment> env, std::optional<QString> input, double timeout)
{
    // Not a coroutine itself: the arguments move into the worker's closure.
    return awaitResult(QtConcurrent::run(workerPool(), [executable = std::move(executable),
                                                       arguments = std::move(arguments), cwd = std::move(cwd),
                                                       env = std::move(env), input = std::move(input), timeout] {
        return runBlocking(executable, arguments, cwd, env, input, timeout);
    }));
}

QString Shell::detail(std::initializer_list<QString> texts, const QString &fallback)
{
    for (const QString &t : texts) {
        const QString trimmed = t.trimmed();
        if (!trimmed.isEmpty())
            return trimmed;
    }
    return fallback;
}

QString Shell::word(const QString &text)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9._/@%+=:,-]+$"));
    if (plain.match(text).hasMatch())
        return text;
    QString quoted = text;
    quoted.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

} // namespace quelvar
