/*
 * Keeps the retry record of a session's current prompt and carries it to and from JSON. A failure
 * recorded by noteFailure is judged by allowsAutomaticRetry; armAutomaticRetry then moves the
 * phase to waiting, and beginArmedRetry or cancelAutomaticRetry leaves it. Arming does not consult
 * allowsAutomaticRetry itself, so the caller has to ask first.
 */
#include "core/RetryState.h"

#include "core/Uuid.h"

#include <algorithm>

namespace quelvar {

void RetryAttempt::toJson(JsonWriter &w) const
{
    w.write("id", id);
    w.write("number", number);
    w.write("at", at);
    w.write("failure", failure);
    w.write("automatic", automatic);
    w.write("message", message);
}

RetryAttempt RetryAttempt::fromJson(JsonReader &r)
{
    RetryAttempt a;
    a.id = r.required<QUuid>("id");
    a.number = r.required<qint64>("number");
    a.at = r.required<Timestamp>("at");
    a.failure = r.required<FailureKind>("failure");
    a.automatic = r.required<bool>("automatic");
    a.message = r.required<QString>("message");
    return a;
}

void RetryState::noteFailure(FailureKind kind, const QString &message, bool automatic)
{
    failure = kind;
    failureMessage = message;
    nextRetryAt.reset();
    phase = Phase::failed;
    // Counts on from the last kept entry rather than from the list's size, so trimming does not
    // repeat numbers: after 20 failures the list holds 5 to 20 and the next is 21.
    const qint64 number = history.empty() ? 1 : history.back().number + 1;
    history.push_back(RetryAttempt{newUuid(), number, Timestamp::now(), kind, automatic, message});
    if (history.size() > historyLimit)
        history.erase(history.begin(), history.end() - static_cast<std::ptrdiff_t>(historyLimit));
}

void RetryState::startPrompt(const QString &userEntryID)
{
    currentPromptEntryID = userEntryID;
    automaticAttempts = 0;
    sideEffectObserved = false;
    failure.reset();
    failureMessage.reset();
    nextRetryAt.reset();
    phase = Phase::idle;
}

bool RetryState::allowsAutomaticRetry() const
{
    // failure is tested before it is dereferenced. The lower bound refuses a negative count, which
    // fromJson does not check for.
    return failure && isTransient(*failure) && !sideEffectObserved && automaticAttempts >= 0
        && automaticAttempts < automaticRetryLimit;
}

double RetryState::armAutomaticRetry(Timestamp now)
{
    // Taken before the increment below: count 0 waits 2 seconds, count 1 waits 6. The clamp keeps
    // other counts inside the array, so 5 also gives 6.
    const auto index = static_cast<std::size_t>(std::clamp<qint64>(automaticAttempts, 0, automaticRetryLimit - 1));
    const double delay = automaticDelays[index];
    automaticAttempts += 1;
    nextRetryAt = now.addingSeconds(delay);
    phase = Phase::waiting;
    return delay;
}

void RetryState::beginArmedRetry()
{
    // automaticAttempts and sideEffectObserved stay, so the running retry still counts towards the
    // prompt's limit.
    phase = Phase::idle;
    failure.reset();
    failureMessage.reset();
    nextRetryAt.reset();
}

void RetryState::cancelAutomaticRetry()
{
    nextRetryAt.reset();
    // Other phases are left alone, so cancelling while idle does not produce a failure. The
    // cancelled retry remains counted.
    if (phase == Phase::waiting)
        phase = Phase::failed;
}

void RetryState::prepareManualRetry()
{
    // Same field changes as a due retry; retrying by hand grants no new automatic attempts.
    beginArmedRetry();
}

void RetryState::toJson(JsonWriter &w) const
{
    w.write("phase", phase);
    w.write("currentPromptEntryID", currentPromptEntryID);
    w.write("automaticAttempts", automaticAttempts);
    w.write("sideEffectObserved", sideEffectObserved);
    w.write("failure", failure);
    w.write("failureMessage", failureMessage);
    w.write("nextRetryAt", nextRetryAt);
    w.write("history", history);
}

RetryState RetryState::fromJson(JsonReader &r)
{
    RetryState s;
    s.phase = r.required<Phase>("phase");
    s.currentPromptEntryID = r.optional<QString>("currentPromptEntryID");
    s.automaticAttempts = r.required<qint64>("automaticAttempts");
    s.sideEffectObserved = r.required<bool>("sideEffectObserved");
    s.failure = r.optional<FailureKind>("failure");
    s.failureMessage = r.optional<QString>("failureMessage");
    s.nextRetryAt = r.optional<Timestamp>("nextRetryAt");
    s.history = r.required<std::vector<RetryAttempt>>("history");
    return s;
}

} // namespace quelvar
