#pragma once

#include "core/RawEnum.h"
#include "core/SessionWorkState.h"

#include <array>
#include <optional>

namespace quelvar {

// The inbox bucket a session falls in. Derived on every read, never stored.
enum class SessionInboxState { working, needsYou, readyToReview, inbox, done, archived };

// The sidebar's filters over the inbox states.
enum class SessionInboxFilter { inbox, working, needsYou, readyToReview, done, archived, all };

template <>
struct RawEnumTable<SessionInboxFilter> {
    static constexpr std::array cases{
        RawCase{SessionInboxFilter::inbox, "inbox"},
        RawCase{SessionInboxFilter::working, "working"},
        RawCase{SessionInboxFilter::needsYou, "needsYou"},
        RawCase{SessionInboxFilter::readyToReview, "readyToReview"},
        RawCase{SessionInboxFilter::done, "done"},
        RawCase{SessionInboxFilter::archived, "archived"},
        RawCase{SessionInboxFilter::all, "all"},
    };
};

// Whether `filter` shows a session in `state`: inbox shows everything but
// done and archived, all shows everything, every other filter its own state.
bool includes(SessionInboxFilter filter, SessionInboxState state);

// What a session's inbox state is derived from.
struct SessionInboxFacts {
    bool archived = false;          // it has an archive date
    bool failed = false;            // its status is failed
    bool approvalPending = false;   // an approval entry awaits its resolution
    bool questionPending = false;   // an agent question awaits an answer
    bool running = false;           // its status is running
    SessionWorkState::ReviewState reviewState = SessionWorkState::ReviewState::notRequested;
    bool manuallyDone = false;
    std::optional<qint64> sessionChangeCount;
    bool hasBaseline = false;       // the work state holds a baseline commit
    bool keptInInbox = false;
    bool hasFinishedAnswer = false; // an assistant entry, not streaming, with non-blank text
};

// The first rule that holds: archived; failed, a pending approval or a
// pending question: needsYou; running or a review in progress: working;
// marked done: done; changes since the baseline awaiting attention:
// readyToReview; kept in the inbox: inbox; a finished answer: done;
// otherwise inbox.
SessionInboxState deriveInboxState(const SessionInboxFacts &facts);

} // namespace quelvar
