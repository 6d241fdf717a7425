#include "services/git/GitDiffLoader.h"

#include "core/DiffParser.h"
#include "core/NaturalOrder.h"
#include "services/git/GitService.h"

#include <algorithm>

namespace quelvar {

DiffLoadCoordinator::LoadResult loadGitDiff(const QString &folder)
{
    const GitService::DiffText diff = GitService::loadFullDiff(folder);
    if (!diff.ok)
        return {{}, QStringLiteral("Git could not read the changes: ") + diff.error};
    std::vector<FileDiff> files = DiffParser::parse(diff.text);
    // Git lists tracked files, then untracked ones, each by code point
    // ("f1", "f10", "f100", "f11"): a person reads them in natural order.
    const QCollator collator = NaturalOrder::collator();
    std::stable_sort(files.begin(), files.end(), [&collator](const FileDiff &a, const FileDiff &b) {
        return NaturalOrder::pathLess(collator, a.path, b.path);
    });
    return {std::move(files), std::nullopt};
}

DiffLoadCoordinator::Loader gitDiffLoader()
{
    return &loadGitDiff;
}

} // namespace quelvar
