#pragma once

#include "theme/ColoredText.h"

#include <optional>
#include <utility>

namespace quelvar {

// Line counts of a diff: (added, deleted).
using DiffCounts = std::pair<int, int>;

// Colouring and counting for unified diffs and for the statistics that
// `git diff --stat` prints, as shown in transcript rows. Pure.
namespace DiffGlance {

inline constexpr qint64 attributedLimitBytes = 200000;
inline constexpr qint64 statsLimitBytes = 4000000;

// The text coloured line by line; none when it is over 200,000 UTF-8 bytes or
// is neither a diff nor diff statistics. Lines from index `cap` on are not
// looked at and take `textSecondary`.
std::optional<ColoredText> attributed(const QString &text, int cap);

// The added and deleted line counts: from the statistics' summary line when
// there is one, else by counting the lines of a diff with at least one hunk.
// None over 4,000,000 UTF-8 bytes, without a hunk, or with nothing counted.
std::optional<DiffCounts> stats(const QString &text);

// One per-file statistics line ("path | 12 +++--") coloured, or none.
std::optional<ColoredText> statBar(QStringView line);
// The counts of the last summary line ("3 files changed, 10 insertions(+),
// 2 deletions(-)"), or none when there is none or it counts nothing.
std::optional<DiffCounts> statSummary(QStringView text);
// The number written just before the first `keyword` in `line` (spaces
// between allowed); 0 when there is none.
int numberBefore(QStringView keyword, QStringView line);

} // namespace DiffGlance

namespace DiffText {

// A diff coloured line by line for the diff sheets; every text gets a result.
// An empty line becomes a single space so it keeps its height.
ColoredText attributed(const QString &text);

// The colour of one diff line: added, removed, hunk header, Git's own header
// lines, else primary text ("+++" and "---" file headers included).
ColorRole lineRole(QStringView line);

} // namespace DiffText

} // namespace quelvar
