// Delete Session's removal of a worktree whose agent left 100,000 untracked
// files (an un-ignored dependency folder), the user having accepted to lose
// each: the question's look, the removal's record and the confirmed
// removal, against `git status` of the same tree.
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

using namespace quelvar;

namespace {

constexpr int folderCount = 1000;
constexpr int filesPerFolder = 100;

// A repository with one commit, its worktrees in a scratch folder.
struct Scratch {
    QTemporaryDir root;
    QString repo = root.filePath(QStringLiteral("repo"));

    Scratch()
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
        bench::git(repo, {QStringLiteral("add"), QStringLiteral("README.md")});
        bench::git(repo, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("first")});
    }
};

// A new session's worktree holding 100,000 untracked files.
std::optional<GitService::ManagedWorktree> worktreeWithUntrackedFiles(const Scratch &scratch, const QUuid &id)
{
    const auto made = GitService::createManagedWorktree(scratch.repo, id, QStringLiteral("HEAD"));
    if (!made)
        return std::nullopt;
    for (int folder = 0; folder < folderCount; ++folder) {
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
        const GitService::ConfirmedRemoval removal{id, scratch.repo, made->path, asked.changes};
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

} // namespace

int main(int argc, char **argv)
{
    return quelvar::bench::runBenchmarks<QCoreApplication>(argc, argv);
}
