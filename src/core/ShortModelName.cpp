/*
 * Shortens a model identifier for display.
 */
#include "core/ShortModelName.h"

#include <QList>

namespace quelvar {

QString shortModelName(QStringView modelID)
{
    if (modelID.isEmpty())
        return QStringLiteral("Select model");
    if (!modelID.contains(u'/'))
        return modelID.toString();
    const auto pieces = modelID.split(u'/', Qt::SkipEmptyParts);
    // "a/b/" gives "b"; "//" leaves no pieces, and last() needs a non-empty list.
    return pieces.isEmpty() ? QString() : pieces.last().toString();
}

} // namespace quelvar
