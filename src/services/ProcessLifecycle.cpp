#include "services/ProcessLifecycle.h"

#include "core/Clock.h"
#include "platform/ChildEnvironment.h"
#include "platform/ChildProcessGuard.h"
#include "platform/ChildProcessSupport.h"
#include "platform/MarkedStop.h"
#include "platform/OwnerMark.h"
#include "platform/ProcessTable.h"
#include "services/Diagnostics.h"

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quelvar {

namespace {

// What the signals of one stop share: the request and the forced kill may
// run on different threads (the reaper, the quit's), one after the other.
struct StopState {
    std::mutex lock;
    childprocess::MarkedStop marked; // its mark is empty when prepare() gave none
    bool asked = false;              // the request went out
};

// One stop whose forced kill, or its look a grace after that at what the
// forced kill asked to terminate, has not run yet. The pidfd pins the
// process: it tells whether this very process still runs, whatever reuses
// its number. Where there is none, the process is known by its number and
// the stat read at the stop, its start among it.
struct PendingStop {
    pid_t pid = 0;
    int pidfd = -1;
    childprocess::ProcStat read; // started 0: it could not be read
    bool ownGroup = false;
    std::uint64_t stoppedAt = 0; // boot ticks
    double grace = 0;
    bool laterLook = false; // the forced kill ran; this is its later look
    std::shared_ptr<StopState> state;
};

// How long a quit waits for the forced kills it runs.
constexpr auto forcedStopsWithin = std::chrono::seconds(5);

// The dynamic property that carries a prepared process's owner mark.
constexpr char ownerMarkProperty[] = "quelvarOwnerMark";

struct Registry {
    std::mutex lock;
    std::map<quint64, PendingStop> pending;
    quint64 next = 1;
    QThread *thread = nullptr;
    QObject *context = nullptr; // lives on the reaper thread
};

void forcePendingAtExit();

Registry &registry()
{
    static Registry *r = [] {
        auto *reg = new Registry;
        // Never deleted: the thread must outlive every scheduled check, and
        // an exit-time destructor must not wait on it.
        reg->thread = new QThread;
        reg->thread->setObjectName(QStringLiteral("process-reaper"));
        reg->context = new QObject;
        reg->context->moveToThread(reg->thread);
        reg->thread->start();
        qAddPostRoutine(forcePendingAtExit);
        return reg;
    }();
    return *r;
}

// Whether the reaper thread runs; it is started again when it could not be
// made before (the user's process limit reached).
bool reaperRuns(Registry &reg)
{
    std::lock_guard guard(reg.lock);
    if (!reg.thread->isRunning() && !reg.thread->isFinished())
        reg.thread->start();
    return reg.thread->isRunning();
}

bool stillRunning(const PendingStop &p)
{
    if (p.pidfd >= 0) {
        pollfd fd{p.pidfd, POLLIN, 0};
        // Readable once the process has exited (zombie or reaped).
        return ::poll(&fd, 1, 0) == 0;
    }
    // The number may name another process by now: the caller may have
    // reaped the stopped one since the stop.
    childprocess::ProcStat now;
    return p.read.started != 0 && childprocess::readRunning(p.pid, now) && now.started == p.read.started;
}

// Sends `sig` to the stopped process itself, and only to it.
bool signalStopped(const PendingStop &p, int sig)
{
    if (p.pidfd >= 0)
        return childprocess::sendThroughPidFd(p.pidfd, sig);
    return p.read.started != 0 && childprocess::signalSameProcess(p.pid, p.read, sig);
}

// The request: which marked processes are the user's shared servers is
// judged before anything is signalled, then the group, the process itself
// and every other marked process are asked to terminate.
void ask(const PendingStop &p)
{
    std::lock_guard guard(p.state->lock);
    if (p.state->asked)
        return;
    p.state->asked = true;
    const auto askGroup = [&p] {
        // A group whose processes have all gone may since have been
        // replaced by another one of the same number.
        if (p.ownGroup && (stillRunning(p) || ProcessLifecycle::groupHasMemberFrom(p.pid, p.stoppedAt)))
            ::kill(-p.pid, SIGTERM);
        else if (!p.ownGroup)
            signalStopped(p, SIGTERM);
    };
    childprocess::signalMarked(p.state->marked, SIGTERM, askGroup);
    // Should the application crash before the forced kill, the watcher
    // judges again: it keeps the moment these servers were spared.
    for (const childprocess::SparedServer &server : p.state->marked.servers)
        ChildProcessGuard::watchSparedServer(server.pid, server.started, server.sparedAt);
}

void forceStop(quint64 id, bool atQuit = false)
{
    PendingStop p;
    {
        Registry &reg = registry();
        std::lock_guard guard(reg.lock);
        auto it = reg.pending.find(id);
        if (it == reg.pending.end())
            return;
        p = it->second;
        reg.pending.erase(it);
    }
    if (p.laterLook) {
        // A grace after the forced kill asked what the request had not
        // reached: what of it still runs goes now.
        std::lock_guard guard(p.state->lock);
        p.state->marked.looksAgain = false;
        childprocess::killMarked(p.state->marked);
        return;
    }
    // Not asked yet (the quit came first): the request's judgement holds
    // for the kill too.
    ask(p);
    const bool leaderRuns = stillRunning(p);
    // The whole group goes, whether or not its leader has exited: a child
    // that ignored the SIGTERM keeps the group (and so its number) alive.
    // A group whose processes have all gone may since have been replaced by
    // another one of the same number (the leader was reaped meanwhile), so
    // the number is signalled only while a process from before the stop is
    // still in it.
    if (p.ownGroup && ProcessLifecycle::groupHasMemberFrom(p.pid, p.stoppedAt))
        ::kill(-p.pid, SIGKILL);
    if (leaderRuns) {
        signalStopped(p, SIGKILL);
        Diagnostics::record(QStringLiteral("force-stopped unresponsive child process"));
    }
    // Descendants that left the group (a session of their own, a double
    // fork) go too, whether or not anything above them still runs. One the
    // request did not reach (its pass could not read it in time) is asked
    // now and goes a grace later, unless the application quits, when no
    // later look would come.
    bool spared = false;
    bool askedNow = false;
    {
        std::lock_guard guard(p.state->lock);
        p.state->marked.looksAgain = !atQuit;
        childprocess::killMarked(p.state->marked);
        spared = !p.state->marked.servers.empty();
        askedNow = !p.state->marked.askedLate.empty();
    }
    if (p.pidfd >= 0)
        ::close(p.pidfd);
    p.pidfd = -1;
    Registry &reg = registry();
    if (askedNow) {
        // Pending again, so that a quit before it kills what was asked.
        p.laterLook = true;
        {
            std::lock_guard guard(reg.lock);
            reg.pending.emplace(id, p);
        }
        QObject *context = reaperRuns(reg) ? reg.context : QCoreApplication::instance();
        Clock::current()->schedule(seconds(p.grace), context, [id] { forceStop(id); });
    }
    // What was spared is looked at once more a grace later, before it is
    // spared for good: a server may take a network socket late (a port
    // opened after a first build, a listener handed over), and what runs
    // below it may have been restarted.
    if (spared) {
        QObject *context = reaperRuns(reg) ? reg.context : QCoreApplication::instance();
        Clock::current()->schedule(seconds(p.grace), context, [state = p.state] {
            std::lock_guard guard(state->lock);
            state->marked.looksAgain = false;
            childprocess::killMarked(state->marked);
        });
    }
}

void forcePendingAtExit()
{
    ProcessLifecycle::forcePendingStopsNow();
}

} // namespace

void ProcessLifecycle::ignoreBrokenPipes()
{
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction sa = {};
        sa.sa_handler = SIG_IGN;
        sigemptyset(&sa.sa_mask);
        ::sigaction(SIGPIPE, &sa, nullptr);
    });
}

void ProcessLifecycle::prepare(QProcess &process)
{
    ignoreBrokenPipes();
    // The owner mark goes in the environment, which every descendant
    // inherits; stop() finds by it those that left the process group.
    QProcessEnvironment environment = process.processEnvironment();
    if (environment.isEmpty())
        environment = ChildEnvironment::processEnvironment();
    const QString mark = QString::fromStdString(childprocess::newOwnerMark());
    environment.insert(QString::fromLatin1(childprocess::ownerVariable), mark);
    process.setProcessEnvironment(environment);
    process.setProperty(ownerMarkProperty, mark);
    const pid_t parent = ::getpid();
    process.setChildProcessModifier([parent] {
        // In the child, between fork and exec: async-signal-safe calls only.
        ::setpgid(0, 0);
        // The group outlives the application by no more than the grace,
        // however the application ends.
        ChildProcessGuard::watchGroup(::getpid());
        // Where no watcher runs (none was started, or it has been killed
        // since), the child is told to terminate when the application dies
        // (a crash, SIGKILL). With one, the watcher ends the child when the
        // application dies, after it has looked at the processes as they
        // were: the kernel's signal would end the child first, and what the
        // child started would look detached. A parent that died before this
        // point is no longer the parent: the child then ends at once.
        if (!ChildProcessGuard::watcherRuns())
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent)
            ::_exit(128 + SIGTERM);
        childprocess::readyForExec();
    });
}

void ProcessLifecycle::stop(QProcess *process, double grace)
{
    if (!process || process->state() == QProcess::NotRunning)
        return;
    const auto pid = static_cast<pid_t>(process->processId());
    if (pid <= 0) {
        process->kill();
        return;
    }

    PendingStop p;
    p.pid = pid;
    // The QProcess has not reaped the child while we are on its thread, so
    // the number still names our child here.
    p.pidfd = childprocess::openPidFd(pid);
    // Its start, for where no pidfd could be had (started stays 0 when it
    // cannot be read: its number is then never signalled alone).
    childprocess::readRunning(pid, p.read);
    p.ownGroup = ::getpgid(pid) == pid;
    p.stoppedAt = bootTicksNow();
    p.grace = grace;
    p.state = std::make_shared<StopState>();
    p.state->marked.mark = process->property(ownerMarkProperty).toString().toStdString();
    // What is below the process now, while it is still the caller's: once
    // the caller drops it (a QProcess that goes kills its process), what it
    // started would look detached. Only its subtree is walked here, through
    // the kernel's lists of children, which wait on no process's memory;
    // the judgement, which reads every process's environment and sockets,
    // runs on the reaper thread.
    if (!p.state->marked.mark.empty()) {
        try {
            p.state->marked.before = std::make_shared<const childprocess::ProcessSubtree>(childprocess::readSubtree(pid));
        } catch (const std::bad_alloc &) {
            // Judged from the tree as the reaper finds it.
        }
    }
    if (p.ownGroup) {
        p.state->marked.spareGroup = pid; // signalled as a group
        p.state->marked.ownGroups.push_back(pid);
    }

    Registry &reg = registry();
    quint64 id;
    {
        std::lock_guard guard(reg.lock);
        id = reg.next++;
        reg.pending.emplace(id, p);
    }
    // The request and the forced kill run on the reaper thread, in that
    // order; where that cannot run, the request is made here and the kill
    // on the application's thread. Each read of the judgement is bounded
    // (see ProcScanThreads.h).
    if (reaperRuns(reg)) {
        QMetaObject::invokeMethod(reg.context, [p] { ask(p); }, Qt::QueuedConnection);
        Clock::current()->schedule(seconds(grace), reg.context, [id] { forceStop(id); });
    } else {
        ask(p);
        Clock::current()->schedule(seconds(grace), QCoreApplication::instance(), [id] { forceStop(id); });
    }
}

int ProcessLifecycle::pendingStops()
{
    Registry &reg = registry();
    std::lock_guard guard(reg.lock);
    return static_cast<int>(reg.pending.size());
}

bool ProcessLifecycle::groupHasMemberFrom(pid_t group, std::uint64_t bootTicks)
{
    return childprocess::groupHasMemberFrom(group, bootTicks);
}

std::uint64_t ProcessLifecycle::bootTicksNow()
{
    return childprocess::bootTicksNow();
}

void ProcessLifecycle::forcePendingStopsNow()
{
    std::vector<quint64> ids;
    {
        Registry &reg = registry();
        std::lock_guard guard(reg.lock);
        for (const auto &[id, p] : reg.pending)
            ids.push_back(id);
    }
    if (ids.empty())
        return;
    // The forced kills read /proc, which may be slow on a loaded machine:
    // they run on a thread of their own, and the caller (the quit, on the
    // GUI thread) waits for them only so long. What they have not done by
    // then the watcher does once the application has gone.
    struct Done {
        std::mutex lock;
        std::condition_variable finished;
        bool done = false;
    };
    auto done = std::make_shared<Done>();
    auto run = [ids, done] {
        for (quint64 id : ids)
            forceStop(id, true);
        std::lock_guard guard(done->lock);
        done->done = true;
        done->finished.notify_all();
    };
    try {
        std::thread(run).detach();
    } catch (const std::system_error &) {
        // No thread to be had (the user's process limit reached): the kills
        // run here, each of their reads still bounded.
        run();
        return;
    }
    std::unique_lock lock(done->lock);
    done->finished.wait_for(lock, forcedStopsWithin, [&done] { return done->done; });
}

} // namespace quelvar
