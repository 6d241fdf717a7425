/*
 * Runs one subagent from queued to completed, failed or stopped, and turns its event stream into a
 * status, a result text and a list of steps. start opens the stream and hands it to runEvents,
 * which passes each event to apply until the stream ends or the ticket is withdrawn; finishStream
 * then settles a run left without a verdict and has the changed files counted. Git calls run on a
 * worker queue over copied values, and their answers are written back only while the run exists.
 */
#include "state/SubagentRun.h"

#include "core/BlockingWork.h"
#include "core/Uuid.h"
#include "protocol/Text.h"
#include "services/git/GitService.h"
#include "services/git/Worktree.h"

#include <QStringList>

#include <utility>

namespace quelvar {

namespace {

// The match is exact and case-sensitive, so callers list each spelling of a type, such as
// agent_message and agentMessage.
bool isOneOf(const QString &type, std::initializer_list<const char16_t *> words)
{
    for (const char16_t *word : words) {
        if (type == QStringView(word))
            return true;
    }
    return false;
}

// The step indexed under `id` when it is of kind Entry.
template <typename Entry>
std::shared_ptr<Entry> indexedStep(const QHash<QString, TimelineEntry> &index, const QString &id)
{
    const auto found = index.constFind(id);
    return found == index.constEnd() ? nullptr : found->shared<Entry>();
}

} // namespace

const QString SubagentRun::agentExitedText =
    QStringLiteral("The agent process exited without reporting completion.");

SubagentRun::SubagentRun(QString profileName, const QString &task, QObject *parent)
    : QObject(parent), m_id(newUuid()), m_profileName(std::move(profileName)), m_task(text::trimWhiteSpace(task))
{
}

SubagentRun::~SubagentRun()
{
    // Only a run not owned through shared_ptr can go while its task reads:
    // ending the stream stops its agent, so none outlives the run.
    if (m_stream)
        m_stream->cancel();
}

void SubagentRun::setStatus(SubagentStatus status)
{
    store(m_status, status, &SubagentRun::statusChanged);
}

void SubagentRun::setResult(QString result)
{
    store(m_result, std::move(result), &SubagentRun::resultChanged);
}

// Replaces only the ordered list; m_stepsByID keeps its entries, and the upserts look there.
void SubagentRun::setSteps(QList<TimelineEntry> steps)
{
    // Entries have no equality: every assignment counts as a change.
    m_steps = std::move(steps);
    emit stepsChanged();
}

void SubagentRun::setError(std::optional<QString> error)
{
    store(m_error, std::move(error), &SubagentRun::errorChanged);
}

void SubagentRun::setWorktreePath(std::optional<QString> path)
{
    store(m_worktreePath, std::move(path), &SubagentRun::worktreePathChanged);
}

void SubagentRun::setBranch(std::optional<QString> branch)
{
    store(m_branch, std::move(branch), &SubagentRun::branchChanged);
}

void SubagentRun::setChangedFileCount(qint64 count)
{
    store(m_changedFileCount, count, &SubagentRun::changedFileCountChanged);
}

void SubagentRun::setParentRepoPath(std::optional<QString> path)
{
    store(m_parentRepoPath, std::move(path), &SubagentRun::parentRepoPathChanged);
}

// ---- workspace

void SubagentRun::configureWorkspace(const QString &parentRepo, const QString &worktreePath)
{
    setParentRepoPath(parentRepo);
    setWorktreePath(worktreePath);
    // The path must be stored before this call, because the lookup compares its own path with
    // m_worktreePath before it accepts the answer.
    runBranchLookup(worktreePath);
}

QCoro::Task<> SubagentRun::runBranchLookup(QString worktreePath)
{
    auto job = [worktreePath] { return GitService::branch(worktreePath); };
    // Held weakly: a run gone by the time Git answers drops the answer.
    auto task = BlockingWork::run(BlockingWork::utilityQueue(), this, std::move(job));
    std::optional<std::optional<QString>> branch = co_await task;
    // The outer optional is empty when the run is gone, so it is tested before any member is read.
    // An answer for a path that has since been replaced is dropped too. The inner optional may be
    // empty, which leaves the run without a branch.
    if (!branch || m_worktreePath != worktreePath)
        co_return;
    setBranch(std::move(*branch));
}

void SubagentRun::refreshWorkspaceMeta()
{
    if (!m_worktreePath)
        return;
    // The lock gives null for a run not owned through shared_ptr; the QPointer then tells whether
    // the run still exists when the count arrives.
    runChangeCount(weak_from_this().lock(), QPointer<SubagentRun>(this), *m_worktreePath);
}

QCoro::Task<> SubagentRun::runChangeCount(std::shared_ptr<SubagentRun> hold, QPointer<SubagentRun> run,
                                          QString worktreePath)
{
    auto job = [worktreePath] { return GitService::changedFileCount(worktreePath); };
    auto task = BlockingWork::run(BlockingWork::utilityQueue(), std::move(job));
    const int count = co_await task;
    if (run)
        run->setChangedFileCount(count);
    // Released last, as this may be the final reference and destroy the run.
    hold.reset();
}

QCoro::Task<std::optional<QString>> SubagentRun::mergeIntoParent()
{
    // Null means that no merge was tried. Otherwise the caller gets Git's detail text whatever the
    // outcome, so having a text does not by itself mean success.
    if (m_status != SubagentStatus::completed || !m_parentRepoPath || !m_branch)
        co_return std::nullopt;
    // Keeps a shared run alive until the merge has ended.
    const std::shared_ptr<SubagentRun> hold = weak_from_this().lock();
    auto job = [repo = *m_parentRepoPath, branch = *m_branch] { return GitService::mergeWorktreeBranch(repo, branch); };
    auto task = BlockingWork::run(BlockingWork::utilityQueue(), std::move(job));
    GitOutcome outcome = co_await task;
    co_return std::optional<QString>(std::move(outcome.detail));
}

// ---- the agent run

void SubagentRun::start(const QString &prompt, const CodexLaunchConfig &config)
{
    // Only a queued run can start, so a second call, or one after stop(), does nothing.
    if (m_status != SubagentStatus::queued)
        return;
    setStatus(SubagentStatus::running);
    // A run is started once; an earlier stream would only be a leftover.
    if (std::shared_ptr<CodexEventStream> earlier = std::exchange(m_stream, nullptr))
        earlier->cancel();
    auto stream = std::make_shared<CodexEventStream>(m_exec.stream(prompt, config));
    // Stream, ticket and running status are all in place before runEvents is called: it runs at
    // once up to its first real wait, and finishStream relies on all three.
    m_stream = stream;
    const SessionTaskHandle::Ticket ticket = m_runTask.start();
    runEvents(weak_from_this().lock(), QPointer<SubagentRun>(this), std::move(stream), ticket);
}

QCoro::Task<> SubagentRun::runEvents(std::shared_ptr<SubagentRun> hold, QPointer<SubagentRun> run,
                                     std::shared_ptr<CodexEventStream> stream, SessionTaskHandle::Ticket ticket)
{
    for (;;) {
        auto next = stream->next();
        std::optional<CodexEvent> event = co_await next;
        // The run is tested before its m_runTask is read. The stream is held by this task itself,
        // so waiting on it needs no run.
        if (!run)
            co_return;
        // After a stop no event reaches the run, even one already buffered.
        if (!event || !run->m_runTask.holds(ticket))
            break;
        run->apply(*event);
    }
    // Reached after a stop as well as at the stream's own end; finishStream tells the two apart by
    // the ticket.
    run->finishStream(ticket, stream);
    hold.reset();
}

void SubagentRun::finishStream(SessionTaskHandle::Ticket ticket, const std::shared_ptr<CodexEventStream> &stream)
{
    // Read before finish() clears the ticket. After stop() the handle holds 0, so a task with
    // ticket 1 gets false here and leaves the status alone.
    const bool current = m_runTask.holds(ticket);
    m_runTask.finish(ticket);
    if (m_stream == stream)
        m_stream.reset();
    // Events that end without a verdict on the turn (the agent crashed, was
    // killed from outside or never launched) leave nothing to merge: the run
    // failed. A stop has already settled the status.
    if (current && m_status == SubagentStatus::running) {
        // A message from an earlier error event says more than the general text, so it is kept.
        if (!m_error || m_error->isEmpty())
            setError(agentExitedText);
        // Set after the error, so that whoever reacts to the status change finds the message in
        // place.
        setStatus(SubagentStatus::failed);
    }
    // Done for every ending, since a stopped or failed agent may have changed files too.
    refreshWorkspaceMeta();
}

void SubagentRun::stop()
{
    m_exec.cancel();
    // The ticket goes before the stream is cancelled, so the reading task finds it withdrawn when
    // its wait returns and applies nothing more.
    m_runTask.cancel();
    if (std::shared_ptr<CodexEventStream> stream = std::exchange(m_stream, nullptr))
        stream->cancel();
    // A run that has already completed or failed keeps its verdict.
    if (m_status == SubagentStatus::queued || m_status == SubagentStatus::running)
        setStatus(SubagentStatus::stopped);
}

// ---- events

void SubagentRun::apply(const CodexEvent &event)
{
    if (event.is<CodexEvent::TurnCompleted>()) {
        setStatus(SubagentStatus::completed);
    } else if (const auto *failed = event.as<CodexEvent::TurnFailed>()) {
        setError(failed->message);
        setStatus(SubagentStatus::failed);
    } else if (const auto *error = event.as<CodexEvent::Error>(); error && !error->willRetry) {
        // The status stays as it is: a verdict may still follow, and if none does, finishStream
        // fails the run with this message. Errors that will be retried are ignored.
        setError(error->message);
    } else if (const auto *item = event.as<CodexEvent::Item>()) {
        applyItem(item->phase, item->item);
    } else if (const auto *delta = event.as<CodexEvent::MessageDelta>()) {
        // Pieces are appended, while a whole message in applyItem replaces the result: "Hel" and
        // "lo" build "Hello", and a final item with "Hello" does not double it.
        setResult(m_result + delta->text);
    } else if (const auto *output = event.as<CodexEvent::CommandOutputDelta>()) {
        // Output may come before its command item. The step then starts with an empty command,
        // which applyItem fills in later.
        upsertCommand(output->itemId, QString())->appendOutput(output->text);
    }
}

void SubagentRun::applyItem(CodexEvent::ItemPhase phase, const CodexItem &item)
{
    const QString &type = item.type;
    if (isOneOf(type, {u"agent_message", u"assistant_message", u"agentMessage"})) {
        if (item.text && !item.text->isEmpty())
            setResult(*item.text);
    } else if (isOneOf(type, {u"command_execution", u"exec_command", u"local_shell_call", u"mcp_tool_call",
                              u"commandExecution", u"mcpToolCall"})) {
        // The same item can arrive in several phases, so only the fields it carries overwrite the
        // step; absent ones keep their earlier values.
        const std::shared_ptr<CommandEntry> step = upsertCommand(item.id, item.command.value_or(QString()));
        if (item.command && !item.command->isEmpty())
            step->setCommand(*item.command);
        if (item.output)
            step->setOutput(*item.output);
        if (item.status)
            step->setStatus(*item.status);
        // The exit code comes after the reported status and overrides it: status "completed" with
        // exit code 2 ends as "failed".
        if (item.exitCode) {
            step->setExitCode(item.exitCode);
            step->setStatus(*item.exitCode == 0 ? QStringLiteral("completed") : QStringLiteral("failed"));
        }
        // A finished item that gave neither a final status nor an exit code would otherwise show
        // as running for good.
        if (phase == CodexEvent::ItemPhase::completed && step->isRunning())
            step->setStatus(QStringLiteral("completed"));
    } else if (isOneOf(type, {u"file_change", u"patch_apply", u"apply_patch", u"turn_diff", u"fileChange"})) {
        const QList<FileChange> changes(item.changes.begin(), item.changes.end());
        const std::shared_ptr<FileChangeEntry> step = upsertFileChange(item.id, changes, item.diff);
        // An empty list does not wipe the changes an earlier phase reported.
        if (!changes.isEmpty())
            step->setChanges(changes);
        if (item.diff)
            step->setDiff(item.diff);
    } else if (type == u"error") {
        // Records the message only; the status is left to the turn events or to finishStream.
        setError(item.text.value_or(QStringLiteral("error")));
    }
}

void SubagentRun::appendStep(const QString &id, TimelineEntry entry)
{
    // A step of another kind under the same id loses its index place to the new one but stays in
    // m_steps.
    m_stepsByID.insert(id, entry);
    m_steps.append(std::move(entry));
    emit stepsChanged();
}

std::shared_ptr<CommandEntry> SubagentRun::upsertCommand(const QString &id, const QString &command)
{
    // An existing step is returned unchanged and without stepsChanged, which appendStep emits for
    // new steps only.
    if (auto entry = indexedStep<CommandEntry>(m_stepsByID, id))
        return entry;
    auto entry = std::make_shared<CommandEntry>(id, command, QString(), QStringLiteral("running"));
    appendStep(id, entry);
    return entry;
}

std::shared_ptr<FileChangeEntry> SubagentRun::upsertFileChange(const QString &id, const QList<FileChange> &changes,
                                                               const std::optional<QString> &diff)
{
    // For a known id the changes and diff passed in are not used, which is why applyItem sets them
    // on the returned step.
    if (auto entry = indexedStep<FileChangeEntry>(m_stepsByID, id))
        return entry;
    auto entry = std::make_shared<FileChangeEntry>(id, changes, diff);
    appendStep(id, entry);
    return entry;
}

// ---- the timeline row

std::shared_ptr<SubagentEntry> makeSubagentEntry(std::shared_ptr<SubagentRun> run)
{
    Q_ASSERT(run);
    // The id is read in a statement of its own, because the run is moved from in the next one.
    QString id = uuidText(run->id());
    return std::make_shared<SubagentEntry>(std::move(id), std::move(run));
}

} // namespace quelvar
