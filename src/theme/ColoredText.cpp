/*
 * Builds coloured text as one string plus runs of positions into it, finds a position's run by
 * binary search, and looks up actual colours only when formats are requested.
 */
#include "theme/ColoredText.h"

#include <algorithm>

namespace quelvar {

void ColoredText::append(QStringView part, ColorRole role)
{
    if (part.isEmpty())
        return;
    const int start = int(text.size());
    text.append(part);
    // Plain text added in between leaves the last run ending before `start`, so the same role then
    // opens a new run.
    if (!runs.isEmpty() && runs.last().role == role && runs.last().start + runs.last().length == start)
        runs.last().length += int(part.size());
    else
        runs.append(Run{start, int(part.size()), role});
}

std::optional<ColorRole> ColoredText::roleAt(int position) const
{
    // With runs starting at 0 and 5, position 4 stops at the second, so the run before it is the
    // candidate.
    const auto it = std::upper_bound(runs.cbegin(), runs.cend(), position,
                                     [](int pos, const Run &run) { return pos < run.start; });
    if (it == runs.cbegin())
        return std::nullopt;
    const Run &run = *(it - 1);
    return position < run.start + run.length ? std::optional(run.role) : std::nullopt;
}

QList<QTextLayout::FormatRange> ColoredText::formats() const
{
    QList<QTextLayout::FormatRange> out;
    out.reserve(runs.size());
    for (const Run &run : runs) {
        QTextLayout::FormatRange range;
        range.start = run.start;
        range.length = run.length;
        range.format.setForeground(Theme::color(run.role));
        out.append(range);
    }
    return out;
}

} // namespace quelvar
