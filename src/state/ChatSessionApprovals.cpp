#include "state/ChatSession.h"

#include "services/agent/CodexAppServerEngine.h"

namespace quelvar {

namespace {

ApprovalEntry::Resolution resolutionFor(ApprovalDecision decision)
{
    switch (decision) {
    case ApprovalDecision::accept:
        return ApprovalEntry::Resolution::approved;
    case ApprovalDecision::acceptForSession:
        return ApprovalEntry::Resolution::approvedForSession;
    case ApprovalDecision::decline:
    case ApprovalDecision::cancel:
        break;
    }
    return ApprovalEntry::Resolution::denied;
}

} // namespace

void ChatSession::respond(const QString &approvalKey, ApprovalDecision decision)
{
    if (m_shutDown)
        return;
    const auto found = m_entriesByItemID.constFind(approvalKey);
    ApprovalEntry *approval = found == m_entriesByItemID.constEnd() ? nullptr : found->as<ApprovalEntry>();
    // The desktop and a companion, or two companions, may answer the same
    // request: the first answer stands, and a later one changes nothing.
    if (approval && approval->resolution() != ApprovalEntry::Resolution::pending)
        return;
    cancelAutomaticRecovery();
    // The engine answers only a request it still holds, so a second answer
    // to the same approval reaches the agent not at all. Exec sessions have
    // no way back to the agent: the answer is only recorded.
    if (m_appServer)
        m_appServer->respond(approvalKey, decision);
    if (approval)
        approval->setResolution(resolutionFor(decision));
}

void ChatSession::respond(const QString &questionID, const QString &optionID)
{
    if (m_shutDown)
        return;
    // An answer to a question that is not pending (answered elsewhere, or
    // never asked) does nothing.
    const bool pending = std::any_of(m_pendingQuestions.cbegin(), m_pendingQuestions.cend(),
                                     [&questionID](const AgentQuestion &q) { return q.id == questionID; });
    if (!pending)
        return;
    cancelAutomaticRecovery();
    if (m_appServer)
        m_appServer->respond(questionID, optionID);
    m_pendingQuestions.removeIf([&questionID](const AgentQuestion &q) { return q.id == questionID; });
    emit pendingQuestionsChanged();
    postSystemNote(QStringLiteral("Answered agent question."), QStringLiteral("checkmark.circle"));
}

void ChatSession::dropUnansweredRequests()
{
    // The agent of an ended turn waits for no answer any more: what it asked
    // reads as declined, as in a restored session, and no longer holds the
    // session as needing the user.
    for (const TimelineEntry &entry : std::as_const(m_entriesByItemID)) {
        if (ApprovalEntry *approval = entry.as<ApprovalEntry>();
            approval && approval->resolution() == ApprovalEntry::Resolution::pending)
            approval->setResolution(ApprovalEntry::Resolution::denied);
    }
    if (!m_pendingQuestions.isEmpty())
        setPendingQuestions({});
}

} // namespace quelvar
