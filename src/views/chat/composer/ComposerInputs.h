#pragma once

#include "core/AgentSettings.h"

#include <vector>

namespace quelvar {

class AppModel;
class ChatSession;

// What the composer may do for a session: start a turn (a key and the agent
// are present and no worktree is being prepared), attach images (the
// catalog's model for the session takes image input) and which reasoning
// efforts that model offers (none when the catalog lacks it).
struct ComposerInputs {
    bool canSend = false;
    bool modelSupportsImages = false;
    std::vector<ReasoningEffort> supportedEfforts;

    static ComposerInputs of(AppModel &app, const ChatSession &session);

    bool operator==(const ComposerInputs &) const = default;
};

} // namespace quelvar
