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
    cancelAutomaticRecovery();
    // The engine answers only a request it still holds, so a second answer
    // to the same approval reaches the agent not at all. Exec sessions have
    // no way back to the agent: the answer is only recorded.
    if (m_appServer)
        m_appServer->respond(approvalKey, decision);
    const auto found = m_entriesByItemID.constFind(approvalKey);
    if (found == m_entriesByItemID.constEnd())
        return;
    if (ApprovalEntry *approval = found->as<ApprovalEntry>())
        approval->setResolution(resolutionFor(decision));
}

void ChatSession::respond(const QString &questionID, const QString &optionID)
{
    if (m_shutDown)
        return;
    cancelAutomaticRecovery();
    if (m_appServer)
        m_appServer->respond(questionID, optionID);
    m_pendingQuestions.removeIf([&questionID](const AgentQuestion &q) { return q.id == questionID; });
    emit pendingQuestionsChanged();
    postSystemNote(QStringLiteral("Answered agent question."), QStringLiteral("checkmark.circle"));
}

} // namespace quelvar
