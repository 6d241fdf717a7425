#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace quelvar::FuzzyMatch {

// The comparable key of a query or candidate: lower-cased, composed (NFC) and
// reduced to letters, marks and numbers. "Session_Store.json" gives
// "sessionstorejson".
QString normalize(QStringView text);

// Scores a normalized candidate against a normalized query; higher ranks
// higher, nothing means no match. An empty query scores 0. A contiguous hit
// scores 1000 + len(query) - len(candidate), plus 500 at the candidate's
// start; otherwise a greedy in-order hit scores 2 per character, 4 more when
// adjacent to the previous one and 4 more at the first character. Lengths and
// positions are in user-perceived characters.
std::optional<int> scoreNormalized(QStringView query, QStringView candidate);

} // namespace quelvar::FuzzyMatch
