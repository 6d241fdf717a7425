/*
 * Cancels the scheduled retry task and the automatic retry in the retry state.
 */
#include "state/ChatSession.h"

namespace quelvar {

void ChatSession::cancelAutomaticRecovery()
{
    m_scheduledRetryTask.cancel();
    mutateRetryState([](RetryState &state) { state.cancelAutomaticRetry(); });
}

} // namespace quelvar
