/*
 * Answers questions about a folder by running one Git command per call through GitTool and
 * reducing its output to a plain value, with no state kept between calls.
 */
#include "services/git/GitService.h"
#include "services/git/GitTool.h"

namespace quelvar::GitService {

bool isRepo(const QString &folder)
{
    const Shell::Result r = GitTool::run(folder, {QStringLiteral("rev-parse"), QStringLiteral("--is-inside-work-tree")});
    // Inside the .git folder itself the command succeeds but prints "false", so the printed word
    // decides, not the exit status.
    return GitTool::trimmedOutput(r) == QLatin1String("true");
}

std::optional<QString> branch(const QString &folder)
{
    const Shell::Result r =
        GitTool::run(folder, {QStringLiteral("rev-parse"), QStringLiteral("--abbrev-ref"), QStringLiteral("HEAD")});
    const QString name = GitTool::trimmedOutput(r);
    // A detached HEAD answers "HEAD": that is no branch.
    if (r.status != 0 || name.isEmpty() || name == QLatin1String("HEAD"))
        return std::nullopt;
    return name;
}

int changedFileCount(const QString &folder)
{
    // Every untracked file counts, as the working-tree diff lists it, not
    // one entry for a folder of them.
    const Shell::Result r = GitTool::run(folder, {QStringLiteral("status"), QStringLiteral("--porcelain"),
                                                  QStringLiteral("--untracked-files=all"), QStringLiteral("-z"),
                                                  QStringLiteral("--ignore-submodules=none")});
    // With -z a renamed file's old path follows as a field of its own, so counting NULs would
    // count a rename twice. workspaceBaseline takes 0 to mean a clean folder.
    return int(GitTool::statusEntries(r.stdout).size());
}

QStringList listFiles(const QString &folder, int limit)
{
    // Without -z Git would quote and escape unusual names.
    const Shell::Result r = GitTool::run(folder, {QStringLiteral("ls-files"), QStringLiteral("--cached"),
                                                  QStringLiteral("--others"), QStringLiteral("--exclude-standard"),
                                                  QStringLiteral("-z")});
    if (r.status != 0 || limit <= 0)
        return {};
    QStringList files = GitTool::nulSeparated(r.stdout);
    // resize() also grows a list: 3 files with a limit of 5 would gain two empty names.
    if (files.size() > limit)
        files.resize(limit);
    return files;
}

} // namespace quelvar::GitService
