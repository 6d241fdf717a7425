#include "state/SubagentRun.h"

#include "core/Uuid.h"
#include "protocol/Text.h"

namespace quelvar {

SubagentRun::SubagentRun(QString profileName, const QString &task, QObject *parent)
    : QObject(parent), m_id(newUuid()), m_profileName(std::move(profileName)), m_task(text::trimWhiteSpace(task))
{
}

SubagentRun::~SubagentRun() = default;

void SubagentRun::setStatus(SubagentStatus status)
{
    store(m_status, status, &SubagentRun::statusChanged);
}

void SubagentRun::setResult(QString result)
{
    store(m_result, std::move(result), &SubagentRun::resultChanged);
}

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

std::shared_ptr<SubagentEntry> makeSubagentEntry(std::shared_ptr<SubagentRun> run)
{
    Q_ASSERT(run);
    QString id = uuidText(run->id());
    return std::make_shared<SubagentEntry>(std::move(id), std::move(run));
}

} // namespace quelvar
