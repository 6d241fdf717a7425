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

// Branch, remote, upstream, uncommitted files, commits the remote side
// lacks, and whether `gh` is installed. The remote is where the push goes:
// for a branch with an upstream, the remote Git pushes it to
// (branch.<name>.pushRemote, else remote.pushDefault, else the upstream's
// remote) when that is a remote of the repository; otherwise "origin" when
// there is one, else the first. Never fails: what cannot be read is absent,
// 0 or false.
ShipReadiness shipReadiness(const QString &folder,
                            const GitHubService::Places &ghPlaces = GitHubService::systemPlaces());

// Pushes the current branch of a clean folder, and nothing else, where
// Git's "simple" rule sends it whatever the configuration says
// (push.default, remote.<name>.push, .mirror, push.followTags):
// "push --no-follow-tags <remote> refs/heads/<branch>:refs/heads/<branch>".
//  - It has an upstream and Git pushes it to another remote than the
//    upstream's (branch.<name>.pushRemote, else remote.pushDefault): to that
//    remote, and the upstream stays. When that is not a remote of the
//    repository (a URL, say), nothing is pushed and the detail names where
//    Git would push it.
//  - It tracks a branch of the same name on the remote it is pushed to:
//    there.
//  - It tracks a branch of another name there: nothing is pushed, and the
//    detail names both branches and the command that pushes it under its
//    own name.
//  - It tracks a branch of this repository: to "origin" when there is one,
//    else the first remote, and the upstream stays.
//  - It has no upstream, or tracks a remote no longer configured (Git then
//    resolves no "@{upstream}" for it): to "origin" when there is one, else
//    the first remote, with "--set-upstream", so it tracks the branch pushed
//    there from then on (push remotes are not read for it).
// Git never waits for a credential prompt (GIT_TERMINAL_PROMPT=0, no
// terminal input).
GitOutcome pushCurrentBranch(const QString &folder);

} // namespace quelvar::GitService
