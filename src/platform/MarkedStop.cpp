#include "platform/MarkedStop.h"

#include "platform/ChildProcessSupport.h"
#include "platform/OwnerMark.h"
#include "platform/ProcFiles.h"
#include "platform/ProcScanThreads.h"
#include "platform/ProcSockets.h"
#include "platform/ProcessTable.h"
#include "platform/SharedServerRule.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quelvar::childprocess {

namespace {

std::atomic<pid_t> testEnvironmentPid{0};
char testEnvironmentPath[512];

// What one pass learnt of one process (ScanList outcomes).
enum Seen : std::uint8_t {
    other = 1, // not the user's, gone, or its environment is not for us to read
    unmarked,  // read, carries no mark of the stop
    marked,    // read, carries it
};

// A marked process as the pass read it: its stat and a thread that runs.
struct Read {
    ProcStat stat;
    pid_t thread = 0;
};

// The state letter of thread `thread` of `pid`; 0 when unknown.
char threadState(pid_t pid, pid_t thread)
{
    if (thread == pid) {
        ProcStat stat;
        return readStat(pid, stat) ? stat.state : 0;
    }
    char path[96];
    char text[1024];
    std::snprintf(path, sizeof path, "/proc/%ld/task/%ld/stat", static_cast<long>(pid), static_cast<long>(thread));
    if (readProcFile(path, text, sizeof text) <= 0)
        return 0;
    const char *close = std::strrchr(text, ')');
    return close && close[1] == ' ' ? close[2] : 0;
}

// Reads process `pid` for a pass over `mark` into `read`. `onCaller`: no
// helper thread watches, so a process waiting in the kernel (state D), the
// kind whose memory may stay locked, is not read.
std::uint8_t examine(pid_t pid, uid_t user, const std::string &mark, Read &read, bool onCaller)
{
    char path[96];
    std::snprintf(path, sizeof path, "/proc/%ld", static_cast<long>(pid));
    struct stat info {};
    if (::stat(path, &info) != 0 || info.st_uid != user)
        return other;
    const bool substitute = pid == testEnvironmentPid.load();
    bool haveStat = false;
    if (onCaller) {
        if (!readStat(pid, read.stat) || (read.thread = liveThreadOf(pid, read.stat)) == 0)
            return other;
        haveStat = true;
        if (substitute || threadState(pid, read.thread) == 'D')
            return ScanList::unanswered;
    }
    thread_local std::string environment;
    std::snprintf(path, sizeof path, "/proc/%ld/environ", static_cast<long>(pid));
    const bool opened = readWholeProcFile(substitute ? testEnvironmentPath : path, environment);
    if (!opened || environment.empty()) {
        if (!opened && (errno == EMFILE || errno == ENFILE))
            return ScanList::unanswered;
        // A leader that has exited has no environment left to show; the
        // other threads, which run on, share the one it had.
        if (!haveStat && (!readStat(pid, read.stat) || (read.thread = liveThreadOf(pid, read.stat)) == 0))
            return other;
        haveStat = true;
        if (read.thread == pid)
            return opened ? unmarked : other;
        std::snprintf(path, sizeof path, "/proc/%ld/task/%ld/environ", static_cast<long>(pid),
                      static_cast<long>(read.thread));
        if (!readWholeProcFile(path, environment))
            return errno == EMFILE || errno == ENFILE ? ScanList::unanswered : std::uint8_t{other};
    }
    if (!isMarkOrBelow(environmentValue(environment, ownerVariable), mark))
        return unmarked;
    if (!haveStat && (!readStat(pid, read.stat) || (read.thread = liveThreadOf(pid, read.stat)) == 0))
        return other;
    return marked;
}

// Servers spared by stops of this process (and, in the watcher, by the
// application's): each keeps the moment it was first spared.
struct SparedRegistry {
    std::mutex lock;
    std::vector<SparedServer> servers;
};

SparedRegistry &sparedRegistry()
{
    static auto *registry = new SparedRegistry; // never deleted: stops may run at exit
    return *registry;
}

std::optional<std::uint64_t> sparedSince(pid_t pid, std::uint64_t started)
{
    SparedRegistry &registry = sparedRegistry();
    std::lock_guard guard(registry.lock);
    for (const SparedServer &s : registry.servers) {
        if (s.pid == pid && s.started == started)
            return s.sparedAt;
    }
    return std::nullopt;
}

bool inGroups(pid_t group, const std::vector<pid_t> &groups)
{
    return std::find(groups.begin(), groups.end(), group) != groups.end();
}

MarkedScan scanAndSignal(MarkedStop &stop, int sig, const std::function<void()> &afterJudging)
{
    MarkedScan result;
    const std::uint64_t listedAt = bootTicksNow();
    if (sig == SIGTERM && stop.requestedAt == 0)
        stop.requestedAt = listedAt;
    // Whatever starts later than this began after the judgement did.
    const std::uint64_t passStart = stop.before ? stop.before->takenAt : listedAt;
    const pid_t self = ::getpid();
    std::vector<pid_t> pids;
    if (!forEachProcess([&](pid_t pid) {
            if (pid != self)
                pids.push_back(pid);
        })) {
        // Not even /proc could be listed: nothing is known this pass.
        result.unanswered = 1;
        if (!stop.judged && afterJudging)
            afterJudging();
        stop.judged = true;
        return result;
    }
    // What the reads write is shared with helpers that may outlive the pass.
    auto reads = std::make_shared<std::vector<Read>>(pids.size());
    auto list = std::make_shared<ScanList>(
        pids, [reads, pids, mark = stop.mark, user = ::geteuid()](size_t i, bool onCaller) {
            return examine(pids[i], user, mark, (*reads)[i], onCaller);
        });
    readWithin(list);

    std::unordered_map<pid_t, Read> found;
    std::unordered_set<pid_t> unansweredPids;
    for (size_t i = 0; i < list->size(); ++i) {
        const std::uint8_t seen = list->outcome(i);
        if (seen == marked)
            found.emplace(list->pid(i), (*reads)[i]);
        else if (seen == ScanList::unanswered) {
            ++result.unanswered;
            unansweredPids.insert(list->pid(i));
        }
    }

    // Processes above marked ones that carry no mark, read when a walk up
    // the tree passes them.
    std::unordered_map<pid_t, ProcStat> others;
    const auto lookup = [&](pid_t pid, ProcStat &out) {
        if (const auto it = found.find(pid); it != found.end()) {
            out = it->second.stat;
            return true;
        }
        if (const auto it = others.find(pid); it != others.end()) {
            out = it->second;
            return true;
        }
        if (!readRunning(pid, out))
            return false;
        others.emplace(pid, out);
        return true;
    };
    const pid_t application = applicationProcess();
    const pid_t ownSession = applicationSession();
    const auto detached = [&](pid_t pid, const ProcStat &stat) {
        // Below the stopped process when the stop began: its caller may have
        // ended that process since, and what it started would now look
        // detached.
        if (stop.before && stop.before->holds(pid, stat.started))
            return false;
        if (stat.session == ownSession || inGroups(stat.group, stop.ownGroups))
            return false;
        pid_t up = stat.parent;
        for (int depth = 0; depth < 4096 && up > 1; ++depth) {
            if (up == application || found.contains(up))
                return false;
            ProcStat above;
            if (!lookup(up, above))
                return true;
            if (inGroups(above.group, stop.ownGroups))
                return false;
            up = above.parent;
        }
        return true;
    };

    const SharedServerRule &rule = SharedServerRule::forThisProcess();
    SocketTable table;
    std::unordered_map<pid_t, HeldSockets> heldBy;
    const auto held = [&](pid_t pid) -> const HeldSockets & {
        auto it = heldBy.find(pid);
        if (it == heldBy.end())
            it = heldBy.emplace(pid, heldSockets(pid, table, rule)).first;
        return it->second;
    };

    std::unordered_map<pid_t, SparedServer> servers; // by pid
    if (!stop.judged) {
        for (const auto &[pid, read] : found) {
            // Only what ran when the stop began can have been detached then.
            if ((stop.before && read.stat.started > stop.before->takenAt) || !detached(pid, read.stat) ||
                !SharedServerRule::isSharedServer(held(pid)))
                continue;
            servers.emplace(pid, SparedServer{pid, read.stat.started,
                                              sparedSince(pid, read.stat.started).value_or(passStart)});
        }
    } else {
        for (const SparedServer &server : stop.servers) {
            // A server whose environment did not answer this time is still
            // the one spared while it is the same process: what runs below
            // it is judged as below it, not as jobs that lost their server.
            const auto it = found.find(server.pid);
            ProcStat now;
            const bool same = it != found.end()
                                  ? it->second.stat.started == server.started
                                  : unansweredPids.contains(server.pid) && readRunning(server.pid, now) &&
                                        now.started == server.started;
            if (same && SharedServerRule::isSharedServer(held(server.pid)))
                servers.emplace(server.pid, server);
        }
    }

    // The spared server nearest above `pid`, through marked processes as
    // they are now, and the server's child on the way (the branch's first).
    struct Below {
        pid_t server = 0;
        pid_t first = 0;
    };
    const auto belowServer = [&](pid_t pid) {
        for (int depth = 0; depth < 4096; ++depth) {
            const auto it = found.find(pid);
            if (it == found.end())
                break;
            if (servers.contains(it->second.stat.parent))
                return Below{it->second.stat.parent, pid};
            pid = it->second.stat.parent;
        }
        return Below{};
    };
    // The branches below the spared servers. A server found to run a
    // network server outside a window is no shared server: it goes, and
    // what was below it is judged again without it.
    const auto leadsWindow = [](pid_t pid, const ProcStat &stat) { return stat.session == pid && stat.terminal != 0; };
    std::unordered_map<pid_t, bool> windowAfterReading; // a branch's first, read again
    std::map<std::pair<pid_t, pid_t>, ServerBranch> branches;
    for (int round = 0; round < 64; ++round) {
        std::map<std::pair<pid_t, pid_t>, std::vector<pid_t>> members;
        for (const auto &[pid, read] : found) {
            if (const Below at = belowServer(pid); at.server != 0 && !servers.contains(pid))
                members[{at.server, at.first}].push_back(pid);
        }
        branches.clear();
        for (const auto &[at, pids] : members) {
            const ProcStat &first = found.at(at.second).stat;
            const std::uint64_t since = servers.at(at.first).sparedAt;
            ServerBranch &branch = branches[at];
            branch.window = leadsWindow(at.second, first);
            branch.openedAfterSpare = first.started > since;
            if (branch.window && branch.openedAfterSpare)
                continue; // the user's, whatever it holds: nothing to read
            for (pid_t pid : pids) {
                const HeldSockets &sockets = held(pid);
                branch.tcpListener = branch.tcpListener || sockets.tcpListeners > 0;
                branch.networkSinceSpare =
                    branch.networkSinceSpare || (sockets.notUnix > 0 && found.at(pid).stat.started > since);
            }
            // A window's first process leads its session on its terminal
            // before it runs anything, so what its branch was seen to hold
            // came after: a window that was still being opened when the pass
            // listed it is one by now.
            if (!branch.window) {
                auto it = windowAfterReading.find(at.second);
                if (it == windowAfterReading.end()) {
                    ProcStat now;
                    it = windowAfterReading
                             .emplace(at.second, readStat(at.second, now) && now.started == first.started &&
                                                     leadsWindow(at.second, now))
                             .first;
                }
                branch.window = it->second;
            }
        }
        bool changed = false;
        for (const auto &[at, branch] : branches) {
            if (SharedServerRule::fateOf(branch) == BranchFate::serverGoes && servers.erase(at.first) > 0)
                changed = true;
        }
        if (!changed)
            break;
    }

    if (!stop.judged) {
        stop.judged = true;
        for (const auto &[pid, server] : servers) {
            rememberSparedServer(server);
            stop.servers.push_back(server);
        }
        if (afterJudging)
            afterJudging();
    }

    const auto holds = [](const std::vector<KnownProcess> &list, const KnownProcess &process) {
        return std::find(list.begin(), list.end(), process) != list.end();
    };
    for (const auto &[pid, read] : found) {
        const KnownProcess known{pid, read.stat.started};
        if (stop.spareGroup > 0 && read.stat.group == stop.spareGroup) {
            if (sig == SIGTERM)
                stop.asked.push_back(known); // the caller asks the group
            continue;
        }
        if (servers.contains(pid))
            continue;
        if (const Below at = belowServer(pid); at.server != 0) {
            const BranchFate fate = SharedServerRule::fateOf(branches[{at.server, at.first}]);
            if (fate == BranchFate::stays || (fate == BranchFate::networkGoes && held(pid).notUnix == 0))
                continue;
        }
        // A forced kill that is looked after asks first what was there when
        // the request went out but did not get it, and leaves it its grace.
        int send = sig;
        if (sig == SIGKILL && stop.looksAgain) {
            if (holds(stop.askedLate, known))
                continue;
            if (stop.requestedAt != 0 && read.stat.started <= stop.requestedAt && !holds(stop.asked, known))
                send = SIGTERM;
        }
        if (send == 0 ? ::kill(pid, 0) == 0 : signalSameProcess(pid, read.stat, send)) {
            if (send == SIGTERM)
                stop.asked.push_back(known);
            if (send != sig)
                stop.askedLate.push_back(known);
            else
                ++result.signalled;
        }
    }
    return result;
}

} // namespace

void rememberSparedServer(const SparedServer &server)
{
    SparedRegistry &registry = sparedRegistry();
    std::lock_guard guard(registry.lock);
    for (SparedServer &s : registry.servers) {
        if (s.pid == server.pid && s.started == server.started) {
            s.sparedAt = std::min(s.sparedAt, server.sparedAt);
            return;
        }
    }
    if (registry.servers.size() >= 256) {
        std::erase_if(registry.servers, [](const SparedServer &s) {
            ProcStat stat;
            return !readRunning(s.pid, stat) || stat.started != s.started;
        });
        if (registry.servers.size() >= 256)
            registry.servers.erase(registry.servers.begin());
    }
    registry.servers.push_back(server);
}

void setEnvironmentSourceForTesting(pid_t pid, const char *path)
{
    std::snprintf(testEnvironmentPath, sizeof testEnvironmentPath, "%s", path ? path : "");
    testEnvironmentPid.store(path ? pid : 0);
}

MarkedScan signalMarked(MarkedStop &stop, int sig, const std::function<void()> &afterJudging)
{
    if (stop.mark.empty()) {
        if (!stop.judged && afterJudging)
            afterJudging();
        stop.judged = true;
        return {};
    }
    try {
        return scanAndSignal(stop, sig, afterJudging);
    } catch (...) {
        // Out of memory, most likely: this pass knows nothing, a later one
        // asks again.
        if (!stop.judged) {
            stop.judged = true;
            if (afterJudging)
                afterJudging();
        }
        MarkedScan failed;
        failed.unanswered = 1;
        return failed;
    }
}

void killMarked(MarkedStop &stop)
{
    // A killed process lingers for a moment before it is a zombie, so a
    // pass may count it again; a few passes settle it. A process that did
    // not answer may be ours: it is asked for a few passes more.
    for (int pass = 0; pass < 50; ++pass) {
        const MarkedScan scan = signalMarked(stop, SIGKILL);
        if (scan.signalled == 0 && (scan.unanswered == 0 || pass >= 5))
            return;
        timespec step{0, 10'000'000};
        ::nanosleep(&step, nullptr);
    }
}

} // namespace quelvar::childprocess
