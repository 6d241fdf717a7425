#pragma once

#include "core/FailureKind.h"
#include "core/Json.h"
#include "core/Timestamp.h"

#include <QString>
#include <QUuid>

#include <array>
#include <optional>
#include <vector>

namespace quelvar {

// One failed attempt in a session's retry history.
struct RetryAttempt {
    QUuid id;
    qint64 number = 0; // 1-based, increasing through the whole session
    Timestamp at;
    FailureKind failure = FailureKind::unknown;
    bool automatic = false; // the attempt had been started by an automatic retry
    QString message;

    bool operator==(const RetryAttempt &) const = default;

    // All six keys written and required.
    void toJson(JsonWriter &w) const;
    static RetryAttempt fromJson(JsonReader &r);
};

// One session's retry bookkeeping for its current prompt, and its history of
// failed attempts (oldest first, the newest 16 kept). Changed only by the
// session; the helpers below are the field changes of each occasion.
struct RetryState {
    enum class Phase {
        idle,    // no failure pending
        waiting, // an automatic retry is armed for nextRetryAt
        failed,  // the last turn failed and nothing is armed
    };

    // Waits before the first and the second automatic retry of a prompt, in
    // seconds; there are never more automatic retries than entries here.
    static constexpr std::array<double, 2> automaticDelays{2.0, 6.0};
    static constexpr qint64 automaticRetryLimit = static_cast<qint64>(automaticDelays.size());
    static constexpr std::size_t historyLimit = 16;

    Phase phase = Phase::idle;
    std::optional<QString> currentPromptEntryID;
    qint64 automaticAttempts = 0;
    bool sideEffectObserved = false;
    std::optional<FailureKind> failure;
    std::optional<QString> failureMessage;
    std::optional<Timestamp> nextRetryAt;
    std::vector<RetryAttempt> history;

    // Records a failure: failure, message, phase failed, no retry time, and a
    // new history entry numbered after the last one (1 for the first); only
    // the newest 16 entries are kept. currentPromptEntryID,
    // automaticAttempts and sideEffectObserved stay.
    void noteFailure(FailureKind kind, const QString &message, bool automatic);

    // A new prompt was sent: counters reset to it, history kept.
    void startPrompt(const QString &userEntryID);
    // The turn showed output or asked the user something.
    void markSideEffect() { sideEffectObserved = true; }
    // Whether the record allows arming an automatic retry: a transient
    // failure, no side effect, fewer than two automatic retries so far. The
    // session checks its own conditions besides.
    bool allowsAutomaticRetry() const;
    // Arms the next automatic retry at `now`: returns its delay in seconds,
    // counts the attempt, sets nextRetryAt and phase waiting.
    double armAutomaticRetry(Timestamp now);
    // The armed retry became due and runs now.
    void beginArmedRetry();
    // The armed retry was cancelled: no retry time, waiting becomes failed.
    void cancelAutomaticRetry();
    // The user retries by hand: idle, failure cleared, counters and history kept.
    void prepareManualRetry();

    bool operator==(const RetryState &) const = default;

    // phase, automaticAttempts, sideEffectObserved and history always written
    // and required; the four optionals written only when set.
    void toJson(JsonWriter &w) const;
    static RetryState fromJson(JsonReader &r);
};

template <>
struct RawEnumTable<RetryState::Phase> {
    static constexpr std::array cases{
        RawCase{RetryState::Phase::idle, "idle"},
        RawCase{RetryState::Phase::waiting, "waiting"},
        RawCase{RetryState::Phase::failed, "failed"},
    };
};

} // namespace quelvar
