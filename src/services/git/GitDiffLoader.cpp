#include "services/git/GitDiffLoader.h"

#include "core/DiffParser.h"
#include "services/git/GitService.h"

namespace quelvar {

DiffLoadCoordinator::LoadResult loadGitDiff(const QString &folder)
{
    const GitService::DiffText diff = GitService::loadFullDiff(folder);
    if (!diff.ok)
        return {{}, QStringLiteral("Git could not read the changes: ") + diff.error};
    return {DiffParser::parse(diff.text), std::nullopt};
}

DiffLoadCoordinator::Loader gitDiffLoader()
{
    return &loadGitDiff;
}

} // namespace quelvar
