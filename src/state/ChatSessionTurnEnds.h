#pragma once

#include <QString>

#include <optional>

namespace quelvar {

class ChatSession;

// What the ChatSession files share about where a turn begins and ends,
// kept off the class's own interface.
namespace turnEnds {

// The thread an app server started while no prompt had been sent (a
// warm-up). It is not the conversation's yet: the next turn makes it so
// (ChatSession::setStatus), and it goes with its engine before then.
std::optional<QString> warmThread(const ChatSession &session);
void setWarmThread(ChatSession &session, const std::optional<QString> &threadId);

// The end of a turn, completed, stopped or failed: the review its prompt
// opened is counted against the baseline (refreshRepoMeta); without a
// baseline to count against (stopped before it was taken, or not a Git
// folder), from the transcript.
void settleReview(ChatSession &session);

} // namespace turnEnds
} // namespace quelvar
