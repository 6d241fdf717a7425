/*
 * Derives the guide's stage, and whether its task may start, from the live state of one session.
 * No earlier stage is remembered, so a session that fails or gains new changes can move the guide
 * backwards.
 */
#include "core/FirstRunJourney.h"

#include <algorithm>

namespace quelvar {

namespace {

bool hasUserEntry(const ChatSessionInterface &session)
{
    const QList<TimelineEntry> &entries = session.entries();
    return std::any_of(entries.begin(), entries.end(),
                       [](const TimelineEntry &entry) { return entry.kind() == TimelineEntry::Kind::user; });
}

} // namespace

FirstRunJourney::Stage FirstRunJourney::stage(bool hasRepositories, const ChatSessionInterface *session)
{
    using Review = SessionWorkState::ReviewState;
    if (!hasRepositories)
        return Stage::chooseRepository;
    // A failed session returns here even with user entries, ahead of the checks below, so failure
    // outranks a review in progress.
    if (!session || !hasUserEntry(*session) || session->status() == SessionStatus::failed)
        return Stage::firstTask;
    const Review review = session->workState().reviewState;
    // Must come before the file count: a running session that has changed nothing yet would
    // otherwise read as ready to ship.
    if (session->status() == SessionStatus::running || review == Review::inProgress)
        return Stage::working;
    // The live count of changed files in the working folder, not the count
    // since the turn's baseline.
    if (session->changedFileCount() < 1 || review == Review::ready)
        return Stage::ship;
    return Stage::review;
}

bool FirstRunJourney::canRunTask(const ChatSessionInterface *session)
{
    if (!session)
        return false;
    // An empty path counts as no worktree at all.
    const std::optional<QString> worktree = session->worktreePath();
    if (!worktree || worktree->isEmpty())
        return false;
    if (session->sandbox() != SandboxMode::workspaceWrite)
        return false;
    return !session->workspacePreparationInProgress();
}

} // namespace quelvar
