#pragma once

#include "core/AgentSettings.h"
#include "core/SessionWorkState.h"
#include "core/TimelineEntry.h"

#include <QList>
#include <QString>
#include <QUuid>

#include <optional>

namespace quelvar {

// What the domain model reads of and does to a live chat session. The
// session itself lives in a higher layer and implements this; the getters
// are its observed properties, and each operation behaves as the session's
// own (renaming trims and shortens, a trust profile also sets the approval
// policy, and so on).
class ChatSessionInterface {
public:
    virtual ~ChatSessionInterface() = default;

    virtual QUuid id() const = 0;
    virtual const QList<TimelineEntry> &entries() const = 0;
    virtual SessionStatus status() const = 0;
    virtual const SessionWorkState &workState() const = 0;
    // Changed files in the session's working folder, as last measured.
    virtual int changedFileCount() const = 0;
    // The session's isolated worktree, if it has one.
    virtual std::optional<QString> worktreePath() const = 0;
    // True while that worktree is still being prepared.
    virtual bool workspacePreparationInProgress() const = 0;

    virtual SandboxMode sandbox() const = 0;
    virtual void setSandbox(SandboxMode mode) = 0;
    virtual ApprovalPolicy approvalPolicy() const = 0;
    virtual void setApprovalPolicy(ApprovalPolicy policy) = 0;
    // Every assignment also sets the approval policy from the profile and
    // asks the session's owner to save.
    virtual void setTrustProfile(TrustProfile profile) = 0;
    virtual void rename(const QString &name) = 0;
    virtual void setAcceptanceCriteria(const QString &criteria) = 0;

protected:
    ChatSessionInterface() = default;
    ChatSessionInterface(const ChatSessionInterface &) = default;
    ChatSessionInterface &operator=(const ChatSessionInterface &) = default;
};

} // namespace quelvar
