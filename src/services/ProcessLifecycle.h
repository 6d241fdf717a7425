#pragma once

#include <QString>
#include <QStringList>

#include <cstdint>

#include <sys/types.h>

class QProcess;

namespace quelvar {

// Starting and stopping the long-lived child processes that other parts start
// and read themselves (the agent's app-server and exec processes, subagent
// runs).
//
// A process set up with prepare() starts with the limit on open files the
// application was started with, in its own process group and with an owner
// mark in its environment (see childprocess::newOwnerMark), so
// stop() reaches the agent together with everything it started, also what
// left the group (`setsid`, a double fork): SIGTERM to the group and to every
// marked process (but the user's shared servers, judged before the first
// signal: see childprocess::signalMarked), then SIGKILL to them `grace`
// seconds later, whether or not the process itself has exited meanwhile (a
// child that ignores SIGTERM goes too), and what was spared is looked at once
// more `grace` seconds after that. What is below the process is read on the
// caller's thread, before stop() returns, while the process is still the
// caller's (a walk down its subtree, no read that waits on a process's
// memory); the judgement, the request and the forced kill run on a background
// thread of their own (on the caller's and the application's when none can be
// made), the kill scheduled on the current Clock, so nothing depends on the
// caller's event loop. Nothing signals a process that merely reuses the
// number.
class ProcessLifecycle {
public:
    // Every caller passes this grace, in seconds.
    static constexpr double defaultGrace = 1.5;

    // Call after setting the process's environment, if it has one of its
    // own, and before process.start(): the child gets its owner mark, its
    // own process group, an empty signal mask and the default signal
    // dispositions (SIGPIPE is ignored in the application, and ignored
    // signals would otherwise be inherited), and, where no watcher runs
    // (ChildProcessGuard), SIGTERM when the application dies. Also makes sure
    // SIGPIPE is ignored here. The death signal follows the thread that
    // starts the process: start it from a thread that lives as long as the
    // process should.
    static void prepare(QProcess &process);

    // Asks a running process (and its group, when it has one of its own) to
    // terminate, and schedules a forced kill after `grace` seconds. Returns
    // once its subtree is read (see above); the request follows on the reaper
    // thread at once, judging what is the user's before anything is
    // signalled. Does nothing when the process is null or not running. Keep the
    // QProcess object alive until it has finished: destroying a running
    // QProcess kills it at once (its subtree was read already, so a job it
    // left behind is not taken for a detached one).
    static void stop(QProcess *process, double grace = defaultGrace);

    // Forced kills scheduled by stop() that have not run yet.
    static int pendingStops();
    // Runs every pending forced-kill check now, on a thread of its own (on
    // the caller's when none can be made), and waits for them a few seconds
    // at most. Registered to run when the
    // application object is destroyed, so no child in its grace period is
    // left behind when the application quits.
    static void forcePendingStopsNow();

    // Whether process group `group` still holds a process that already ran
    // at `bootTicks` (clock ticks since boot, as /proc counts a process's
    // start). Once every member of a group is gone its
    // number is free, and a new process may lead a group of that number; all
    // of that group's processes start later. So a group that holds such an
    // older process is still the one that was there at `bootTicks`.
    static bool groupHasMemberFrom(pid_t group, std::uint64_t bootTicks);
    // Now, in the ticks groupHasMemberFrom() takes.
    static std::uint64_t bootTicksNow();

    // Makes SIGPIPE harmless for the application: a write to a pipe whose
    // reader has gone fails with EPIPE instead of ending the process.
    // Idempotent; called by every entry point that starts a child.
    static void ignoreBrokenPipes();
};

} // namespace quelvar
