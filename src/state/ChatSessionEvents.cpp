/*
 * Carries events from the agent into the session: its timeline rows, status, phase, usage and
 * debug log. An event enters through apply(), which works on a copy, masks the API key, maps item
 * ids to the session's own, and then hands the payload to a handler for its type. Deltas and whole
 * items reach the same row through the upsert calls, so either may come first. Rows still open
 * when a turn ends are settled by finishStreaming(). Commands an app server keeps running move to
 * m_backgroundCommands, where sessionItemId() finds them again for output that comes in later.
 */
#include "state/ChatSession.h"
#include "state/ChatSessionTurnEnds.h"

#include "core/Uuid.h"
#include "protocol/Text.h"
#include "services/Diagnostics.h"
#include "services/OutputSpill.h"
#include "services/ReliabilityTelemetry.h"

#include <QStringList>

#include <cmath>
#include <utility>

namespace quelvar {

namespace {

const QString kTurnCompletedVerification =
    QStringLiteral("Turn completed. Review the working-tree diff before committing.");
const QString kUnknownError = QStringLiteral("Unknown error");
const QString kOtherItemSymbol = QStringLiteral("puzzlepiece.extension");
const QString kDebugTrimMarker = QStringLiteral("[earlier diagnostics trimmed]\n");
// The limit counts UTF-8 bytes, the kept tail counts characters. For plain ASCII a trim leaves
// about half the limit, so roughly as much new text fits before the next one; keeping a tail as
// long as the limit would trim on nearly every append.
constexpr qsizetype kDebugLogLimitBytes = 524288;
constexpr int kDebugLogKeptCharacters = 262144;

// Several spellings of an item type share one group, and applyItem() switches on the group alone.
enum class ItemGroup { compaction, message, reasoning, command, fileChange, error, user, plan, webSearch, other };

// Matches the whole string with case, so "agentMessage" and "agent_message" each need their own
// place in the table. A type found in no row becomes `other`, which applyItem() shows as a plain
// note. The table is built once, on the first call.
ItemGroup groupOf(const QString &type)
{
    static const struct {
        ItemGroup group;
        QStringList types;
    } table[] = {
        {ItemGroup::compaction, {"context_compaction", "contextCompaction", "compaction"}},
        {ItemGroup::message, {"agent_message", "assistant_message", "agentMessage"}},
        {ItemGroup::reasoning, {"reasoning", "agent_reasoning", "agent_reasoning_section"}},
        {ItemGroup::command,
         {"command_execution", "exec_command", "local_shell_call", "mcp_tool_call", "commandExecution",
          "mcpToolCall"}},
        {ItemGroup::fileChange, {"file_change", "patch_apply", "apply_patch", "turn_diff", "fileChange"}},
        {ItemGroup::error, {"error"}},
        {ItemGroup::user, {"userMessage", "user_message", "user_input"}},
        {ItemGroup::plan, {"todo_list", "plan", "task_list"}},
        {ItemGroup::webSearch, {"web_search"}},
    };
    for (const auto &row : table) {
        if (row.types.contains(type))
            return row.group;
    }
    return ItemGroup::other;
}

// "mcp_server_ready" -> "Mcp Server Ready": words split at white space, each
// with its first letter upper-case and the rest lower-case.
QString capitalisedWords(const QString &type)
{
    QString out = type;
    out.replace(QLatin1Char('_'), QLatin1Char(' '));
    bool wordStart = true;
    for (QChar &c : out) {
        if (c.isSpace()) {
            wordStart = true;
            continue;
        }
        // Capitals inside a word are lost: "webSearch" would come out as "Websearch", since only
        // white space and underscores part words.
        c = wordStart ? c.toUpper() : c.toLower();
        wordStart = false;
    }
    return out;
}

// Whole milliseconds from `from` to now, truncated toward zero.
std::int64_t millisecondsSince(Timestamp from)
{
    // The clock difference is in seconds, so 1.2509 s gives 1250.
    return static_cast<std::int64_t>(std::trunc(Timestamp::now().secondsSince(from) * 1000.0));
}

} // namespace

// ---- apply

void ChatSession::maskKey(QString &text) const
{
    // The key is in the agent's environment, so a command like `env` prints
    // it: what the session shows, saves, spills or exports holds it masked.
    if (!m_lastApiKey || m_lastApiKey->size() < 8 || !text.contains(*m_lastApiKey))
        return;
    // The last four characters stay readable, so a key ending in "1234" shows as four bullets and
    // "1234". Keys shorter than 8 characters are left alone by the test above: four shown
    // characters would be more than half of such a key.
    text.replace(*m_lastApiKey, QStringLiteral("\u2022\u2022\u2022\u2022") + m_lastApiKey->right(4));
}

// Takes two passes over the payload. The first changes the copy, the second only reads it, so the
// handlers called from the second see masked text and session ids. New handling belongs in the
// second pass. Once the session is shut down, events are dropped.
void ChatSession::apply(const CodexEvent &incoming)
{
    if (m_shutDown)
        return;
    // Each event counts as a sign of life for the stall watchdog, even a line of stderr, so this
    // stands ahead of any look at the payload.
    m_lastEventAt = Timestamp::now();

    CodexEvent event = incoming;
    std::visit(
        [this](auto &e) {
            // Accepts a plain or an optional string and does nothing to an optional that is empty.
            // A field of any other type passes through unchanged, so a new kind of text field
            // needs its own branch here.
            auto mask = [this](auto &field) {
                using F = std::decay_t<decltype(field)>;
                if constexpr (std::is_same_v<F, QString>) {
                    maskKey(field);
                } else if constexpr (std::is_same_v<F, std::optional<QString>>) {
                    if (field)
                        maskKey(*field);
                }
            };
            // Fields are picked by name at compile time, which lets one visitor serve payload
            // types of different shapes. Renaming a field in a payload would drop it from masking
            // without a build error.
            if constexpr (requires { e.text; })
                mask(e.text);
            if constexpr (requires { e.message; })
                mask(e.message);
            if constexpr (requires { e.line; })
                mask(e.line);
            if constexpr (requires { e.item; }) {
                mask(e.item.text);
                mask(e.item.command);
                mask(e.item.output);
                mask(e.item.diff);
            }
            // Item ids as the session knows them: tagged by their dispatch.
            if constexpr (requires { e.itemId; })
                e.itemId = sessionItemId(e.itemId, false);
            if constexpr (requires { e.item.id; }) {
                // Only an item in its started phase can claim an id anew. Deltas and later phases
                // continue something, so they pass false and may reach a command left over from an
                // earlier turn.
                bool starts = false;
                if constexpr (requires { e.phase; })
                    starts = e.phase == CodexEvent::ItemPhase::started;
                e.item.id = sessionItemId(e.item.id, starts);
            }
        },
        event.payload);
    // A retry notice stands until the turn's next event.
    if (const auto *error = event.as<CodexEvent::Error>(); !error || !error->willRetry)
        setRetryNotice(std::nullopt);

    std::visit(
        [this](const auto &e) {
            using E = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<E, CodexEvent::ThreadStarted>) {
                // A warm-up's thread waits for the first prompt (setStatus).
                if (!e.threadId.isEmpty()) {
                    if (m_threadId || m_status == SessionStatus::running)
                        setThreadId(e.threadId);
                    else
                        m_warmThreadId = e.threadId;
                }
            } else if constexpr (std::is_same_v<E, CodexEvent::TurnCompleted>) {
                completeTurn(e.usage);
            } else if constexpr (std::is_same_v<E, CodexEvent::TurnFailed>) {
                handleTurnFailure(e.message, std::nullopt);
            } else if constexpr (std::is_same_v<E, CodexEvent::Usage>) {
                setUsage(e.total);
                // An event without `last` leaves the context usage as it stood, and the same goes
                // for the reported window below.
                if (e.last)
                    setContextUsage(e.last);
                if (e.modelContextWindow)
                    setReportedContextWindow(static_cast<qint64>(*e.modelContextWindow));
            } else if constexpr (std::is_same_v<E, CodexEvent::CompactionStarted>) {
                beginCompaction(e.trigger);
            } else if constexpr (std::is_same_v<E, CodexEvent::CompactionCompleted>) {
                finishCompaction(e.trigger, std::nullopt);
            } else if constexpr (std::is_same_v<E, CodexEvent::CompactionFailed>) {
                finishCompaction(std::nullopt, e.message);
            } else if constexpr (std::is_same_v<E, CodexEvent::Error>) {
                // An attempt the agent retries is progress of the turn; only
                // a running turn shows it.
                if (!e.willRetry)
                    appendError(cleanMessage(e.message));
                else if (m_status == SessionStatus::running)
                    setRetryNotice(cleanMessage(e.message));
            } else if constexpr (std::is_same_v<E, CodexEvent::Item>) {
                // Any item ends the wait for first output, even one of a group that applyItem()
                // then passes over.
                noteFirstOutput();
                applyItem(e.phase, e.item);
            } else if constexpr (std::is_same_v<E, CodexEvent::MessageDelta>) {
                noteFirstOutput();
                // An empty delta still makes the row, but it is no proof of output and so does not
                // mark the retry state.
                if (!e.text.isEmpty())
                    markSideEffect();
                upsertAssistant(e.itemId);
                // The text waits in a buffer instead of going straight into the row. When the
                // whole item arrives, applyItem() drops that buffer and sets the final text.
                bufferStream(e.itemId, e.text);
            } else if constexpr (std::is_same_v<E, CodexEvent::ReasoningDelta>) {
                noteFirstOutput();
                if (!e.text.isEmpty())
                    markSideEffect();
                upsertReasoning(e.itemId);
                bufferStream(e.itemId, e.text);
            } else if constexpr (std::is_same_v<E, CodexEvent::CommandOutputDelta>) {
                noteFirstOutput();
                if (!e.text.isEmpty())
                    markSideEffect();
                // Command output is shown at once, not coalesced.
                const std::shared_ptr<CommandEntry> entry = upsertCommand(e.itemId, QString());
                // This piece has been masked on its own already; the check below is for a key that
                // only appears once the pieces are joined.
                entry->appendOutput(e.text);
                // The key may arrive split over two pieces.
                if (m_lastApiKey &&
                    entry->output().right(m_lastApiKey->size() + e.text.size()).contains(*m_lastApiKey)) {
                    QString output = entry->output();
                    maskKey(output);
                    entry->setOutput(output);
                }
            } else if constexpr (std::is_same_v<E, CodexEvent::ApprovalRequested>) {
                markSideEffect();
                indexEntry(e.request.key, std::make_shared<ApprovalEntry>(e.request));
            } else if constexpr (std::is_same_v<E, CodexEvent::UserInputRequested>) {
                markSideEffect();
                QList<AgentQuestion> questions = m_pendingQuestions;
                // A question sent again under the same id replaces the earlier one and moves to
                // the end of the list, so an id is not asked twice.
                questions.removeIf([&e](const AgentQuestion &q) { return q.id == e.question.id; });
                questions.append(e.question);
                setPendingQuestions(std::move(questions));
            } else if constexpr (std::is_same_v<E, CodexEvent::WorkPlanUpdated>) {
                replacePlan(e.text);
            } else if constexpr (std::is_same_v<E, CodexEvent::Stderr>) {
                appendDebug(QStringLiteral("stderr: ") + e.line + QLatin1Char('\n'));
            } else if constexpr (std::is_same_v<E, CodexEvent::Raw>) {
                appendDebug(e.line + QLatin1Char('\n'));
            } else if constexpr (std::is_same_v<E, CodexEvent::Ready>) {
                noteReady();
            } else if constexpr (std::is_same_v<E, CodexEvent::TurnStarted>) {
                noteTurnStarted();
            }
        },
        event.payload);
}

// Ends a turn that succeeded. Rows are settled and the status is idle before persist() runs, so
// what is saved shows a finished turn. Without usage in the event, the former figures stay.
void ChatSession::completeTurn(const std::optional<TokenUsage> &usage)
{
    if (usage)
        setUsage(usage);
    m_turnInFlight = false;
    // The finished exec run may take a while to exit: the end of its stream
    // says nothing about the next prompt, which may already be waiting for
    // its baseline.
    if (m_engineKind == EngineKind::exec && !m_manualCompactionInProgress)
        m_streamTask.reset();
    // An exec run's commands end with its process; an app server goes on
    // running a command its turn left running (it told the model so), and
    // reports its output and its end later.
    finishStreaming(m_engineKind == EngineKind::appServer && m_appServer);
    setStatus(SessionStatus::idle);
    setTurnPhase(TurnPhase::idle);
    Diagnostics::metric(Diagnostics::Metric::turnCompleted);
    ReliabilityTelemetry::record(ReliabilityTelemetry::EventName::turnCompleted, std::nullopt,
                                 QStringLiteral("success"));
    // A read-only turn cannot have changed files, so it gets no advice to review a diff.
    if (m_sandbox != SandboxMode::readOnly) {
        mutateWorkState([](SessionWorkState &state) { state.verification = kTurnCompletedVerification; });
        mutateWorkState([](SessionWorkState &state) { state.lastReviewedAt = Timestamp::now(); });
    }
    turnEnds::settleReview(*this);
    persist();
    // The callback is held back while prompts are still queued, since more turns are to come. Its
    // flag is false here and true where a turn ends in failure.
    if (m_queue.isEmpty() && onTurnFinished)
        onTurnFinished(*this, false);
    // Comes last, when the finished turn is settled and saved, because the next prompt may start
    // from here. An exec session's queue is not moved on at this point.
    if (m_engineKind == EngineKind::appServer)
        advanceQueue();
}

// Marks the runtime as warm. Readiness can come from a warm-up with no prompt behind it, so the
// phase moves to connecting only when a turn is already running.
void ChatSession::noteReady()
{
    m_runtimeWarm = true;
    if (m_status == SessionStatus::running)
        setTurnPhase(TurnPhase::connecting);
    if (m_runtimeLaunchAt) {
        const std::int64_t ms = millisecondsSince(*m_runtimeLaunchAt);
        Diagnostics::record(QStringLiteral("app-server ready ms=%1").arg(ms));
        Diagnostics::metric(Diagnostics::Metric::appServerReady, ms);
    }
}

// The agent has taken the turn but has produced nothing yet; noteFirstOutput() makes the next
// change of phase. Without a submit time the latency is simply not recorded.
void ChatSession::noteTurnStarted()
{
    setStatus(SessionStatus::running);
    setTurnPhase(TurnPhase::waitingForModel);
    if (m_turnSubmittedAt) {
        const std::int64_t ms = millisecondsSince(*m_turnSubmittedAt);
        Diagnostics::record(QStringLiteral("provider accepted turn ms=%1").arg(ms));
        Diagnostics::metric(Diagnostics::Metric::providerAccepted, ms);
    }
}

// Called for every item and text or output delta, but acts only while m_firstOutputAt is empty.
// That keeps the first time from being overwritten and the latency from being recorded twice; the
// field has to be cleared before another turn can be measured.
void ChatSession::noteFirstOutput()
{
    if (m_firstOutputAt)
        return;
    m_firstOutputAt = Timestamp::now();
    setTurnPhase(TurnPhase::responding);
    if (m_turnSubmittedAt) {
        const std::int64_t ms = millisecondsSince(*m_turnSubmittedAt);
        Diagnostics::record(QStringLiteral("first output ms=%1 model=%2").arg(ms).arg(m_modelID));
        Diagnostics::metric(Diagnostics::Metric::firstOutput, ms);
        ReliabilityTelemetry::record(ReliabilityTelemetry::EventName::firstOutput, ms);
    }
}

// Notes that the turn has done or shown something that running it again could repeat. Deltas come
// in large numbers, so the early return spares a state change for each of them.
void ChatSession::markSideEffect()
{
    if (m_retryState.sideEffectObserved)
        return;
    mutateRetryState([](RetryState &state) { state.markSideEffect(); });
}

// ---- items

void ChatSession::applyItem(CodexEvent::ItemPhase phase, const CodexItem &item)
{
    // The same item can arrive in several phases. Each pass writes what the item carries, and a
    // field that is absent leaves the row's present value alone.
    const bool completed = phase == CodexEvent::ItemPhase::completed;
    switch (groupOf(item.type)) {
    case ItemGroup::compaction: {
        // A trigger noted when the compaction began is kept, so a manual one stays manual; with
        // none noted it counts as automatic.
        const CompactionTrigger trigger = m_compactionTrigger.value_or(CompactionTrigger::automatic);
        if (phase == CodexEvent::ItemPhase::started)
            beginCompaction(trigger);
        else if (completed)
            finishCompaction(trigger, std::nullopt);
        break;
    }
    case ItemGroup::message: {
        markSideEffect();
        const std::shared_ptr<AssistantEntry> entry = upsertAssistant(item.id);
        if (item.text) {
            // The final text wins over whatever a pending flush would write.
            dropStreamBuffer(item.id);
            entry->setText(*item.text);
        }
        // Text alone does not end the row's streaming state, as an item may bring text before it
        // is completed.
        if (completed)
            entry->setIsStreaming(false);
        break;
    }
    case ItemGroup::reasoning: {
        markSideEffect();
        // Blank reasoning makes no row, so the timeline gets no empty entries.
        const QString text = text::trimWhiteSpace(item.text.value_or(QString()));
        if (!text.isEmpty()) {
            const std::shared_ptr<ReasoningEntry> entry = upsertReasoning(item.id);
            dropStreamBuffer(item.id);
            entry->setText(text);
            if (completed)
                entry->setIsStreaming(false);
        } else if (completed) {
            // Looks the row up instead of upserting it, which would create an empty one. A row
            // built from deltas keeps its text and just stops streaming.
            const auto found = m_entriesByItemID.constFind(item.id);
            if (found != m_entriesByItemID.constEnd()) {
                if (ReasoningEntry *entry = found->as<ReasoningEntry>())
                    entry->setIsStreaming(false);
            }
        }
        break;
    }
    case ItemGroup::command: {
        markSideEffect();
        const std::shared_ptr<CommandEntry> entry = upsertCommand(item.id, item.command.value_or(QString()));
        // A row first made by an output delta has an empty command, which is filled in here. An
        // empty command in the item does not wipe a known one.
        if (item.command && !item.command->isEmpty())
            entry->setCommand(*item.command);
        // Whole output replaces what was streamed, so figures and path of an earlier spill no
        // longer describe it. They are reset, and the spill check further down starts afresh.
        if (item.output) {
            entry->setOutput(*item.output);
            entry->setSpilledBytes(0);
            entry->setSpilledLines(0);
            entry->setSpilledOutputPath(std::nullopt);
        }
        if (item.status)
            entry->setStatus(*item.status);
        // The exit code overrules the reported status: a status of "completed" with exit code 2
        // ends as "failed".
        if (item.exitCode) {
            entry->setExitCode(item.exitCode);
            entry->setStatus(*item.exitCode == 0 ? QStringLiteral("completed") : QStringLiteral("failed"));
        }
        // A completed item with neither exit code nor final status would otherwise show as running
        // for good.
        if (completed && entry->isRunning())
            entry->setStatus(QStringLiteral("completed"));
        // An exit code proves the command has ended, even when the event is not in the completed
        // phase.
        if (completed || entry->exitCode()) {
            OutputSpill::spillIfNeeded(entry.get(), m_id);
            // A command that ran on after its turn ended between turns:
            // nothing else saves its end.
            if (forgetBackgroundCommand(entry.get()) && m_status != SessionStatus::running)
                persist();
        }
        break;
    }
    case ItemGroup::fileChange: {
        markSideEffect();
        const QList<FileChange> changes(item.changes.begin(), item.changes.end());
        const std::shared_ptr<FileChangeEntry> entry = upsertFileChange(item.id, changes, item.diff);
        // A row that existed before takes the new values here. An empty list or a missing diff
        // leaves what an earlier event brought.
        if (!changes.isEmpty())
            entry->setChanges(changes);
        if (item.diff)
            entry->setDiff(item.diff);
        break;
    }
    case ItemGroup::error:
        appendError(item.text.value_or(kUnknownError));
        break;
    case ItemGroup::plan: {
        // The output is used only when the item has no text at all. If the result is empty, the
        // present plan stays in place.
        const QString text = item.text.value_or(item.output.value_or(QString()));
        if (!text.isEmpty())
            replacePlan(text);
        break;
    }
    // Named here so that these types do not reach the `other` group, which would add a note for
    // each.
    case ItemGroup::user:
    case ItemGroup::webSearch:
        break;
    case ItemGroup::other:
        // Waiting for completion gives one note per item. Type "mcp_server_ready" with text "docs"
        // reads "Mcp Server Ready: docs".
        if (completed) {
            QString note = capitalisedWords(item.type);
            if (item.text)
                note += QStringLiteral(": ") + *item.text;
            appendNote(note, kOtherItemSymbol);
        }
        break;
    }
    // Finished items leave the live set, so finishStreaming() touches only those still open.
    // Removing an id that was not in the set does no harm.
    if (completed)
        m_liveItemIDs.remove(item.id);
}

// ---- small shared operations

void ChatSession::appendError(const QString &message)
{
    // The row gets an id of its own, not tied to an item, so repeated messages give separate rows
    // unless the caller compares first, as handleTurnFailure() does.
    appendEntry(std::make_shared<ErrorEntry>(uuidText(newUuid()), message));
}

void ChatSession::appendDebug(const QString &text)
{
    // The new log is built beside the old one: the size test below has to compare with m_debugLog
    // before setDebugLog() replaces it.
    QString log = m_debugLog + text;
    // The UTF-8 size is kept as the log grows and measured afresh only
    // when the log was replaced from outside.
    if (m_debugLogMeasuredUnits == m_debugLog.size())
        m_debugLogBytes += OutputSpill::utf8Length(text);
    else
        m_debugLogBytes = OutputSpill::utf8Length(log);
    // With ASCII text, 524200 bytes plus 100 new ones pass the limit; the last 262144 characters
    // stay behind the 30-character marker, which makes 262174 bytes. A log of exactly the limit is
    // not trimmed.
    if (m_debugLogBytes > kDebugLogLimitBytes) {
        log = kDebugTrimMarker + text::graphemeSuffix(log, kDebugLogKeptCharacters);
        m_debugLogBytes = OutputSpill::utf8Length(log);
    }
    // Taken after a possible trim, so that it matches the log about to be stored and the next call
    // can add to the byte count.
    m_debugLogMeasuredUnits = log.size();
    setDebugLog(std::move(log));
}

// Closes whatever the turn left open, after success and failure alike. The argument says whether
// running commands live on with the agent or are shown as stopped.
void ChatSession::finishStreaming(bool agentKeepsCommands)
{
    m_watchdogTask.cancel();
    dropUnansweredRequests();
    setRetryNotice(std::nullopt);
    endStreamCoalescing();
    for (const QString &id : std::as_const(m_liveItemIDs)) {
        const auto found = m_entriesByItemID.constFind(id);
        if (found == m_entriesByItemID.constEnd())
            continue;
        // The map is keyed by the agent's own id, without the tag. With a tag of "#2", row
        // "item_7#2" is stored under "item_7", the name later events will use.
        if (CommandEntry *command = found->as<CommandEntry>()) {
            if (command->isRunning() && agentKeepsCommands) {
                // One left running by an earlier turn is known already.
                if (id.endsWith(m_itemIdTag))
                    m_backgroundCommands.insert(id.chopped(m_itemIdTag.size()), found->shared<CommandEntry>());
            } else if (command->isRunning()) {
                command->setStatus(QStringLiteral("stopped"));
            }
        } else if (AssistantEntry *assistant = found->as<AssistantEntry>()) {
            assistant->setIsStreaming(false);
        } else if (ReasoningEntry *reasoning = found->as<ReasoningEntry>()) {
            reasoning->setIsStreaming(false);
        }
    }
    m_liveItemIDs.clear();
}

// ---- commands the agent runs on after their turn

QString ChatSession::sessionItemId(const QString &agentId, bool starts)
{
    // With a tag of "#2", "item_7" normally becomes "item_7#2". If a turn tagged "#1" left item_7
    // running, its late output goes to "item_7#1" instead, the row where the command began.
    const auto found = m_backgroundCommands.constFind(agentId);
    if (found == m_backgroundCommands.constEnd())
        return agentId + m_itemIdTag;
    if (starts) {
        // The agent names a new command by an id it used before.
        m_backgroundCommands.erase(found);
        return agentId + m_itemIdTag;
    }
    // A later turn's dispatch emptied the index: the row goes back in.
    const std::shared_ptr<CommandEntry> entry = *found;
    m_entriesByItemID.insert(entry->id(), TimelineEntry(entry));
    return entry->id();
}

// Compares the entry itself, because the map's key is the agent's id and not the row's. The result
// tells applyItem() whether a background command has just ended and needs saving. Returning right
// after the erase avoids using the dead iterator.
bool ChatSession::forgetBackgroundCommand(const CommandEntry *entry)
{
    for (auto it = m_backgroundCommands.begin(); it != m_backgroundCommands.end(); ++it) {
        if (it->get() == entry) {
            m_backgroundCommands.erase(it);
            return true;
        }
    }
    return false;
}

// Does nothing, not even a save, when no command is left over.
void ChatSession::stopBackgroundCommands()
{
    if (m_backgroundCommands.isEmpty())
        return;
    // The map is emptied before the loop starts, so a change of status that leads back into the
    // session meets an empty map and cannot disturb the iteration. Commands that have ended keep
    // their status.
    for (const std::shared_ptr<CommandEntry> &command : std::exchange(m_backgroundCommands, {})) {
        if (command->isRunning())
            command->setStatus(QStringLiteral("stopped"));
    }
    persist();
}

} // namespace quelvar
