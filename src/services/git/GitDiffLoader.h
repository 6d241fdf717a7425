#pragma once

#include "core/DiffLoadCoordinator.h"

namespace quelvar {

// The loader DiffLoadCoordinator uses in the application: the working tree
// against HEAD with untracked files (GitService::loadFullDiff), parsed by
// DiffParser, its files in natural order of their paths
// (NaturalOrder::pathLess). A Git failure (not a repository, a broken repository, Git's
// time limit) is a failure with Git's words, never an empty list.
DiffLoadCoordinator::LoadResult loadGitDiff(const QString &folder);

// loadGitDiff as a coordinator's loader.
DiffLoadCoordinator::Loader gitDiffLoader();

} // namespace quelvar
