/*
 * Sorts sessions into inbox states from a set of facts and tells which states each sidebar filter
 * shows. Both functions are pure: they depend on their arguments alone.
 */
#include "core/SessionInbox.h"

namespace quelvar {

bool includes(SessionInboxFilter filter, SessionInboxState state)
{
    switch (filter) {
    case SessionInboxFilter::inbox:
        return state != SessionInboxState::done && state != SessionInboxState::archived;
    case SessionInboxFilter::working:
        return state == SessionInboxState::working;
    case SessionInboxFilter::needsYou:
        return state == SessionInboxState::needsYou;
    case SessionInboxFilter::readyToReview:
        return state == SessionInboxState::readyToReview;
    case SessionInboxFilter::done:
        return state == SessionInboxState::done;
    case SessionInboxFilter::archived:
        return state == SessionInboxState::archived;
    case SessionInboxFilter::all:
        return true;
    }
    // Reached only by a value that is none of the enumerators, since each case above returns.
    return false;
}

SessionInboxState deriveInboxState(const SessionInboxFacts &f)
{
    using Review = SessionWorkState::ReviewState;
    if (f.archived)
        return SessionInboxState::archived;
    // Tested before running, so a running session with an open approval shows as needsYou.
    if (f.failed || f.approvalPending || f.questionPending)
        return SessionInboxState::needsYou;
    if (f.running || f.reviewState == Review::inProgress)
        return SessionInboxState::working;
    if (f.manuallyDone)
        return SessionInboxState::done;
    // An unknown change count is taken as 0 and does not qualify.
    if (f.sessionChangeCount.value_or(0) > 0 && f.hasBaseline && f.reviewState == Review::needsAttention)
        return SessionInboxState::readyToReview;
    // Must precede the finished-answer rule, which would otherwise turn a kept session into done.
    if (f.keptInInbox)
        return SessionInboxState::inbox;
    if (f.hasFinishedAnswer)
        return SessionInboxState::done;
    return SessionInboxState::inbox;
}

} // namespace quelvar
