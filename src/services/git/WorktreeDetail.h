#pragma once

#include <QString>

// Helpers shared by the worktree, arena and ship operations.
namespace quelvar::GitService::worktreeDetail {

// The trimmed output of "rev-parse --verify HEAD": HEAD's commit, or empty
// when there is none (no repository, no commit yet).
QString verifiedHead(const QString &folder);

// True when `name` is a branch name Git accepts ("check-ref-format --branch")
// and cannot be read as an option.
bool isValidBranchName(const QString &name);

// Said after a failed merge whose abort left the merge pending.
inline constexpr const char *mergeNotAbortedSuffix =
    " The merge could not be aborted; finish or abort it in your checkout.";

// Runs "merge --abort" and answers whether the checkout is free of a pending
// merge afterwards.
bool abortMerge(const QString &repo);

} // namespace quelvar::GitService::worktreeDetail
