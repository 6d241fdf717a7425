/*
 * Builds one flat display text from a list of diff lines and answers questions about positions in
 * it. `install` fills the text and the parallel per-line arrays in one pass. Lookups then go from
 * a position to its line through `lineAt`, and from the line to its hunk through the recorded
 * header index. Ranges go through `touchedLines`, on which `selection` builds. Position lookups
 * check their bounds, but functions taking a line index use it unchecked, so the caller must pass
 * a valid one.
 */
#include "views/changes/DiffLineTable.h"

#include <algorithm>

namespace quelvar {

namespace {

constexpr std::uint64_t fnvOffset = 14695981039346656037ull;
constexpr std::uint64_t fnvPrime = 1099511628211ull;

// Takes the bytes by shifting, lowest first, so the hash does not depend on the machine's byte
// order.
void feed(std::uint64_t &hash, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i) {
        hash ^= (value >> (8 * i)) & 0xff;
        hash *= fnvPrime;
    }
}

bool isDirectionControl(char32_t c)
{
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

QString directionControlName(char32_t c)
{
    switch (c) {
    case 0x202A: return QStringLiteral("LEFT-TO-RIGHT EMBEDDING");
    case 0x202B: return QStringLiteral("RIGHT-TO-LEFT EMBEDDING");
    case 0x202C: return QStringLiteral("POP DIRECTIONAL FORMATTING");
    case 0x202D: return QStringLiteral("LEFT-TO-RIGHT OVERRIDE");
    case 0x202E: return QStringLiteral("RIGHT-TO-LEFT OVERRIDE");
    case 0x2066: return QStringLiteral("LEFT-TO-RIGHT ISOLATE");
    case 0x2067: return QStringLiteral("RIGHT-TO-LEFT ISOLATE");
    case 0x2068: return QStringLiteral("FIRST STRONG ISOLATE");
    case 0x2069: return QStringLiteral("POP DIRECTIONAL ISOLATE");
    }
    return {};
}

} // namespace

std::uint64_t DiffLineTable::contentToken(const std::vector<DiffLine> &lines)
{
    std::uint64_t hash = fnvOffset;
    feed(hash, lines.size());
    for (const DiffLine &line : lines) {
        // The length goes in before the units so that line boundaries count: "ab", "c" and "a",
        // "bc" hold the same units but feed the lengths 2, 1 and 1, 2.
        feed(hash, std::uint64_t(line.text.size()));
        for (const QChar c : line.text) {
            hash ^= c.unicode();
            hash *= fnvPrime;
        }
    }
    return hash;
}

bool DiffLineTable::install(const std::vector<DiffLine> &lines)
{
    const std::uint64_t token = contentToken(lines);
    // The token decides; the texts are compared as well, so that two line
    // lists whose hashes collide never keep a stale text.
    if (token == m_token && lines.size() == m_lines.size()
        && std::equal(lines.begin(), lines.end(), m_lines.begin(),
                      [](const DiffLine &a, const DiffLine &b) { return a.text == b.text; })) {
        return false;
    }
    m_token = token;
    m_lines = lines;
    m_starts.clear();
    m_hunkLine.clear();
    m_starts.reserve(lines.size());
    m_hunkLine.reserve(lines.size());

    qsizetype length = 0;
    // Must add up what the loop below appends, so that the text is allocated once.
    for (const DiffLine &line : lines)
        length += std::max<qsizetype>(line.text.size(), 1) + 1;
    m_text.clear();
    m_text.reserve(length);

    // -1 marks the lines before the first header; `hunkOf` and `hunkLinesAt` test for it before
    // indexing.
    int hunk = -1;
    for (size_t i = 0; i < lines.size(); ++i) {
        const DiffLine &line = lines[i];
        if (line.kind == DiffLine::Kind::hunk)
            hunk = int(i);
        // The lines "ab", "" and "c" give "ab\n \nc\n" with the starts 0, 3 and 5.
        m_starts.push_back(int(m_text.size()));
        m_hunkLine.push_back(hunk);
        if (line.text.isEmpty())
            m_text += QLatin1Char(' ');
        else
            m_text += line.text;
        m_text += QLatin1Char('\n');
    }
    return true;
}

int DiffLineTable::lineLength(int index) const
{
    const size_t next = size_t(index) + 1;
    // The last line has no following start and ends with the text: a start of 5 in a text of 7
    // units gives length 2.
    const int end = next < m_starts.size() ? m_starts[next] : int(m_text.size());
    return end - m_starts[size_t(index)];
}

QString DiffLineTable::hunkOf(int index) const
{
    const int header = m_hunkLine[size_t(index)];
    return header < 0 ? QString() : m_lines[size_t(header)].text;
}

std::optional<int> DiffLineTable::lineAt(int position) const
{
    if (position < 0 || position >= m_text.size() || m_starts.empty())
        return std::nullopt;
    const auto after = std::upper_bound(m_starts.begin(), m_starts.end(), position);
    return int(after - m_starts.begin()) - 1;
}

std::optional<QString> DiffLineTable::hunkAt(int position) const
{
    const auto index = lineAt(position);
    if (!index)
        return std::nullopt;
    QString header = hunkOf(*index);
    if (header.isEmpty())
        return std::nullopt;
    return header;
}

std::optional<QStringList> DiffLineTable::hunkLinesAt(int position) const
{
    const auto index = lineAt(position);
    if (!index || m_hunkLine[size_t(*index)] < 0)
        return std::nullopt;
    // Stays empty, which is not the same as none, for a header with no lines after it.
    QStringList body;
    for (size_t i = size_t(m_hunkLine[size_t(*index)]) + 1;
         i < m_lines.size() && m_lines[i].kind != DiffLine::Kind::hunk; ++i)
        body << m_lines[i].text;
    return body;
}

std::optional<std::pair<int, int>> DiffLineTable::touchedLines(int start, int end) const
{
    start = std::max(start, 0);
    end = std::min(end, int(m_text.size()));
    if (end <= start)
        return std::nullopt;
    const auto first = lineAt(start);
    // `end` is exclusive, so a range that stops right after a line end does not touch the next
    // line.
    const auto last = lineAt(end - 1);
    if (!first || !last)
        return std::nullopt;
    return std::pair{*first, *last};
}

std::optional<DiffSelection> DiffLineTable::selection(int start, int end) const
{
    const auto touched = touchedLines(start, end);
    if (!touched)
        return std::nullopt;
    DiffSelection s;
    start = std::max(start, 0);
    end = std::min(end, int(m_text.size()));
    s.text = m_text.mid(start, end - start);
    const int last = std::min(touched->second, touched->first + contextLineLimit - 1);
    QStringList context;
    for (int i = touched->first; i <= last; ++i)
        context << m_lines[size_t(i)].text;
    s.context = context.join(QLatin1Char('\n'));
    s.hunkHeader = hunkOf(touched->first);
    return s;
}

QList<char32_t> DiffLineTable::directionControls(int index) const
{
    QList<char32_t> found;
    for (const char32_t c : m_lines[size_t(index)].text.toUcs4())
        if (isDirectionControl(c) && !found.contains(c))
            found << c;
    return found;
}

QString DiffLineTable::directionControlWarning(int index) const
{
    const QList<char32_t> controls = directionControls(index);
    if (controls.isEmpty())
        return {};
    QStringList names;
    // Upper-cases before the name goes in, so this step only affects the hex digits: 0x202e
    // becomes "U+202E".
    for (const char32_t c : controls)
        names << QStringLiteral("U+%1 %2").arg(uint(c), 4, 16, QLatin1Char('0')).toUpper().arg(directionControlName(c));
    return QStringLiteral("This line holds Unicode direction controls (%1). They can make the code read differently "
                          "from what it is.")
        .arg(names.join(QStringLiteral(", ")));
}

} // namespace quelvar
