#pragma once

#include "core/SessionSnapshot.h"
#include "core/TimelineEntry.h"
#include "services/agent/CodexExecEngine.h"
#include "state/ChatSessionTask.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

namespace quelvar {

// Where a delegated subagent run stands: queued, running, completed,
// failed, stopped. The session file stores the same words, so the stored
// record's enumeration is the one the run uses.
using SubagentStatus = EntrySnapshot::AgentStatus;

// completed, failed and stopped: the run will not change its status again
// by itself.
constexpr bool isTerminal(SubagentStatus status)
{
    return status == SubagentStatus::completed || status == SubagentStatus::failed ||
           status == SubagentStatus::stopped;
}

// A second, independent agent run that a session started for a
// self-contained task, in a Git worktree of its own. The parent shows it as
// one subagent row of its timeline (SubagentEntry). GUI thread only.
//
// Observed fields notify through their own signal; status, result, error,
// worktreePath, branch, changedFileCount and parentRepoPath only on a real
// change, steps on every assignment. id, profileName and task never change.
//
// Owned through std::shared_ptr: while its task reads the agent's events it
// holds the run, so a run whose session is gone still reads its stream to
// the end. Runs are never restarted.
class SubagentRun final : public QObject, public std::enable_shared_from_this<SubagentRun> {
    Q_OBJECT
public:
    // Set as the error when the agent's events end before it reported the
    // end of its turn (it crashed, was killed, or never launched).
    static const QString agentExitedText;

    // A new run in status queued with a fresh id and its own exec engine;
    // the task is kept trimmed of white space and line breaks.
    SubagentRun(QString profileName, const QString &task, QObject *parent = nullptr);
    ~SubagentRun() override;

    // Also names the run's worktree and branch, and is its row's id.
    const QUuid &id() const { return m_id; }
    const QString &profileName() const { return m_profileName; }
    const QString &task() const { return m_task; }

    SubagentStatus status() const { return m_status; }
    void setStatus(SubagentStatus status);

    // The subagent's answer.
    const QString &result() const { return m_result; }
    void setResult(QString result);

    // The commands it ran and the files it changed, in the order they first
    // appeared.
    const QList<TimelineEntry> &steps() const { return m_steps; }
    void setSteps(QList<TimelineEntry> steps);

    // The last failure text.
    const std::optional<QString> &error() const { return m_error; }
    void setError(std::optional<QString> error);

    const std::optional<QString> &worktreePath() const { return m_worktreePath; }
    void setWorktreePath(std::optional<QString> path);

    // The branch checked out in the worktree, once read.
    const std::optional<QString> &branch() const { return m_branch; }
    void setBranch(std::optional<QString> branch);

    qint64 changedFileCount() const { return m_changedFileCount; }
    void setChangedFileCount(qint64 count);

    // The parent's working folder the worktree was made from: where a merge
    // goes.
    const std::optional<QString> &parentRepoPath() const { return m_parentRepoPath; }
    void setParentRepoPath(std::optional<QString> path);

    CodexExecEngine &exec() { return m_exec; }

    // ---- the run's work

    // Records where the run works (`worktreePath`) and where it merges
    // (`parentRepo`), then reads the worktree's branch off the GUI thread.
    // The answer is dropped when the run is gone or was configured anew.
    void configureWorkspace(const QString &parentRepo, const QString &worktreePath);

    // Launches the agent with `prompt` and reads its events; only while the
    // run is queued (a run stopped or failed before its launch never
    // starts). When the events end while the run still reads running, the
    // agent left without finishing its turn: the run fails, keeping an
    // error the agent reported or else agentExitedText. Then the worktree's
    // changed files are counted.
    void start(const QString &prompt, const CodexLaunchConfig &config);

    // Ends the agent process (SIGTERM, SIGKILL 1.5 s later) and the reading
    // of its events; a queued or running run becomes stopped, a finished
    // one keeps its status, result and error.
    void stop();

    // Merges the run's branch into the folder it was made from and returns
    // Git's detail text, whether or not the merge worked; nothing of the run
    // changes. No value, and no Git command, unless the run completed and
    // knows both its branch and that folder. The run must be owned by a
    // shared_ptr or outlive the call.
    QCoro::Task<std::optional<QString>> mergeIntoParent();

    // Whether the run's task is reading agent events.
    bool isReading() const { return m_runTask.isActive(); }

signals:
    void statusChanged();
    void resultChanged();
    void stepsChanged();
    void errorChanged();
    void worktreePathChanged();
    void branchChanged();
    void changedFileCountChanged();
    void parentRepoPathChanged();

private:
    template <typename T, typename U>
    void store(T &field, U &&value, void (SubagentRun::*signal)())
    {
        if (field == value)
            return;
        field = std::forward<U>(value);
        emit(this->*signal)();
    }

    void apply(const CodexEvent &event);
    void applyItem(CodexEvent::ItemPhase phase, const CodexItem &item);
    // Counts the worktree's changed files off the GUI thread; nothing
    // without a worktree.
    void refreshWorkspaceMeta();
    // The step of this kind under `id`; a new one is appended to steps
    // otherwise (replacing an entry of the other kind in the index only).
    std::shared_ptr<CommandEntry> upsertCommand(const QString &id, const QString &command);
    std::shared_ptr<FileChangeEntry> upsertFileChange(const QString &id, const QList<FileChange> &changes,
                                                      const std::optional<QString> &diff);
    void appendStep(const QString &id, TimelineEntry entry);
    // The end of the event stream a run task read under `ticket`.
    void finishStream(SessionTaskHandle::Ticket ticket, const std::shared_ptr<CodexEventStream> &stream);

    static QCoro::Task<> runEvents(std::shared_ptr<SubagentRun> hold, QPointer<SubagentRun> run,
                                   std::shared_ptr<CodexEventStream> stream, SessionTaskHandle::Ticket ticket);
    QCoro::Task<> runBranchLookup(QString worktreePath);
    friend class SubagentRunProbe; // tests

    static QCoro::Task<> runChangeCount(std::shared_ptr<SubagentRun> hold, QPointer<SubagentRun> run,
                                        QString worktreePath);

    const QUuid m_id;
    const QString m_profileName;
    const QString m_task;
    SubagentStatus m_status = SubagentStatus::queued;
    QString m_result;
    QList<TimelineEntry> m_steps;
    std::optional<QString> m_error;
    std::optional<QString> m_worktreePath;
    std::optional<QString> m_branch;
    qint64 m_changedFileCount = 0;
    std::optional<QString> m_parentRepoPath;
    CodexExecEngine m_exec;
    // The task reading the agent's events, and its stream.
    SessionTaskHandle m_runTask;
    std::shared_ptr<CodexEventStream> m_stream;
    // The entries of steps by agent item id.
    QHash<QString, TimelineEntry> m_stepsByID;
};

// The parent's timeline row for `run`: its id is the run's id as upper-case
// UUID text.
std::shared_ptr<SubagentEntry> makeSubagentEntry(std::shared_ptr<SubagentRun> run);

} // namespace quelvar
