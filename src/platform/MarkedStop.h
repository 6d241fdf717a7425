#pragma once

// Ending everything that carries a mark (see OwnerMark.h), but the user's
// shared servers and what is theirs.
//
// What holds:
//  - Every process of this user but this one whose environment sets the
//    owner variable to the stop's mark or to a mark below it is signalled,
//    whatever group, session or parent it has, and whatever the state of
//    its first thread (a process whose leader thread has exited is read and
//    signalled through a thread that runs).
//  - Which marked processes are the user's shared servers is judged once,
//    by the first pass, before anything is signalled (`afterJudging` runs
//    right after, for the caller's own signals): the signals change the
//    tree, and once the agent has gone a job it started with `setsid`
//    would look like a daemon that left on its own. Where the stopping side
//    read what was below the stopped process when the stop began
//    (`before`, before its caller could drop that process), what was there
//    is never detached. A shared server is a marked process that
//     - was there and detached when the stop began: not below the stopped
//       process then, in a session other than the application's, and no
//       process above it (its parent, their parents) is marked, is the
//       application, or is in one of `ownGroups`; and
//     - is a shared server by SharedServerRule: it listens at a place the
//       user's own clients look at, and holds no socket but Unix-domain ones
//       (a connection master under ~/.ssh may keep the TCP connections it
//       made), in any of its descriptor tables; and
//     - runs no network server outside a window (SharedServerRule::fateOf).
//    Later passes spare only what the first one spared, and only while it
//    still meets all of that: a server that took a network socket since (a
//    port opened late, a listener handed over) goes at the next pass. One
//    whose environment does not answer in a later pass is still the server
//    spared while it is the same process, with what runs below it.
//  - Below a spared server each branch is judged by SharedServerRule::
//    fateOf, at every pass: a window the user opened in it since the spare
//    stays whatever it holds; elsewhere what holds a socket other than
//    Unix-domain goes, with its whole branch once something there started
//    since the spare (a restart).
//  - A server once spared, in this process, stays spared for every later
//    stop (rememberSparedServer), from the moment it was first spared,
//    which tells the user's windows opened since from what was there. The
//    watcher is told of spared servers, so a crash keeps the same moment.
//  - Every marked process that was there when the request (the first pass
//    that sends SIGTERM) went out gets the request before it is killed,
//    where its caller looks again a grace after the forced kill
//    (`looksAgain`): one whose read did not answer the request's pass, and
//    one judged the user's then that goes at the forced kill, is asked
//    there and killed at that later look.
//  - Only what will be signalled is pinned with a pidfd, checked to be the
//    process that was read (same start), so a process that merely reuses a
//    number is never signalled. Without pidfds, by number right after the
//    same check.
//  - A read that does not come back within a short bound (see
//    ProcScanThreads.h), or that cannot be made (no descriptor left), is
//    counted as unanswered and asked again in a later pass.
//  - Exited processes (zombies whose every thread has exited) do not count.
//    Nothing throws.

#include "platform/ProcessTable.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace quelvar::childprocess {

// What one pass over the user's processes found.
struct MarkedScan {
    int signalled = 0;  // marked processes the signal went to
    int unanswered = 0; // processes whose environment could not be read (in time, or at all)
};

// A process by its number and its start (clock ticks after boot).
struct KnownProcess {
    pid_t pid = 0;
    std::uint64_t started = 0;

    friend bool operator==(const KnownProcess &, const KnownProcess &) = default;
};

// A shared server, as the stop that spared it read it.
struct SparedServer {
    pid_t pid = 0;
    std::uint64_t started = 0;  // its start, in clock ticks after boot
    std::uint64_t sparedAt = 0; // when it was first spared, the same ticks
};

// One stop of marked processes, kept across its passes: the signals first,
// the forced kill after the grace.
struct MarkedStop {
    std::string mark;
    // Members of this process group are left to the caller (0: none).
    pid_t spareGroup = 0;
    // Process groups the stopping side started: a process inside one of
    // them, or below a process inside one, is not detached.
    std::vector<pid_t> ownGroups;
    // The stopped process and what was below it when the stop began, read
    // before its caller could end that process (null: the first pass reads
    // the tree as it is then).
    std::shared_ptr<const ProcessSubtree> before;
    // The caller looks again a grace after the forced kill (see above); it
    // clears this for that look, and for a forced kill no look follows.
    bool looksAgain = false;

    // Filled by the first pass.
    bool judged = false;
    std::vector<SparedServer> servers;
    // Filled by the passes: when the request's pass began (boot ticks; 0
    // before it), what got the request, and what of it a forced kill's
    // pass asked (to be killed at the later look).
    std::uint64_t requestedAt = 0;
    std::vector<KnownProcess> asked;
    std::vector<KnownProcess> askedLate;
};

// Sends `sig` to every marked process `stop` does not spare (see above);
// `afterJudging` runs once, after the first pass judged and before it
// signals anything. Signal 0 only counts.
MarkedScan signalMarked(MarkedStop &stop, int sig, const std::function<void()> &afterJudging = {});

// SIGKILL for every marked process `stop` does not spare, repeated until
// none is left or a short bound runs out (a process may fork while the
// first pass runs).
void killMarked(MarkedStop &stop);

// Notes that `server` was spared, at `server.sparedAt` unless it was
// already noted earlier. Judgements in this process keep that moment. A
// process that has gone is forgotten when room is needed.
void rememberSparedServer(const SparedServer &server);

// Makes the scans read `path` in place of the environment of process `pid`
// (0: none): a test's stand-in for a process whose memory cannot be read.
void setEnvironmentSourceForTesting(pid_t pid, const char *path);

} // namespace quelvar::childprocess
