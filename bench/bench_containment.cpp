// The cost of one pass over the user's processes for marked ones, beside a
// plain walk over the same processes (a stat and an environment read each),
// with about 2,000 processes of the user: the benchmark starts sleeping
// processes up to that number (bounded, and ended with it), a few of them
// marked, and measures both walks.

#include "platform/MarkedStop.h"
#include "platform/OwnerMark.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int targetProcesses = 2000;
constexpr int markedProcesses = 20;

// Calls `each(pid)` for every numbered entry of /proc.
template <typename Each>
void forEachPid(Each each)
{
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return;
    while (const dirent *entry = ::readdir(proc)) {
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid > 0 && *end == '\0')
            each(static_cast<pid_t>(pid));
    }
    ::closedir(proc);
}

// One walk as plain as it gets: every process of the user's, its stat and
// its whole environment read. The number of processes read.
int plainWalk()
{
    const uid_t user = ::geteuid();
    int read = 0;
    char path[64];
    char buffer[16384];
    forEachPid([&](pid_t pid) {
        std::snprintf(path, sizeof path, "/proc/%d", pid);
        struct stat info {};
        if (::stat(path, &info) != 0 || info.st_uid != user)
            return;
        std::snprintf(path, sizeof path, "/proc/%d/environ", pid);
        const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return;
        while (::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::close(fd);
        ++read;
    });
    return read;
}

// The sleeping processes: forked children that wait to be killed (and die
// with this process), and a few marked ones.
class Sleepers {
public:
    Sleepers()
    {
        int existing = 0;
        const uid_t user = ::geteuid();
        forEachPid([&](pid_t pid) {
            char path[64];
            std::snprintf(path, sizeof path, "/proc/%d", pid);
            struct stat info {};
            if (::stat(path, &info) == 0 && info.st_uid == user)
                ++existing;
        });
        mark = "bench-" + std::to_string(::getpid());
        std::string variable = std::string(quelvar::childprocess::ownerVariable) + '=' + mark;
        char *environment[] = {variable.data(), nullptr};
        char program[] = "/bin/sleep";
        char seconds[] = "600";
        char *arguments[] = {program, seconds, nullptr};
        for (int i = 0; i < markedProcesses; ++i) {
            pid_t pid = 0;
            if (::posix_spawn(&pid, program, nullptr, nullptr, arguments, environment) == 0)
                m_children.push_back(pid);
        }
        const pid_t parent = ::getpid();
        for (int i = existing + markedProcesses; i < targetProcesses; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (::getppid() != parent)
                    ::_exit(0);
                for (;;)
                    ::pause();
            }
            if (pid < 0)
                break;
            m_children.push_back(pid);
        }
    }
    ~Sleepers()
    {
        for (pid_t pid : m_children)
            ::kill(pid, SIGKILL);
        for (pid_t pid : m_children)
            ::waitpid(pid, nullptr, 0);
    }

    std::string mark;

private:
    std::vector<pid_t> m_children;
};

Sleepers *sleepers = nullptr;

void BM_PlainWalk(benchmark::State &state)
{
    int read = 0;
    for (auto _ : state)
        read = plainWalk();
    state.counters["processes"] = read;
}

void BM_MarkedScan(benchmark::State &state)
{
    int signalled = 0;
    for (auto _ : state) {
        quelvar::childprocess::MarkedStop stop;
        stop.mark = sleepers->mark;
        signalled = quelvar::childprocess::signalMarked(stop, 0).signalled;
    }
    state.counters["marked"] = signalled;
}

BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond)->Repetitions(30)->ReportAggregatesOnly(true);
BENCHMARK(BM_MarkedScan)->Unit(benchmark::kMillisecond)->Repetitions(30)->ReportAggregatesOnly(true);

} // namespace

int main(int argc, char **argv)
{
    quelvar::childprocess::instanceMark();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    Sleepers started;
    sleepers = &started;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
