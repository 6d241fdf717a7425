// Delete Session's removal of a worktree whose agent left 100,000 untracked
// files (an un-ignored dependency folder), the user having accepted to lose
// each: the question's look, the removal's record and the confirmed
// removal, against `git status` of the same tree. Then one whose agent left
// 300,000 files Git ignores: how soon its removal has begun, and the next
// start's finishing of one cut right then.
#include "BenchSupport.h"

#include "services/git/ConfirmedRemovals.h"
#include "services/git/Worktree.h"
#include "services/git/WorktreeKeepRule.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QUuid>

#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

using namespace quelvar;

namespace {

constexpr int folderCount = 1000;
constexpr int filesPerFolder = 100;

// A repository with one commit, its worktrees in a scratch folder.
struct Scratch {
    QTemporaryDir root;
    QString repo = root.filePath(QStringLiteral("repo"));

    // With `ignored`, the repository's first commit ignores
    // "node_modules/".
    explicit Scratch(bool ignored = false)
    {
        // The support folder too: Delete's record of the removal goes there.
        qputenv("QUELVAR_HOME", root.filePath(QStringLiteral("support")).toLocal8Bit());
        QDir().mkpath(repo);
        GitService::setWorktreesBaseOverrideForTesting(root.filePath(QStringLiteral("worktrees")));
        bench::git(repo, {QStringLiteral("init"), QStringLiteral("-q")});
        QFile readme(repo + QStringLiteral("/README.md"));
        if (readme.open(QIODevice::WriteOnly))
            readme.write("# bench\n");
        readme.close();
        if (ignored) {
            QFile ignore(repo + QStringLiteral("/.gitignore"));
            if (ignore.open(QIODevice::WriteOnly))
                ignore.write("node_modules/\n");
        }
        bench::git(repo, {QStringLiteral("add"), QStringLiteral(".")});
        bench::git(repo, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("first")});
    }
};

// A new session's worktree holding `folders` times 100 files in
// "node_modules" (untracked, or ignored where the scratch ignores them).
std::optional<GitService::ManagedWorktree> worktreeWithUntrackedFiles(const Scratch &scratch, const QUuid &id,
                                                                      int folders = folderCount)
{
    const auto made = GitService::createManagedWorktree(scratch.repo, id, QStringLiteral("HEAD"));
    if (!made)
        return std::nullopt;
    for (int folder = 0; folder < folders; ++folder) {
        const QString path = made->path + QStringLiteral("/node_modules/pkg%1").arg(folder);
        QDir().mkpath(path);
        for (int file = 0; file < filesPerFolder; ++file) {
            QFile out(path + QStringLiteral("/index%1.js").arg(file));
            if (out.open(QIODevice::WriteOnly))
                out.write("module.exports = 1;\n");
        }
    }
    return made;
}

// The confirmed Delete: the removal with every change the question
// counted allowed to go, and its record's end. The question's own look,
// and the writing of the removal's record (on the session store's thread,
// before the session's files are deleted), are reported beside it.
void DeleteWorktreeWith100kUntrackedFiles(benchmark::State &state)
{
    Scratch scratch;
    double questionSeconds = 0;
    double recordSeconds = 0;
    qsizetype changes = 0;
    bool removed = true;
    for (auto _ : state) {
        state.PauseTiming();
        const QUuid id = QUuid::createUuid();
        const auto made = worktreeWithUntrackedFiles(scratch, id);
        if (!made) {
            state.SkipWithError("the worktree could not be made");
            break;
        }
        QElapsedTimer asking;
        asking.start();
        const GitService::WorktreeDeletionPreview asked = GitService::previewRemoveWorktree(scratch.repo, made->path, id);
        questionSeconds += double(asking.nsecsElapsed()) / 1e9;
        changes = asked.changes.size();
        const GitService::ConfirmedRemoval removal{id, scratch.repo, made->path, asked.changes,
                                                   GitService::answerTime()};
        QElapsedTimer recording;
        recording.start();
        if (!GitService::recordConfirmedRemoval(removal)) {
            state.SkipWithError("the removal could not be put on record");
            break;
        }
        recordSeconds += double(recording.nsecsElapsed()) / 1e9;
        state.ResumeTiming();
        const GitService::KeptLeftover left = GitService::finishConfirmedRemoval(removal);
        state.PauseTiming();
        removed = removed && left.kept == GitService::KeptBecause::nothing && !QFileInfo::exists(made->path);
        state.ResumeTiming();
    }
    if (!removed)
        state.SkipWithError("the worktree stayed");
    state.counters["question_s"] = benchmark::Counter(questionSeconds, benchmark::Counter::kAvgIterations);
    state.counters["record_s"] = benchmark::Counter(recordSeconds, benchmark::Counter::kAvgIterations);
    state.counters["changes"] = double(changes);
}
BENCHMARK(DeleteWorktreeWith100kUntrackedFiles)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// `git status` of the same tree, as the removal's check runs it: through
// GitTool, with the check's command line and environment, its output split
// into one entry a change.
void GitStatusOf100kUntrackedFiles(benchmark::State &state)
{
    Scratch scratch;
    const auto made = worktreeWithUntrackedFiles(scratch, QUuid::createUuid());
    if (!made) {
        state.SkipWithError("the worktree could not be made");
        return;
    }
    qsizetype changes = 0;
    for (auto _ : state) {
        const std::optional<QStringList> listed = GitService::worktreeDetail::uncommittedChanges(made->path);
        if (!listed) {
            state.SkipWithError("git status failed");
            break;
        }
        changes = listed->size();
    }
    state.counters["changes"] = double(changes);
}
BENCHMARK(GitStatusOf100kUntrackedFiles)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Seconds from its making until the folder at `path` is moved away, read
// from a thread of its own; negative when it never was.
class MoveWatch {
public:
    explicit MoveWatch(const QString &path) : m_fd(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK))
    {
        m_clock.start();
        if (m_fd < 0 || ::inotify_add_watch(m_fd, QFile::encodeName(path).constData(), IN_MOVE_SELF) < 0)
            return;
        m_thread = std::thread([this] {
            pollfd ready{m_fd, POLLIN, 0};
            while (!m_stop.load()) {
                if (::poll(&ready, 1, 20) > 0) {
                    m_seconds.store(double(m_clock.nsecsElapsed()) / 1e9);
                    return;
                }
            }
        });
    }
    ~MoveWatch() { seconds(); }
    // Stops watching: the time of the move, if it came.
    double seconds()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
        return m_seconds.load();
    }

private:
    int m_fd;
    QElapsedTimer m_clock;
    std::atomic<bool> m_stop{false};
    std::atomic<double> m_seconds{-1};
    std::thread m_thread;
};

// The confirmed Delete of a worktree holding 300,000 files Git ignores (a
// dependency folder an agent installed; nothing for the question to count):
// the whole removal, `begun_s` the time until its folder was set aside,
// after which a cut loses nothing the user kept, and `next_start_s` the next
// start's finishing of a removal cut right then.
void ConfirmedRemovalOf300kIgnoredFiles(benchmark::State &state)
{
    Scratch scratch(true);
    double begunSeconds = 0;
    double nextStartSeconds = 0;
    bool removed = true;
    for (auto _ : state) {
        state.PauseTiming();
        const QUuid id = QUuid::createUuid();
        const auto made = worktreeWithUntrackedFiles(scratch, id, 3000);
        const GitService::ConfirmedRemoval removal{id, scratch.repo, made ? made->path : QString(), {},
                                                   GitService::answerTime()};
        if (!made || !GitService::recordConfirmedRemoval(removal)) {
            state.SkipWithError("the worktree could not be made, or its removal put on record");
            break;
        }
        auto watch = std::make_unique<MoveWatch>(made->path);
        state.ResumeTiming();
        const GitService::KeptLeftover left = GitService::finishConfirmedRemoval(removal);
        state.PauseTiming();
        begunSeconds += watch->seconds();
        removed = removed && left.kept == GitService::KeptBecause::nothing && !QFileInfo::exists(made->path);

        // Cut right after it began: the folder set aside, Git's entry and
        // the record still there.
        const QUuid cutID = QUuid::createUuid();
        const auto cut = worktreeWithUntrackedFiles(scratch, cutID, 3000);
        const GitService::ConfirmedRemoval cutRemoval{cutID, scratch.repo, cut ? cut->path : QString(), {},
                                                      GitService::answerTime()};
        if (!cut || !GitService::recordConfirmedRemoval(cutRemoval) ||
            std::rename(QFile::encodeName(cut->path).constData(),
                        QFile::encodeName(GitService::setAsideFolderOf(cutID)).constData()) != 0) {
            state.SkipWithError("the cut removal could not be made");
            break;
        }
        QElapsedTimer finishing;
        finishing.start();
        GitService::finishConfirmedRemovals({});
        nextStartSeconds += double(finishing.nsecsElapsed()) / 1e9;
        removed = removed && GitService::confirmedRemovals().isEmpty() &&
                  !QFileInfo::exists(GitService::setAsideFolderOf(cutID));
        state.ResumeTiming();
    }
    if (!removed)
        state.SkipWithError("something of a removal stayed");
    state.counters["begun_s"] = benchmark::Counter(begunSeconds, benchmark::Counter::kAvgIterations);
    state.counters["next_start_s"] = benchmark::Counter(nextStartSeconds, benchmark::Counter::kAvgIterations);
}
BENCHMARK(ConfirmedRemovalOf300kIgnoredFiles)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return quelvar::bench::runBenchmarks<QCoreApplication>(argc, argv);
}
