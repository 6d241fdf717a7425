/*
 * Derives a title from a prompt by taking its first line with visible text, cleaning that line and
 * shortening it at a blank. Only that one line is used: if cleaning leaves nothing of it, there is
 * no title.
 */
#include "protocol/SessionTitle.h"

#include "protocol/Text.h"
#include "protocol/TextLimits.h"

#include <QStringList>

#include <algorithm>

namespace quelvar {

namespace {

bool isMarker(QChar c)
{
    return c == u'#' || c == u'>' || c == u'-' || c == u'*';
}

bool isCutTrimmed(QChar c)
{
    return c == u' ' || c == u',' || c == u';' || c == u':';
}

QString collapseBlanks(QStringView line)
{
    QStringList words;
    qsizetype start = -1;
    // Runs one step past the end, which counts as a blank, so that the last word is added too.
    for (qsizetype i = 0; i <= line.size(); ++i) {
        const bool blank = i == line.size() || text::isSpaceOrTab(line[i]);
        if (blank) {
            if (start >= 0)
                words << line.sliced(start, i - start).toString();
            start = -1;
        } else if (start < 0) {
            start = i;
        }
    }
    return words.join(u' ');
}

} // namespace

std::optional<QString> deriveSessionTitle(QStringView prompt, int maxLength)
{
    maxLength = std::max(maxLength, 0);
    QString line;
    for (const QString &piece : text::splitAtLineBreaks(prompt)) {
        // One line of plain text that shows something: no escape
        // sequence, no reordering, no blank filler alone.
        line = text::trimSpacesAndTabs(text::withoutControls(piece));
        if (text::hasVisibleCharacter(line))
            break;
        line.clear();
    }
    if (line.isEmpty())
        return std::nullopt;

    // Trimming after each marker lets nested ones go as well: "> - Fix" becomes "- Fix", then
    // "Fix".
    while (!line.isEmpty() && isMarker(line.front()))
        line = text::trimSpacesAndTabs(QStringView(line).sliced(1));

    const auto chars = text::graphemes(line);
    // More than two characters are required, so something is left between the backticks.
    if (chars.size() > 2 && chars.front() == u"`" && chars.back() == u"`")
        line = line.sliced(1, line.size() - 2);

    line = collapseBlanks(line);
    if (line.isEmpty())
        return std::nullopt;
    if (text::graphemeCount(line) <= maxLength)
        return line;

    // With maxLength 9, "Fix the parser" is cut to "Fix the p" and then, at the last blank, to
    // "Fix the". A single long word has no blank and is cut inside.
    QString cut = text::graphemePrefix(line, maxLength);
    const qsizetype space = cut.lastIndexOf(u' ');
    if (space >= 0)
        cut.truncate(space);
    qsizetype begin = 0;
    qsizetype end = cut.size();
    // Drops punctuation left at the cut, so the ellipsis does not follow a comma.
    while (begin < end && isCutTrimmed(cut[begin]))
        ++begin;
    while (end > begin && isCutTrimmed(cut[end - 1]))
        --end;
    return cut.sliced(begin, end - begin) + QStringLiteral("\u2026");
}

} // namespace quelvar
