#pragma once

#include "core/AgentProfile.h"
#include "core/SlashCommand.h"

#include <QString>

#include <vector>

namespace quelvar {

class ChatView;
class ComposerSubmission;

// The built-in slash commands that run inside the application, for one chat
// screen: client commands take the text typed after their name, actions take
// nothing. Most answer with a note in the session's transcript. Also holds
// the screen's agent profiles (the built-in ones until the loader's list
// arrives), which the agent command looks names up in.
class ChatCommands final {
public:
    ChatCommands(ChatView &view, ComposerSubmission &submission);

    const std::vector<AgentProfile> &agentProfiles() const { return m_agentProfiles; }
    void setAgentProfiles(std::vector<AgentProfile> profiles) { m_agentProfiles = std::move(profiles); }

    void runClient(SlashCommand::ClientID id, const QString &args);
    void runAction(SlashCommand::ActionID id);

    // Shows, clears, pauses, resumes or sets the session's goal.
    void handleGoal(const QString &args);
    // "<name> <task>": delegates the task to the named profile; no name
    // lists the profiles, no task says how to give one.
    void runAgent(const QString &args);
    void postAgentRoster();
    // Puts the latest non-empty reply on the clipboard as plain text.
    void copyLastResponse();
    // Model, sandbox, and where known branch, tokens and goal, one a line.
    void postStatus();

    // The status note's text for the session of `view`.
    static QString statusText(const ChatView &view);

private:
    void note(const QString &text, const QString &symbol);

    ChatView &m_view;
    ComposerSubmission &m_submission;
    std::vector<AgentProfile> m_agentProfiles = AgentProfile::builtins();
};

} // namespace quelvar
