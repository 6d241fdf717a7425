#pragma once

namespace quelvar {

class ChatSession;

// What the ChatSession files share about where a turn begins and ends,
// kept off the class's own interface.
namespace turnEnds {

// The end of a turn, completed, stopped or failed: the review its prompt
// opened is counted against the baseline (refreshRepoMeta); without a
// baseline to count against (stopped before it was taken, or not a Git
// folder), from the transcript.
void settleReview(ChatSession &session);

} // namespace turnEnds
} // namespace quelvar
