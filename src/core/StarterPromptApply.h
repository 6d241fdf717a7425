#pragma once

#include "core/ChatSessionInterface.h"
#include "core/StarterPrompt.h"

namespace quelvar {

// Configures a session for a preset task, in this order: its sandbox and
// approval policy (each only when it differs), its trust profile (always, so
// the session saves the new settings), its title and its acceptance
// criteria. Neither sends nor stores the preset's prompt text.
void applyStarterPrompt(const StarterPrompt &prompt, ChatSessionInterface &session);

} // namespace quelvar
