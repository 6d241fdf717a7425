/*
 * Colours and counts diff text line by line, keeping no results between calls.
 * DiffGlance::attributed takes a text only if it has diff markers or a summary that counts
 * something, then offers each line under the cap to statBar before falling back to glanceRole.
 * DiffGlance::stats prefers the summary's numbers to its own count. DiffText::attributed makes no
 * such tests and colours whatever it gets through lineRole.
 */
#include "views/components/DiffGlance.h"

#include "services/OutputSpill.h"

#include <QRegularExpression>

namespace quelvar {

namespace {

// Calls `fn(line, index)` for every piece of `text` split on "\n".
template <typename Fn>
void forEachLine(QStringView text, Fn &&fn)
{
    // A text ending in a line feed gives a last empty piece, and an empty text still gives one
    // call: "a\n" yields "a" at 0 and "" at 1.
    qsizetype start = 0;
    int index = 0;
    while (true) {
        const qsizetype end = text.indexOf(u'\n', start);
        if (end < 0) {
            fn(text.mid(start), index);
            return;
        }
        fn(text.mid(start, end - start), index++);
        start = end + 1;
    }
}

ColorRole glanceRole(QStringView line)
{
    // The three-character headers come first, since the single + and - tests below would otherwise
    // claim them.
    if (line.startsWith(u"+++") || line.startsWith(u"---"))
        return ColorRole::textPrimary;
    if (line.startsWith(u"@@"))
        return ColorRole::accent;
    if (line.startsWith(u'+'))
        return ColorRole::success;
    if (line.startsWith(u'-'))
        return ColorRole::danger;
    if (line.startsWith(u"diff --git") || line.startsWith(u"index "))
        return ColorRole::textTertiary;
    return ColorRole::textSecondary;
}

bool looksLikeDiff(QStringView text)
{
    return text.startsWith(u"diff --git") || text.startsWith(u"@@") || text.contains(u"\ndiff --git") ||
           text.contains(u"\n@@");
}

} // namespace

namespace DiffGlance {

int numberBefore(QStringView keyword, QStringView line)
{
    const qsizetype at = line.indexOf(keyword);
    if (at < 0)
        return 0;
    // In "3 files changed, 10 insertions(+)" the keyword "insertion" is found at 20; skipping the
    // space puts `end` at 19, and the two digits put `begin` at 17.
    qsizetype end = at;
    while (end > 0 && line[end - 1].isSpace())
        --end;
    qsizetype begin = end;
    while (begin > 0 && line[begin - 1].isNumber())
        --begin;
    bool ok = false;
    const int value = line.mid(begin, end - begin).toInt(&ok, 10);
    return ok ? value : 0;
}

std::optional<DiffCounts> statSummary(QStringView text)
{
    qsizetype end = text.size();
    while (true) {
        // At `end` 0 the start position would be -1, which Qt reads as the last character; without
        // the guard a text that begins with a line feed would loop forever.
        const qsizetype newline = end > 0 ? text.lastIndexOf(u'\n', end - 1) : -1;
        const QStringView line = text.mid(newline + 1, end - newline - 1);
        if (line.contains(u" changed") && (line.contains(u"insertion") || line.contains(u"deletion"))) {
            const int added = numberBefore(u"insertion", line);
            const int deleted = numberBefore(u"deletion", line);
            // The last matching line decides: a summary that counts zero ends the search instead
            // of passing it on to an earlier one.
            if (added + deleted < 1)
                return std::nullopt;
            return DiffCounts{added, deleted};
        }
        if (newline < 0)
            return std::nullopt;
        end = newline;
    }
}

std::optional<ColoredText> statBar(QStringView line)
{
    static const QRegularExpression bar(QStringLiteral(R"(\|\s+\d+\s*[+-]*\s*$)"));
    const QRegularExpressionMatch match = bar.match(line);
    if (!match.hasMatch())
        return std::nullopt;
    ColoredText out;
    const qsizetype start = match.capturedStart();
    // What precedes the bar keeps one colour, so a plus in a path isn't green: in "a+b.txt | 3
    // ++-" the match starts at 8.
    out.append(line.first(start), ColorRole::textSecondary);
    for (qsizetype i = start; i < match.capturedEnd(); ++i) {
        const QChar c = line[i];
        out.append(line.sliced(i, 1), c == u'+'   ? ColorRole::success
                                      : c == u'-' ? ColorRole::danger
                                                  : ColorRole::textSecondary);
    }
    return out;
}

std::optional<ColoredText> attributed(const QString &text, int cap)
{
    // A UTF-16 unit takes at least one UTF-8 byte, so the cheap size test can refuse a long text
    // before its bytes are counted.
    if (text.size() > attributedLimitBytes || OutputSpill::utf8Length(text) > attributedLimitBytes)
        return std::nullopt;
    if (!looksLikeDiff(text) && !statSummary(text))
        return std::nullopt;
    ColoredText out;
    out.text.reserve(text.size());
    forEachLine(text, [&](QStringView line, int index) {
        if (index > 0)
            out.appendPlain(u"\n");
        if (index >= cap) {
            out.append(line, ColorRole::textSecondary);
            return;
        }
        if (auto bar = statBar(line)) {
            const int offset = int(out.text.size());
            out.text.append(bar->text);
            for (ColoredText::Run run : bar->runs) {
                // statBar counts its runs from 0, so they shift by the text already gathered: a
                // run at 8 in a line that starts at 40 moves to 48.
                run.start += offset;
                out.runs.append(run);
            }
            return;
        }
        out.append(line, glanceRole(line));
    });
    return out;
}

std::optional<DiffCounts> stats(const QString &text)
{
    if (OutputSpill::utf8Length(text) > statsLimitBytes)
        return std::nullopt;
    if (auto summary = statSummary(text))
        return summary;
    bool sawHunk = false;
    int added = 0, deleted = 0;
    forEachLine(text, [&](QStringView line, int) {
        if (line.startsWith(u"@@"))
            sawHunk = true;
        else if (line.startsWith(u"+++") || line.startsWith(u"---"))
            return;
        else if (line.startsWith(u'+'))
            ++added;
        else if (line.startsWith(u'-'))
            ++deleted;
    });
    // Without the hunk test, a plain list with - bullets would pass for deletions.
    if (!sawHunk || added + deleted < 1)
        return std::nullopt;
    return DiffCounts{added, deleted};
}

} // namespace DiffGlance

namespace DiffText {

ColorRole lineRole(QStringView line)
{
    if (line.startsWith(u'+') && !line.startsWith(u"+++"))
        return ColorRole::success;
    if (line.startsWith(u'-') && !line.startsWith(u"---"))
        return ColorRole::danger;
    if (line.startsWith(u"@@"))
        return ColorRole::accent;
    if (line.startsWith(u"diff ") || line.startsWith(u"index "))
        return ColorRole::textTertiary;
    return ColorRole::textPrimary;
}

ColoredText attributed(const QString &text)
{
    ColoredText out;
    out.text.reserve(text.size() + 1);
    forEachLine(text, [&](QStringView line, int index) {
        if (index > 0)
            out.appendPlain(u"\n");
        const ColorRole role = lineRole(line);
        // Each line is its own run, so equal neighbours stay apart.
        out.runs.append(ColoredText::Run{int(out.text.size()), line.isEmpty() ? 1 : int(line.size()), role});
        // The run takes the text's length as its start, so it is recorded before the line is
        // added. "a", an empty line and "b" give runs at 0, 2 and 4.
        out.text.append(line.isEmpty() ? QStringView(u" ") : line);
    });
    return out;
}

} // namespace DiffText

} // namespace quelvar
