#pragma once

#include "core/SessionSnapshot.h"
#include "core/TimelineEntry.h"
#include "services/agent/CodexExecEngine.h"

#include <QList>
#include <QObject>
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
class SubagentRun final : public QObject {
    Q_OBJECT
public:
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
};

// The parent's timeline row for `run`: its id is the run's id as upper-case
// UUID text.
std::shared_ptr<SubagentEntry> makeSubagentEntry(std::shared_ptr<SubagentRun> run);

} // namespace quelvar
