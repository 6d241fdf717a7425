#include "core/FuzzyMatch.h"

#include "protocol/Text.h"

#include <QList>

#include <algorithm>
#include <vector>

namespace quelvar::FuzzyMatch {

namespace {

bool keeps(char32_t c)
{
    return text::isLetterMarkOrNumber(c);
}

// Whether every UTF-16 unit of a text is a character of its own: no marks,
// joiners, surrogates or CR LF pairs can occur below U+0300 once the text is
// normalized.
bool unitPerCharacter(QStringView s)
{
    for (QChar c : s) {
        if (c.unicode() >= 0x0300 || c == u'\r')
            return false;
    }
    return true;
}

// Grapheme boundaries of a text, computed cheaply when every unit is a
// character.
std::vector<int> boundaries(QStringView s)
{
    if (!unitPerCharacter(s))
        return text::graphemeBoundaries(s);
    std::vector<int> out(static_cast<size_t>(s.size()) + 1);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<int>(i);
    return out;
}

// Index of `offset` among the boundaries, or -1 when it is not one.
int characterIndex(const std::vector<int> &bounds, qsizetype offset)
{
    const auto it = std::lower_bound(bounds.begin(), bounds.end(), offset);
    if (it == bounds.end() || *it != offset)
        return -1;
    return static_cast<int>(it - bounds.begin());
}

QStringView character(QStringView s, const std::vector<int> &bounds, size_t i)
{
    return s.sliced(bounds[i], bounds[i + 1] - bounds[i]);
}

} // namespace

QString normalize(QStringView text)
{
    const QString composed = text.toString().toLower().normalized(QString::NormalizationForm_C);
    std::vector<char32_t> kept;
    kept.reserve(static_cast<size_t>(composed.size()));
    for (const uint c : composed.toUcs4()) {
        if (keeps(c))
            kept.push_back(c);
    }
    return QString::fromUcs4(kept.data(), static_cast<qsizetype>(kept.size()));
}

namespace {

// The in-order score: `same(p, q)` tells whether candidate character p is
// query character q.
template <typename Same>
std::optional<int> greedyScore(int qLength, int cLength, Same same)
{
    int score = 0;
    int qi = 0;
    int previous = -2;
    for (int p = 0; p < cLength && qi < qLength; ++p) {
        if (!same(p, qi))
            continue;
        score += 2;
        if (previous == p - 1)
            score += 4;
        if (p == 0)
            score += 4;
        previous = p;
        ++qi;
    }
    if (qi < qLength)
        return std::nullopt;
    return score;
}

// The scoring below when every unit of both texts is a character: every
// offset is a boundary and characters compare as units, so nothing needs
// allocating. This is the common case of file paths.
std::optional<int> scoreUnits(QStringView query, QStringView candidate)
{
    const int qLength = static_cast<int>(query.size());
    const int cLength = static_cast<int>(candidate.size());
    const qsizetype at = candidate.indexOf(query);
    if (at >= 0)
        return 1000 + qLength - cLength + (at == 0 ? 500 : 0);
    const QChar *q = query.data();
    const QChar *c = candidate.data();
    return greedyScore(qLength, cLength, [q, c](int p, int qi) { return c[p] == q[qi]; });
}

} // namespace

std::optional<int> scoreNormalized(QStringView query, QStringView candidate)
{
    if (query.isEmpty())
        return 0;
    if (candidate.isEmpty())
        return std::nullopt;
    if (unitPerCharacter(query) && unitPerCharacter(candidate))
        return scoreUnits(query, candidate);

    const auto qb = boundaries(query);
    const auto cb = boundaries(candidate);
    const int qLength = static_cast<int>(qb.size()) - 1;
    const int cLength = static_cast<int>(cb.size()) - 1;

    // A contiguous hit must start and end on character boundaries of the
    // candidate, so a query letter never matches half of a character.
    for (qsizetype from = 0;;) {
        const qsizetype at = candidate.indexOf(query, from);
        if (at < 0)
            break;
        const int startIndex = characterIndex(cb, at);
        if (startIndex >= 0 && characterIndex(cb, at + query.size()) >= 0)
            return 1000 + qLength - cLength + (startIndex == 0 ? 500 : 0);
        from = at + 1;
    }

    return greedyScore(qLength, cLength, [&](int p, int qi) {
        return character(candidate, cb, static_cast<size_t>(p)) == character(query, qb, static_cast<size_t>(qi));
    });
}

} // namespace quelvar::FuzzyMatch
