#include "state/ChatSession.h"
#include "state/ChatSessionTurnEnds.h"

#include "core/BlockingWork.h"
#include "protocol/Text.h"
#include "services/git/GitService.h"

namespace quelvar {

// What one refresh reads of the working folder.
struct ChatSession::RepoMeta {
    std::optional<int> changedSinceBaseline;
    std::optional<QString> branch;
    int changedFileCount = 0;
};

// ---- plan and acceptance criteria

void ChatSession::replacePlan(const QString &plan)
{
    mutateWorkState([&](SessionWorkState &state) {
        state.plan = text::trimWhiteSpace(plan);
        state.updatedAt = Timestamp::now();
    });
    mutateWorkState([&](SessionWorkState &state) { state.updateTasks(plan); });
}

void ChatSession::setAcceptanceCriteria(const QString &criteria)
{
    mutateWorkState([&](SessionWorkState &state) { state.acceptanceCriteria = criteria; });
    mutateWorkState([](SessionWorkState &state) { state.updatedAt = Timestamp::now(); });
}

// ---- goal

void ChatSession::setGoal(const QString &text)
{
    const QString trimmed = text::trimWhiteSpace(text);
    if (trimmed.isEmpty())
        return;
    assignGoal(SessionGoal{text::graphemePrefix(trimmed, goalLimit), false});
    persist();
}

void ChatSession::clearGoal()
{
    assignGoal(std::nullopt);
    persist();
}

void ChatSession::setGoalPaused(bool paused)
{
    if (!m_goal)
        return;
    SessionGoal goal = *m_goal;
    goal.isPaused = paused;
    assignGoal(std::move(goal));
    persist();
}

// ---- notes

void ChatSession::postSystemNote(const QString &text, const QString &systemImage)
{
    if (endsWithNote(text))
        return;
    appendNote(text, systemImage);
    persist();
}

QCoro::Task<> ChatSession::persistNow()
{
    if (!onPersistNow) {
        persist();
        co_return;
    }
    // The callback may be replaced while its save runs.
    const std::function<QCoro::Task<>()> save = onPersistNow;
    QCoro::Task<> saving = save();
    co_await saving;
}

bool ChatSession::endsWithNote(const QString &text) const
{
    if (m_entries.isEmpty())
        return false;
    const NoteEntry *last = m_entries.back().as<NoteEntry>();
    return last && last->text() == text;
}

void ChatSession::appendNote(const QString &text, const QString &systemImage)
{
    appendEntry(std::make_shared<NoteEntry>(text, systemImage));
}

// ---- repository facts

void ChatSession::refreshRepoMeta()
{
    readRepoMeta();
}

QCoro::Task<> ChatSession::readRepoMeta()
{
    // Without a folder of its own (its worktree being made, not made or
    // gone) the session reads nothing: never the checkout in its place.
    const QString folder = workspaceState() == WorkspaceState::ready ? workingURL().toLocalFile() : QString();
    const std::optional<QString> baseline = m_workState.baselineSHA;
    const bool reviewWasInProgress = m_workState.reviewState == SessionWorkState::ReviewState::inProgress;
    settleUncountedReview();
    return runRepoMetaRefresh(folder, baseline, reviewWasInProgress, ++m_repoMetaGeneration);
}

// A review that needs attention but was never counted (an older file) is
// settled from the transcript.
void ChatSession::settleUncountedReview()
{
    if (m_workState.reviewState == SessionWorkState::ReviewState::needsAttention &&
        !m_workState.sessionChangeCount) {
        bool changed = false;
        for (const TimelineEntry &entry : m_entries) {
            if (const FileChangeEntry *e = entry.as<FileChangeEntry>(); e && !e->changes().isEmpty()) {
                changed = true;
                break;
            }
        }
        mutateWorkState([changed](SessionWorkState &state) {
            state.sessionChangeCount = changed ? 1 : 0;
            if (!changed)
                state.reviewState = SessionWorkState::ReviewState::ready;
        });
    }
}

namespace turnEnds {

void settleReview(ChatSession &session)
{
    const SessionWorkState &work = session.workState();
    if (work.reviewState == SessionWorkState::ReviewState::inProgress && !work.baselineSHA) {
        // Nothing to count against: the refresh settles it from the
        // transcript, as it does a review without a count.
        session.mutateWorkState([](SessionWorkState &state) {
            state.reviewState = SessionWorkState::ReviewState::needsAttention;
            state.sessionChangeCount = std::nullopt;
        });
    }
    session.refreshRepoMeta();
}

} // namespace turnEnds

QCoro::Task<> ChatSession::runRepoMetaRefresh(QString folder, std::optional<QString> baseline,
                                              bool reviewWasInProgress, quint64 generation)
{
    auto job = [folder, baseline, reviewWasInProgress] {
        RepoMeta meta;
        // Git would take an empty folder for the current directory.
        if (folder.isEmpty())
            return meta;
        if (reviewWasInProgress && baseline)
            meta.changedSinceBaseline = GitService::changedFileCount(folder, *baseline);
        meta.branch = GitService::branch(folder);
        meta.changedFileCount = GitService::changedFileCount(folder);
        return meta;
    };
    // The session is held weakly: when it is gone by the time Git answers,
    // the answer is dropped.
    auto task = BlockingWork::run(BlockingWork::utilityQueue(), this, std::move(job));
    std::optional<RepoMeta> meta = co_await task;
    if (!meta)
        co_return;
    // Refreshes overlap freely; an older answer never overwrites a newer one.
    if (generation != m_repoMetaGeneration)
        co_return;

    setBranch(meta->branch);
    setChangedFileCount(meta->changedFileCount);

    if (m_status != SessionStatus::running && m_sandbox != SandboxMode::readOnly &&
        m_workState.reviewState == SessionWorkState::ReviewState::inProgress && meta->changedSinceBaseline) {
        const int count = *meta->changedSinceBaseline;
        mutateWorkState([count](SessionWorkState &state) {
            state.sessionChangeCount = count;
            state.reviewState = count == 0 ? SessionWorkState::ReviewState::ready
                                           : SessionWorkState::ReviewState::needsAttention;
        });
    }
}

} // namespace quelvar
