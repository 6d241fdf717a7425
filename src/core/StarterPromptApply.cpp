/*
 * Copies a preset's fields into a session through its setters; the trust profile is computed from
 * the preset's approval policy, not from the session's.
 */
#include "core/StarterPromptApply.h"

namespace quelvar {

void applyStarterPrompt(const StarterPrompt &prompt, ChatSessionInterface &session)
{
    if (session.sandbox() != prompt.sandbox)
        session.setSandbox(prompt.sandbox);
    if (session.approvalPolicy() != prompt.approvalPolicy)
        session.setApprovalPolicy(prompt.approvalPolicy);
    session.setTrustProfile(prompt.trustProfile());
    session.rename(prompt.name);
    session.setAcceptanceCriteria(prompt.acceptanceCriteria);
}

} // namespace quelvar
