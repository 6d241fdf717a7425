#pragma once

#include "core/ShipStage.h"
#include "services/GitHubCLI.h"
#include "services/git/ShipOutcome.h"

#include <QString>

// Taking a session's work out of its folder: commit everything, read what
// shipping needs, push the branch. Blocking; call off the GUI thread.
namespace quelvar::GitService {

// Stages everything ("add -A") and commits it with `message`, passed to Git
// as one argument. The user's signing configuration applies.
GitOutcome commitAll(const QString &folder, const QString &message);

// Branch, remote ("origin" when there is one, else the first), upstream,
// uncommitted files, commits the remote side lacks, and whether `gh` is
// installed. Never fails: what cannot be read is absent, 0 or false.
ShipReadiness shipReadiness(const QString &folder,
                            const GitHubService::Places &ghPlaces = GitHubService::systemPlaces());

// Pushes the current branch of a clean folder, and nothing else, where
// Git's "simple" rule sends it whatever the configuration says
// (push.default, remote.<name>.push, .mirror, push.followTags):
// "push --no-follow-tags <remote> refs/heads/<branch>:refs/heads/<branch>".
//  - It tracks a branch of the same name on a remote: to that remote.
//  - It tracks a branch of another name: nothing is pushed, and the detail
//    names both branches and the command that pushes it under its own name.
//  - It has no upstream (or tracks a branch of this repository): to the
//    readiness's remote, with "--set-upstream" when it had none.
// Git never waits for a credential prompt (GIT_TERMINAL_PROMPT=0, no
// terminal input).
GitOutcome pushCurrentBranch(const QString &folder);

} // namespace quelvar::GitService
