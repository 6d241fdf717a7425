#include "core/Repository.h"

#include "core/Uuid.h"

#include <QDir>

namespace quelvar {

namespace {

// The last path component, as a file URL names it: trailing slashes do not
// count, and a path of slashes only is the root "/".
QString lastPathComponent(const QString &path)
{
    qsizetype end = path.size();
    while (end > 0 && path[end - 1] == u'/')
        --end;
    if (end == 0)
        return path.isEmpty() ? QString() : QStringLiteral("/");
    const qsizetype slash = path.lastIndexOf(u'/', end - 1);
    return path.mid(slash + 1, end - slash - 1);
}

} // namespace

Repository Repository::fromPath(const QString &path)
{
    const Timestamp now = Timestamp::now();
    return Repository{newUuid(), path, lastPathComponent(path), now, now};
}

QString Repository::displayPath() const
{
    QString home = QDir::homePath();
    while (home.size() > 1 && home.endsWith(u'/'))
        home.chop(1);
    if (home.isEmpty())
        return path;
    if (path == home)
        return QStringLiteral("~");
    // The home folder "/" contains everything; shortening every path to
    // "~/..." would hide nothing useful, so only the folder itself is "~".
    if (home != QStringLiteral("/") && path.startsWith(home + u'/'))
        return u'~' + path.mid(home.size());
    return path;
}

void Repository::toJson(JsonWriter &w) const
{
    w.write("id", id);
    w.write("path", path);
    w.write("name", name);
    w.write("addedAt", addedAt);
    w.write("lastOpenedAt", lastOpenedAt);
}

Repository Repository::fromJson(JsonReader &r)
{
    Repository x;
    x.id = r.required<QUuid>("id");
    x.path = r.required<QString>("path");
    x.name = r.required<QString>("name");
    x.addedAt = r.required<Timestamp>("addedAt");
    x.lastOpenedAt = r.required<Timestamp>("lastOpenedAt");
    return x;
}

size_t qHash(const Repository &r, size_t seed) noexcept
{
    return qHashMulti(seed, r.id, r.path, r.name, r.addedAt.secondsSinceReferenceDate(),
                      r.lastOpenedAt.secondsSinceReferenceDate());
}

} // namespace quelvar
