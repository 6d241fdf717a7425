/*
 * Ends failed turns and decides whether they run again. Reported failures and stalls found by the
 * watchdog meet in handleTurnFailure(), which closes the turn and then asks for recovery. A
 * read-only turn goes straight to an armed retry; a writable one first has its folder checked for
 * changes in the background. The waits are coroutines during which the session may change or go
 * away, so each checks the state again before acting.
 */
#include "state/ChatSession.h"
#include "state/ChatSessionTurnEnds.h"

#include "core/BlockingWork.h"
#include "services/Diagnostics.h"
#include "services/ReliabilityTelemetry.h"
#include "services/agent/CodexAppServerEngine.h"
#include "services/git/GitService.h"

#include <QPointer>

#include <cmath>

namespace quelvar {

namespace {

const QString kStallMessage = QStringLiteral("No response from the agent for a while \u2014 the turn timed out.");
const QString kRetrySymbol = QStringLiteral("arrow.clockwise");

// The clock counts milliseconds, so 1500 gives 1.5.
constexpr double seconds(Clock::Duration d)
{
    return static_cast<double>(d.count()) / 1000.0;
}

} // namespace

// Stops the agent first, then settles the rows, then sets the failed status that the recovery
// steps test for. A kind given by the caller wins; otherwise the raw message is tried as a
// provider error, and the cleaned text is classified last.
void ChatSession::handleTurnFailure(const QString &message, std::optional<FailureKind> kind)
{
    if (m_shutDown)
        return;
    const QString cleaned = cleanMessage(message);
    const FailureKind failure =
        kind.value_or(classifyProviderError(message).value_or(classifyFailure(cleaned)));

    Diagnostics::record(QStringLiteral("session turn failed kind=") + rawValue(failure));
    Diagnostics::metric(Diagnostics::Metric::turnFailed);
    ReliabilityTelemetry::record(ReliabilityTelemetry::EventName::turnFailure, std::nullopt, rawValue(failure));

    if (m_engineKind == EngineKind::appServer)
        endAppServer();
    // For an exec turn, ending its stream stops the agent with its grace.
    cancelStreamTask(true);
    m_turnInFlight = false;
    finishStreaming();
    setCompactionTrigger(std::nullopt);
    m_manualCompactionInProgress = false;

    // The agent reports a failure both as an error notice and as the failed
    // turn: one row shows it.
    const ErrorEntry *shown = m_entries.isEmpty() ? nullptr : m_entries.back().as<ErrorEntry>();
    if (!shown || shown->message() != cleaned)
        appendError(cleaned);
    setLastError(cleaned);
    setStatus(SessionStatus::failed);
    turnEnds::settleReview(*this);
    // Read before it is cleared below: the failure is noted against the attempt that just ended,
    // while the next attempt counts as the user's unless runScheduledRetry() sets the flag again.
    const bool automatic = m_currentAttemptIsAutomatic;
    mutateRetryState([&](RetryState &state) { state.noteFailure(failure, cleaned, automatic); });
    m_currentAttemptIsAutomatic = false;

    if (isCapacityRelated(failure) && onCapacityFailure)
        onCapacityFailure(m_modelID);
    persist();
    scheduleAutomaticRecoveryIfSafe();
}

// onTurnFinished is called here only when no retry is possible. Otherwise the turn is not yet over
// for the listener, and the report waits for the folder check or the retried turn.
void ChatSession::scheduleAutomaticRecoveryIfSafe()
{
    if (m_shutDown)
        return;
    if (!automaticRecoveryAllowed()) {
        if (onTurnFinished)
            onTurnFinished(*this, true);
        return;
    }
    // automaticRecoveryAllowed() has checked that these three optionals hold a value; without that
    // test the dereferences would be undefined.
    const QString prompt = *m_lastSentPrompt;
    const QString apiKey = *m_lastApiKey;
    const QString codexPath = *m_lastCodexPath;
    if (m_sandbox == SandboxMode::readOnly) {
        armAutomaticRetry(prompt, apiKey, codexPath);
        return;
    }
    // A writable turn may have changed files the agent never reported:
    // any uncommitted change in the working folder blocks the retry.
    const qint64 failureNumber = m_retryState.history.empty() ? 0 : m_retryState.history.back().number;
    runChangedFileCheck(workingURL().toLocalFile(), failureNumber, prompt, apiKey, codexPath);
}

bool ChatSession::automaticRecoveryAllowed() const
{
    return m_retryState.allowsAutomaticRetry() && m_lastApiKey && m_lastCodexPath && m_lastSentPrompt;
}

// Parameters are taken by value because the coroutine goes on after its caller has returned, when
// references could dangle.
QCoro::Task<> ChatSession::runChangedFileCheck(QString folder, qint64 failureNumber, QString prompt, QString apiKey,
                                               QString codexPath)
{
    // The job captures just the folder and does not touch the session, since it runs away from the
    // session's own code.
    auto job = [folder]() -> int {
        // Git would take an empty folder for the current directory.
        if (folder.isEmpty())
            return 0;
        return GitService::changedFileCount(folder);
    };
    auto task = BlockingWork::run(BlockingWork::utilityQueue(), this, std::move(job));
    const std::optional<int> count = co_await task;
    if (!count || m_shutDown || m_status != SessionStatus::failed)
        co_return;
    // Only the failure that asked is answered: a later failure of a retried
    // or new turn runs its own check.
    const qint64 newest = m_retryState.history.empty() ? 0 : m_retryState.history.back().number;
    // If failure 3 asked and the newest is now 4, this answer is out of date and is dropped.
    if (newest != failureNumber)
        co_return;
    if (*count < 1) {
        armAutomaticRetry(prompt, apiKey, codexPath);
        co_return;
    }
    // Uncommitted changes count as a side effect of the turn. No retry is armed, and the failure
    // is now reported as final.
    markSideEffect();
    persist();
    if (onTurnFinished)
        onTurnFinished(*this, true);
}

void ChatSession::armAutomaticRetry(const QString &prompt, const QString &apiKey, const QString &codexPath)
{
    // Checked again because the folder check may have taken a while, and the user can act in the
    // meantime.
    if (m_shutDown || m_status != SessionStatus::failed || !automaticRecoveryAllowed())
        return;
    double delay = 0;
    const Timestamp now = Timestamp::now();
    mutateRetryState([&](RetryState &state) { delay = state.armAutomaticRetry(now); });
    Diagnostics::metric(Diagnostics::Metric::retry);
    ReliabilityTelemetry::record(ReliabilityTelemetry::EventName::retry, std::nullopt, QStringLiteral("automatic"),
                                 m_retryState.automaticAttempts);
    persist();
    // The delay is in seconds: 2.5 becomes 2500 ms. Rounding keeps a product just below a whole
    // number from losing a millisecond.
    const Clock::Duration wait{static_cast<Clock::Duration::rep>(std::llround(delay * 1000.0))};
    runScheduledRetry(wait, prompt, apiKey, codexPath, m_scheduledRetryTask.start());
}

QCoro::Task<> ChatSession::runScheduledRetry(Clock::Duration delay, QString prompt, QString apiKey,
                                             QString codexPath, SessionTaskHandle::Ticket ticket)
{
    QPointer<ChatSession> self(this);
    const bool alive = co_await Clock::current()->sleep(delay, this);
    // The order matters: the session must be known to exist before its task handle is read.
    if (!alive || !self || !m_scheduledRetryTask.holds(ticket))
        co_return;
    m_scheduledRetryTask.finish(ticket);
    // A new prompt or a manual retry during the wait makes this one stale.
    if (m_shutDown || m_status != SessionStatus::failed || m_retryState.phase != RetryState::Phase::waiting
        || m_lastSentPrompt != prompt)
        co_return;

    mutateRetryState([](RetryState &state) { state.beginArmedRetry(); });
    // Lets handleTurnFailure() count a failure of this turn as an automatic attempt.
    m_currentAttemptIsAutomatic = true;
    postSystemNote(QStringLiteral("Retrying automatically (attempt %1 of %2)\u2026")
                       .arg(m_retryState.automaticAttempts)
                       .arg(RetryState::automaticRetryLimit),
                   kRetrySymbol);
    dispatchTurn(prompt, m_lastAttachments, apiKey, codexPath);
}

// ---- stall watchdog

void ChatSession::startWatchdog()
{
    // Starts the stall clock afresh, or the first check would measure from the last event of an
    // earlier turn.
    m_lastEventAt = Timestamp::now();
    if (m_shutDown)
        return;
    runWatchdog(m_watchdogTask.start());
}

// Looks once per period, so a stall is noticed up to about one period after the threshold has
// passed.
QCoro::Task<> ChatSession::runWatchdog(SessionTaskHandle::Ticket ticket)
{
    QPointer<ChatSession> self(this);
    for (;;) {
        const bool alive = co_await Clock::current()->sleep(watchdogPeriod, this);
        if (!alive || !self || !m_watchdogTask.holds(ticket))
            co_return;
        if (m_shutDown || m_status != SessionStatus::running) {
            m_watchdogTask.finish(ticket);
            co_return;
        }
        // A turn that waits for the user never stalls; its stall clock
        // starts again once the user has answered.
        if (isWaitingForUser()) {
            m_lastEventAt = Timestamp::now();
            continue;
        }
        if (Timestamp::now().secondsSince(m_lastEventAt) > seconds(stallThreshold)) {
            // The task is finished first because handleStall() leads to finishStreaming(), which
            // cancels the watchdog that is running right here.
            m_watchdogTask.finish(ticket);
            handleStall();
            co_return;
        }
    }
}

bool ChatSession::isWaitingForUser() const
{
    // An unanswered question holds the turn as a pending approval does.
    if (!m_pendingQuestions.isEmpty())
        return true;
    // Searches from the newest row back to the latest prompt. Approvals before that belong to
    // earlier turns and do not hold this one.
    for (auto it = m_entries.crbegin(); it != m_entries.crend(); ++it) {
        if (it->kind() == TimelineEntry::Kind::user)
            return false;
        if (const ApprovalEntry *approval = it->as<ApprovalEntry>()) {
            if (approval->resolution() == ApprovalEntry::Resolution::pending)
                return true;
        }
    }
    return false;
}

// Stops the engine in its own way, then fails the turn with a fixed kind, so the message text is
// not classified.
void ChatSession::handleStall()
{
    if (m_engineKind == EngineKind::exec) {
        m_exec.cancel();
        cancelStreamTask(false);
    } else {
        endAppServer();
        cancelStreamTask(true);
    }
    handleTurnFailure(kStallMessage, FailureKind::timeout);
}

// ---- manual retry

void ChatSession::retry(const QString &apiKey, const QString &codexPath, ManualRetryMode mode)
{
    if (m_shutDown || m_status == SessionStatus::running || !m_lastSentPrompt)
        return;
    // An armed automatic retry has to go first, or it could send the same prompt a second time.
    cancelAutomaticRecovery();
    if (mode == ManualRetryMode::discardPartialOutput)
        removeEntriesAfterLastUser();
    mutateRetryState([](RetryState &state) { state.prepareManualRetry(); });
    Diagnostics::metric(Diagnostics::Metric::retry);
    ReliabilityTelemetry::record(ReliabilityTelemetry::EventName::retry, std::nullopt, QStringLiteral("manual"),
                                 static_cast<std::int64_t>(m_retryState.history.size()));
    m_currentAttemptIsAutomatic = false;
    const QString prompt = *m_lastSentPrompt;
    const QList<QUrl> attachments = m_lastAttachments;
    dispatchTurn(prompt, attachments, apiKey, codexPath);
}

// Keeps everything up to and including the last prompt. For user, answer, user, command, error the
// last prompt is at index 2, so three rows stay and two go. With no prompt, or nothing after it,
// the list is left alone.
void ChatSession::removeEntriesAfterLastUser()
{
    qsizetype lastUser = -1;
    for (qsizetype i = m_entries.size() - 1; i >= 0; --i) {
        if (m_entries[i].kind() == TimelineEntry::Kind::user) {
            lastUser = i;
            break;
        }
    }
    if (lastUser < 0 || lastUser == m_entries.size() - 1)
        return;
    QList<TimelineEntry> kept = m_entries.first(lastUser + 1);
    // The index is cleared while m_entries still holds the rows, so no id leads to a removed one.
    for (qsizetype i = lastUser + 1; i < m_entries.size(); ++i)
        m_entriesByItemID.remove(m_entries[i].id());
    setEntries(std::move(kept));
}

} // namespace quelvar
