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

    // The folder as it is now: a later change of the session's worktree
    // does not move a run that is already being prepared.
    QString workingFolder = workingURL().toLocalFile();
    const QUuid runID = run->id();
    runDelegation(run, runID, std::move(workingFolder), profile, apiKey, codexPath);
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
