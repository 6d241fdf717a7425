#pragma once

#include "services/git/ShipOutcome.h"
#include "services/git/Worktree.h"

#include <QString>
#include <QUuid>

#include <optional>

// The model arena's Git work: a pair of worktrees from the present commit, an
// optional third one from the same commit, and the adoption of one result by
// commit and merge. Blocking; call off the GUI thread.
namespace quelvar::GitService {

struct ArenaWorktrees {
    QString baseCommit; // HEAD's commit when the arena started
    ManagedWorktree left;
    ManagedWorktree right;

    bool operator==(const ArenaWorktrees &) const = default;
};

// Exactly one of the two is set.
struct ArenaPreparation {
    std::optional<ArenaWorktrees> worktrees;
    std::optional<QString> error; // a sentence for the user

    bool operator==(const ArenaPreparation &) const = default;
};

namespace arenaText {
inline constexpr const char *needsRepository = "Model Arena needs a Git repository with at least one commit.";
inline constexpr const char *uncommittedChanges =
    "Commit or stash your current changes before opening Model Arena. Worktrees start from a commit, and Arena "
    "will never hide or omit uncommitted work.";
inline constexpr const char *couldNotCreate = "Quelvar could not create two isolated Git worktrees. No model was "
                                              "started and your checkout was not changed.";
inline constexpr const char *mergeAbortedSuffix = " The merge was aborted; both arena results are still available.";
inline constexpr const char *detachedCheckout = "Your checkout is not on a branch. Check out the branch the arena "
                                                "started from, then choose this result again.";
inline constexpr const char *baseNotInCheckout = "Your checkout no longer contains the commit the arena started "
                                                 "from. Switch back to its branch, then choose this result again.";
// %1: the paths, separated by commas.
inline constexpr const char *untrackedFilesInTheWay =
    "This result would replace files in your checkout that Git does not track: %1. Move them out of the way, "
    "then choose this result again.";
} // namespace arenaText

// One more competitor's worktree from the arena's base commit. Nothing unless
// `repo` is a clean work tree whose HEAD is still `baseCommit`, or when the
// worktree cannot be made. `giveUp`, when given, ends a wait for another
// change of the repository's worktrees as createManagedWorktree() has it.
std::optional<ManagedWorktree> createArenaWorktree(const QString &repo, const QUuid &sessionID,
                                                   const QString &baseCommit,
                                                   const std::atomic<bool> *giveUp = nullptr);

// Both competitors' worktrees from the present HEAD of a clean work tree.
// When the second cannot be made the first is discarded again; nothing then.
std::optional<ArenaWorktrees> createArenaWorktrees(const QString &repo, const QUuid &leftID, const QUuid &rightID,
                                                   const std::atomic<bool> *giveUp = nullptr);

// The pair, or the sentence that says why there is none.
ArenaPreparation prepareArenaWorktrees(const QString &repo, const QUuid &leftID, const QUuid &rightID,
                                       const std::atomic<bool> *giveUp = nullptr);

// Adopts a competitor's result: its uncommitted edits are committed in its
// worktree with `commitMessage`, then its branch is merged into the checkout
// of `repo` with "--no-ff" and the same message. Refused, before anything is
// committed, when the checkout has changes, is on no branch, or no longer
// holds the arena's base commit. Refused before the merge, naming the paths,
// when the result adds or changes a path that the checkout holds as an
// untracked or ignored file, or as a folder with such files in it at any
// depth. A merge that fails is aborted; both worktrees
// and branches stay.
GitOutcome integrateArenaResult(const QString &repo, const ManagedWorktree &worktree, const QString &commitMessage);

// Whether the branch of the arena result `worktree` of `repo` holds a
// commit that no other local branch and no other worktree's HEAD holds:
// after an adoption that committed the result and could not merge it, the
// work the user was told is still available. True when Git cannot tell.
bool arenaResultHoldsCommits(const QString &repo, const ManagedWorktree &worktree);

// Takes away the arena result `worktree` of the competitor `sessionID`,
// chosen by the user and not merged into `repo`, without losing its work:
// its worktree goes only as removeWorktree() decides (not with changes in
// it, nor with commits that nothing else holds); then its branch goes when
// it holds nothing of its own and no worktree has it checked out, as the
// keep rule decides under the repository's lock. With `giveUp`, the waits
// for that lock end once `giveUp` is set, and what was not taken then
// stays (the next start's sweep takes the worktree by its rule). True when
// the branch is still there.
bool removeUnmergedArenaResult(const QString &repo, const ManagedWorktree &worktree, const QUuid &sessionID,
                               const std::atomic<bool> *giveUp = nullptr);

} // namespace quelvar::GitService
