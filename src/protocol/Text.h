#pragma once

#include <QString>
#include <QStringView>

#include <vector>

namespace quelvar::text {

// Counting and cutting in user-perceived characters (grapheme clusters), as
// people see them: "é" written as e + combining accent, a flag or a family
// emoji each count as one.

// Number of grapheme clusters in `s`.
int graphemeCount(QStringView s);
// The first `n` grapheme clusters of `s` (all of `s` when it has fewer).
QString graphemePrefix(QStringView s, int n);
// The last `n` grapheme clusters of `s`.
QString graphemeSuffix(QStringView s, int n);
// UTF-16 offsets of every grapheme boundary in `s`, from 0 to s.size().
std::vector<int> graphemeBoundaries(QStringView s);
// The grapheme clusters of `s`, in order.
std::vector<QString> graphemes(QStringView s);

} // namespace quelvar::text
