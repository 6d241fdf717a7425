/*
 * Works out the folder part of a changed file's path by plain text handling.
 */
#include "core/Diff.h"

#include <QStringView>

namespace quelvar {

std::optional<QString> FileDiff::directory() const
{
    QStringView p(path);
    // So "a/b/" gives "a"; a lone "/" stays.
    while (p.size() > 1 && p.endsWith(u'/'))
        p.chop(1);
    const qsizetype slash = p.lastIndexOf(u'/');
    if (slash < 0)
        return std::nullopt;
    if (slash == 0)
        return QStringLiteral("/");
    return p.first(slash).toString();
}

} // namespace quelvar
