/*
 * Measures and cuts text by user-perceived characters, and trims, splits and classifies it by
 * blanks and line breaks. Counting, suffixes and splitting into characters all rest on one list of
 * boundary offsets in UTF-16 units; the prefix walks the boundaries itself. The two trims share
 * one template and differ only in what they regard as blank.
 */
#include "protocol/Text.h"

#include <QTextBoundaryFinder>

namespace quelvar::text {

// The list starts with 0 and ends with the size, so n characters give n + 1 entries. An "e" with a
// combining accent followed by "x" gives 0, 2, 3. Empty text gives a single 0, which makes its
// count 0.
std::vector<int> graphemeBoundaries(QStringView s)
{
    std::vector<int> out;
    if (s.isEmpty()) {
        out.push_back(0);
        return out;
    }
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s.data(), static_cast<int>(s.size()));
    finder.toStart();
    out.push_back(0);
    qsizetype pos;
    while ((pos = finder.toNextBoundary()) != -1)
        out.push_back(static_cast<int>(pos));
    if (out.back() != s.size())
        out.push_back(static_cast<int>(s.size()));
    return out;
}

int graphemeCount(QStringView s)
{
    return static_cast<int>(graphemeBoundaries(s).size()) - 1;
}

QString graphemePrefix(QStringView s, int n)
{
    if (n <= 0)
        return {};
    // A character takes at least one UTF-16 unit, so a text of no more than n units fits without a
    // search.
    if (s.size() <= n)
        return s.toString();
    // Only as far as the n-th boundary: a long text costs no more than its
    // prefix.
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, s.data(), static_cast<int>(s.size()));
    finder.toStart();
    qsizetype end = 0;
    for (int i = 0; i < n; ++i) {
        end = finder.toNextBoundary();
        if (end == -1)
            return s.toString();
    }
    return s.first(end).toString();
}

QString graphemeSuffix(QStringView s, int n)
{
    if (n <= 0)
        return {};
    const auto b = graphemeBoundaries(s);
    const int count = static_cast<int>(b.size()) - 1;
    if (n >= count)
        return s.toString();
    // Of 5 characters with n = 2, the suffix starts at b[3], where the fourth one begins.
    return s.sliced(b[static_cast<size_t>(count - n)]).toString();
}

std::vector<QString> graphemes(QStringView s)
{
    const auto b = graphemeBoundaries(s);
    std::vector<QString> out;
    for (size_t i = 0; i + 1 < b.size(); ++i)
        out.push_back(s.sliced(b[i], b[i + 1] - b[i]).toString());
    return out;
}

bool isSpaceOrTab(QChar c)
{
    // The category also covers blanks such as the no-break space, but no line breaks.
    return c == u'\t' || c.category() == QChar::Separator_Space;
}

bool isLineBreak(QChar c)
{
    const char16_t u = c.unicode();
    // The range covers line feed, vertical tab, form feed and carriage return; the rest are next
    // line, line separator and paragraph separator.
    return (u >= 0x000A && u <= 0x000D) || u == 0x0085 || u == 0x2028 || u == 0x2029;
}

bool isWhiteSpace(QChar c)
{
    return isSpaceOrTab(c) || isLineBreak(c);
}

namespace {

template <typename Pred>
QString trimBy(QStringView s, Pred pred)
{
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && pred(s[begin]))
        ++begin;
    while (end > begin && pred(s[end - 1]))
        --end;
    return s.sliced(begin, end - begin).toString();
}

} // namespace

QString trimSpacesAndTabs(QStringView s)
{
    return trimBy(s, isSpaceOrTab);
}

QString trimWhiteSpace(QStringView s)
{
    return trimBy(s, isWhiteSpace);
}

bool containsWhiteSpace(QStringView s)
{
    for (QChar c : s) {
        if (isWhiteSpace(c))
            return true;
    }
    return false;
}

std::vector<QString> splitAtLineBreaks(QStringView s)
{
    std::vector<QString> out;
    qsizetype start = 0;
    for (qsizetype i = 0; i < s.size(); ++i) {
        // Each break character splits by itself, so "\r\n" leaves an empty piece between its two
        // halves.
        if (isLineBreak(s[i])) {
            out.push_back(s.sliced(start, i - start).toString());
            start = i + 1;
        }
    }
    // The rest after the last break is added even when empty, so the result has at least one
    // piece.
    out.push_back(s.sliced(start).toString());
    return out;
}

// Takes a full code point, because half of a surrogate pair has no letter category.
bool isLetterMarkOrNumber(char32_t c)
{
    switch (QChar::category(c)) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
    case QChar::Letter_Modifier:
    case QChar::Letter_Other:
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
    case QChar::Number_DecimalDigit:
    case QChar::Number_Letter:
    case QChar::Number_Other:
        return true;
    default:
        return false;
    }
}

} // namespace quelvar::text
