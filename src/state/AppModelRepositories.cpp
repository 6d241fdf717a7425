#include "state/AppModel.h"

#include "state/ChatSession.h"

#include <QDir>
#include <QFileInfo>
#include <QSet>
#include <QStringList>

namespace quelvar {

QString AppModel::canonicalPath(const QString &path)
{
    // "." and ".." go first, by the text alone, as a file URL is standardised;
    // then the links of the longest part that exists are resolved and the
    // missing rest is kept as it stands.
    const QString cleaned = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    QString existing = cleaned;
    QStringList missing;
    while (existing != u"/" && !QFileInfo::exists(existing)) {
        const qsizetype slash = existing.lastIndexOf(u'/');
        missing.prepend(existing.mid(slash + 1));
        existing = slash <= 0 ? QStringLiteral("/") : existing.left(slash);
    }
    QString resolved = QFileInfo(existing).canonicalFilePath();
    if (resolved.isEmpty())
        resolved = existing;
    for (const QString &part : std::as_const(missing)) {
        if (!resolved.endsWith(u'/'))
            resolved += u'/';
        resolved += part;
    }
    return resolved;
}

void AppModel::loadRepositories()
{
    const QByteArray data = m_defaults->value(QLatin1String(repositoriesKey)).toByteArray();
    if (data.isEmpty())
        return;
    auto decoded = decodeJsonBytes<QList<Repository>>(data);
    if (!decoded)
        return;

    // The first entry of each folder wins; folders that are gone, or are no
    // longer folders, are left out. The stored data keeps them until the
    // next write.
    QList<Repository> kept;
    QSet<QString> seen;
    for (Repository &repository : *decoded) {
        if (!QFileInfo(repository.path).isDir())
            continue;
        const QString canonical = canonicalPath(repository.path);
        if (seen.contains(canonical))
            continue;
        seen.insert(canonical);
        kept.push_back(std::move(repository));
    }
    setRepositories(std::move(kept));
}

Repository AppModel::addRepository(const QString &path)
{
    const QString canonical = canonicalPath(path);
    for (const Repository &repository : std::as_const(m_repositories)) {
        if (canonicalPath(repository.path) == canonical)
            return repository;
    }
    // The folder is not checked: it need not exist or be a Git repository.
    Repository added = Repository::fromPath(path);
    QList<Repository> next = m_repositories;
    next.prepend(added);
    // Sessions of a folder removed earlier in this run follow the new record,
    // as loading at start-up points them, so they are listed again; they
    // move before the list changes, so its observers see them at once.
    for (const auto &session : std::as_const(m_sessions)) {
        if (canonicalPath(session->repo().path) == canonical) {
            session->setRepo(added);
            persistSession(session);
        }
    }
    setRepositories(std::move(next));
    persistRepositories();
    return added;
}

std::optional<Repository> AppModel::addRepositoryViaPanel()
{
    if (!m_ports.folderPicker)
        return std::nullopt;
    const auto chosen = m_ports.folderPicker->chooseFolder(QStringLiteral("Open Repository"),
                                                           QStringLiteral("Choose a folder to work in with Brenvaldium."));
    if (!chosen || chosen->isEmpty())
        return std::nullopt;
    return addRepository(*chosen);
}

void AppModel::removeRepository(const Repository &repository)
{
    QList<Repository> next = m_repositories;
    next.removeIf([&](const Repository &r) { return r.id == repository.id; });
    setRepositories(std::move(next));
    // Written even when nothing was removed.
    persistRepositories();
}

void AppModel::persistRepositories()
{
    // A list that cannot be encoded leaves the stored one as it was.
    if (auto data = encodeJsonBytes(m_repositories))
        m_defaults->setValue(QLatin1String(repositoriesKey), *data);
}

} // namespace quelvar
