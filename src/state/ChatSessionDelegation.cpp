#include "core/AgentProfile.h"
#include "core/BlockingWork.h"
#include "core/RawEnum.h"
#include "protocol/Text.h"
#include "services/git/Worktree.h"
#include "state/ChatSession.h"
#include "state/SubagentRun.h"

#include <QPointer>

#include <utility>

namespace quelvar {

namespace {

const QString kTooManySubagents = QStringLiteral("Too many subagents running at once — let one finish first.");
const QString kTooManySubagentsImage = QStringLiteral("hourglass");
const QString kNoWorktree =
    QStringLiteral("Couldn't create an isolated git worktree. Subagents never run in the parent workspace.");
const QString kTaskHeading = QStringLiteral("\n\n# Task\n");
const QString kBaseCommit = QStringLiteral("HEAD");

bool isLive(const SubagentRun &run)
{
    return run.status() == SubagentStatus::queued || run.status() == SubagentStatus::running;
}

} // namespace

void ChatSession::delegate(const AgentProfile &profile, const QString &task, const QString &apiKey,
                           const QString &codexPath)
{
    if (m_shutDown)
        return;
    const QString trimmed = text::trimWhiteSpace(task);
    if (trimmed.isEmpty())
        return;

    int live = 0;
    for (const std::shared_ptr<SubagentRun> &run : std::as_const(m_activeSubagents)) {
        if (isLive(*run))
            ++live;
    }
    if (live >= maxLiveSubagents) {
        postSystemNote(kTooManySubagents, kTooManySubagentsImage);
        return;
    }

    auto run = std::make_shared<SubagentRun>(profile.name, trimmed);
    QList<std::shared_ptr<SubagentRun>> runs = m_activeSubagents;
    runs.append(run);
    setActiveSubagents(std::move(runs));
    appendEntry(makeSubagentEntry(run));
    persist();

    // The run branches from the session's own worktree: while that is
    // being made, the run waits for it. The folder is taken then: a later
    // change of the session's worktree does not move a run already being
    // prepared.
    std::weak_ptr<SubagentRun> weakRun = run;
    whenWorkspaceSettled([this, weakRun, runID = run->id(), profile, apiKey, codexPath] {
        runDelegation(weakRun, runID, workingURL().toLocalFile(), profile, apiKey, codexPath);
    });
}

QCoro::Task<> ChatSession::runDelegation(std::weak_ptr<SubagentRun> weakRun, QUuid runID, QString workingFolder,
                                         AgentProfile profile, QString apiKey, QString codexPath)
{
    QPointer<ChatSession> self(this);

    auto job = [workingFolder, runID]() -> std::optional<QString> {
        // Git would take an empty folder for the current directory.
        if (workingFolder.isEmpty())
            return std::nullopt;
        std::optional<GitService::ManagedWorktree> worktree =
            GitService::createManagedWorktree(workingFolder, runID, kBaseCommit);
        if (!worktree)
            return std::nullopt;
        return worktree->path;
    };
    auto creation = BlockingWork::run(BlockingWork::utilityQueue(), std::move(job));
    const std::optional<QString> worktreePath = co_await creation;

    // A session deleted or shut down meanwhile takes no more news of its
    // runs; a worktree already made stays on disk.
    const std::shared_ptr<SubagentRun> run = weakRun.lock();
    if (!self || !run || m_shutDown)
        co_return;

    if (!worktreePath) {
        run->setError(kNoWorktree);
        run->setStatus(SubagentStatus::failed);
        persist();
        co_return;
    }

    run->configureWorkspace(workingFolder, *worktreePath);
    // On record before the agent works there, so a crash now leaves a
    // worktree the next start knows.
    auto saving = persistNow();
    co_await saving;
    if (!self || m_shutDown || weakRun.expired())
        co_return;

    const bool profileNamesModel = profile.model && !profile.model->isEmpty();
    CodexLaunchConfig config;
    config.codexPath = codexPath;
    config.repo = *worktreePath;
    config.model = profileNamesModel ? *profile.model : m_modelID;
    // A profile may narrow the session's sandbox; one from the repository
    // can never widen it.
    config.sandbox = profile.effectiveSandbox(m_sandbox);
    config.wireAPI = m_wireAPI;
    config.apiKey = apiKey;
    config.approvalPolicy = m_approvalPolicy;
    if (!profileNamesModel && m_reasoningEffort)
        config.reasoningEffort = rawValue(*m_reasoningEffort);

    const QString prompt = profile.developerInstructions + kTaskHeading + run->task();
    run->start(prompt, config);
    persist();
}

} // namespace quelvar
