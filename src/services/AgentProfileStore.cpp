#include "services/AgentProfileStore.h"

#include "core/Utf8File.h"

#include "core/BlockingWork.h"
#include "core/MiniTOML.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <map>
#include <optional>

namespace quelvar::AgentProfileStore {

namespace {

// A profile is a few lines of settings and instructions: larger files, like
// larger prompt files, are skipped rather than read whole.
constexpr qint64 maxProfileFileBytes = 256 * 1024;

// Adds the profiles of one folder's *.toml files, in file-name order, each
// replacing what is stored under its lower-cased name.
void scanFolder(const QString &folder, AgentProfile::Source source, std::map<QString, AgentProfile> &byName)
{
    const QDir dir(folder);
    if (folder.isEmpty() || !dir.exists())
        return;
    QStringList names = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                      QDir::NoSort);
    std::sort(names.begin(), names.end());
    for (const QString &name : names) {
        const QFileInfo info(dir.filePath(name));
        if (info.suffix().toLower() != u"toml")
            continue;
        // Only regular files (or links to them): sub-folders are not entered,
        // and reading a pipe or device could block.
        if (!info.isFile())
            continue;
        const std::optional<QString> text = readUtf8File(info.filePath(), maxProfileFileBytes);
        if (!text)
            continue;
        auto profile = AgentProfile::fromDocument(MiniTOML::parse(*text), info.completeBaseName(), source);
        if (!profile)
            continue;
        const QString key = profile->name.toLower();
        byName.insert_or_assign(key, std::move(*profile));
    }
}

std::vector<AgentProfile> loadSync(const QString &repoPath, const QString &userAgentsFolder)
{
    std::map<QString, AgentProfile> byName;
    for (AgentProfile &builtin : AgentProfile::builtins()) {
        const QString key = builtin.name.toLower();
        byName.insert_or_assign(key, std::move(builtin));
    }
    scanFolder(userAgentsFolder, AgentProfile::Source::userAgents, byName);
    if (!repoPath.isEmpty())
        scanFolder(QDir(repoPath).filePath(QStringLiteral(".codex/agents")), AgentProfile::Source::projectAgents,
                   byName);

    std::vector<AgentProfile> profiles;
    profiles.reserve(byName.size());
    for (auto &[key, profile] : byName)
        profiles.push_back(std::move(profile));
    std::sort(profiles.begin(), profiles.end(),
              [](const AgentProfile &a, const AgentProfile &b) { return a.name < b.name; });
    return profiles;
}

} // namespace

QString defaultUserAgentsFolder()
{
    return QDir(QDir::homePath()).filePath(QStringLiteral(".codex/agents"));
}

QCoro::Task<std::vector<AgentProfile>> load(QString repoPath, QString userAgentsFolder)
{
    if (userAgentsFolder.isEmpty())
        userAgentsFolder = defaultUserAgentsFolder();
    auto work = [repoPath, userAgentsFolder] { return loadSync(repoPath, userAgentsFolder); };
    co_return co_await BlockingWork::run(BlockingWork::utilityQueue(), std::move(work));
}

} // namespace quelvar::AgentProfileStore
