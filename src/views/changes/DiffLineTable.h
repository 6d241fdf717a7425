#pragma once

#include "core/Diff.h"
#include "views/changes/DiffReview.h"

#include <QStringList>

#include <cstdint>
#include <optional>
#include <vector>

namespace quelvar {

// The display text of a file's diff lines and the table that maps positions
// in it back to lines and hunks. Widget-free.
//
// Each line shows as its text (a single space when the text is empty)
// followed by "\n"; positions count UTF-16 units of that display text. A
// line's range covers its display text, line end included. A carriage
// return stays part of the line it ends. Lookups bisect the line starts.
class DiffLineTable {
public:
    // Most lines a selection's context holds.
    static constexpr int contextLineLimit = 8;

    // A hash of the number of lines and their texts, in order (kinds are
    // not fed).
    static std::uint64_t contentToken(const std::vector<DiffLine> &lines);

    // Installs `lines`. Returns false, changing nothing, when their texts
    // equal those installed.
    bool install(const std::vector<DiffLine> &lines);

    const QString &text() const { return m_text; }
    int lineCount() const { return int(m_lines.size()); }
    const DiffLine &line(int index) const { return m_lines[size_t(index)]; }
    int lineStart(int index) const { return m_starts[size_t(index)]; }
    // The display text's length of line `index`, its line end included.
    int lineLength(int index) const;
    // The header of the hunk line `index` belongs to ("" before any header;
    // a header line belongs to its own hunk).
    QString hunkOf(int index) const;

    // The line whose range holds `position`; none outside the text.
    std::optional<int> lineAt(int position) const;
    // The non-empty hunk header of the line at `position`.
    std::optional<QString> hunkAt(int position) const;
    // The lines of the hunk at `position` after its header, up to the next
    // header; none when `position` lies before the first header.
    std::optional<QStringList> hunkLinesAt(int position) const;

    // The first and last line sharing a unit with [start, end); none for an
    // empty range.
    std::optional<std::pair<int, int>> touchedLines(int start, int end) const;
    // The selection of [start, end): its text, context and hunk header (the
    // rectangle is the caller's). None for an empty range.
    std::optional<DiffSelection> selection(int start, int end) const;

    // The Unicode direction controls (U+202A to U+202E, U+2066 to U+2069)
    // in line `index`, each once, in order of first appearance.
    QList<char32_t> directionControls(int index) const;
    // A warning naming them, or "" when the line has none.
    QString directionControlWarning(int index) const;

private:
    std::vector<DiffLine> m_lines;
    std::vector<int> m_starts;    // display start of every line
    std::vector<int> m_hunkLine;  // index of the header line of each line's hunk, or -1
    QString m_text;
    std::uint64_t m_token = contentToken({});
};

} // namespace quelvar
