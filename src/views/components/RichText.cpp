/*
 * Inserts text into documents so that very long runs can wrap anywhere, and reads it back without
 * the characters added for that. Insertion puts zero-width spaces into fragments whose format
 * carries insertedBreakProperty; isInsertedBreak() and plainText() look for that property to tell
 * them from zero-width spaces that belong to the text. Both sides depend on the mark: an added
 * break without it would be copied as text. A document comparison and a tooltip helper complete
 * the set.
 */
#include "views/components/RichText.h"

#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>

namespace quelvar::RichText {

namespace {

constexpr QChar kZeroWidthSpace = u'\u200B';

// Inserts text[from, to), a long run, with a break opportunity after each
// user-perceived character but the last and but one that a zero-width
// space of the text follows; those stay unmarked.
void insertBroken(QTextCursor &cursor, const QString &text, qsizetype from, qsizetype to,
                  QTextBoundaryFinder &graphemes, const QTextCharFormat &format, const QTextCharFormat &marked)
{
    QString broken;
    broken.reserve(2 * (to - from));
    // Writes the pending characters in the marked format. It has to run before anything is
    // inserted in the plain format, or the text would come out in the wrong order.
    auto flush = [&] {
        if (!broken.isEmpty())
            cursor.insertText(broken, marked);
        broken.clear();
    };
    graphemes.setPosition(from);
    qsizetype at = from;
    while (at < to) {
        // toNextBoundary() answers -1 once there is no further boundary; the check below then ends
        // the loop instead of slicing backwards.
        const qsizetype next = std::min<qsizetype>(graphemes.toNextBoundary(), to);
        if (next <= at)
            break;
        // The text's own zero-width space goes into a plain fragment, because plainText() drops
        // each one found in a marked fragment. For "ab", a zero-width space and "c", the result is
        // a marked "ab" with a break inside, the plain space, then a marked "c".
        if (text[at] == kZeroWidthSpace) {
            flush();
            cursor.insertText(text.sliced(at, next - at), format);
        } else {
            broken += QStringView(text).sliced(at, next - at);
            if (next < to && text[next] != kZeroWidthSpace)
                broken += kZeroWidthSpace;
        }
        at = next;
    }
    flush();
}

} // namespace

bool isBreakingSpace(QChar c)
{
    // A no-break space joins what is on either side of it.
    return c.isSpace() && c != QChar(0x00A0) && c != QChar(0x2007) && c != QChar(0x202F);
}

void insertBreakingLongRuns(QTextCursor &cursor, const QString &text, const QTextCharFormat &format)
{
    if (!holdsLongRun(text)) {
        cursor.insertText(text, format);
        return;
    }
    QTextCharFormat marked = format;
    // The extra property also makes the format differ from `format`, so Qt keeps the marked text
    // in fragments of its own.
    marked.setProperty(insertedBreakProperty, true);
    // Breaks go only between user-perceived characters: never inside a
    // combining sequence, a surrogate pair or a flag.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    // Everything before `written` is in the document already. Ordinary words are not inserted one
    // by one but wait until a long run or the end: with "see ", 300 letters and " ok", "see " goes
    // in plain, letters 4 to 304 are broken up, and the tail from 304 follows plain.
    qsizetype written = 0;
    qsizetype i = 0;
    while (i < text.size()) {
        if (isBreakingSpace(text[i])) {
            ++i;
            continue;
        }
        qsizetype end = i;
        while (end < text.size() && !isBreakingSpace(text[end]))
            ++end;
        if (end - i > longestUnbrokenRun) {
            if (i > written)
                cursor.insertText(text.sliced(written, i - written), format);
            insertBroken(cursor, text, i, end, graphemes, format, marked);
            written = end;
        }
        i = end;
    }
    if (written < text.size())
        cursor.insertText(written == 0 ? text : text.sliced(written), format);
}

bool holdsLongRun(QStringView text, int longest)
{
    // A text no longer than the limit cannot hold a longer run, so short texts skip the scan. The
    // limit itself still counts as short: 256 characters pass, 257 do not.
    if (text.size() <= longest)
        return false;
    int run = 0;
    for (const QChar c : text) {
        run = isBreakingSpace(c) ? 0 : run + 1;
        if (run > longest)
            return true;
    }
    return false;
}

bool sameContent(const QTextDocument &a, const QTextDocument &b)
{
    // The cheap counts come first, so most differing documents need no walk through their
    // fragments. Document-wide settings such as margin and text width are not compared.
    if (a.characterCount() != b.characterCount() || a.blockCount() != b.blockCount())
        return false;
    for (QTextBlock x = a.begin(), y = b.begin(); x.isValid() && y.isValid(); x = x.next(), y = y.next()) {
        if (x.length() != y.length() || x.blockFormat() != y.blockFormat() || x.charFormat() != y.charFormat())
            return false;
        QTextBlock::iterator i = x.begin();
        QTextBlock::iterator j = y.begin();
        for (; !i.atEnd() && !j.atEnd(); ++i, ++j) {
            const QTextFragment f = i.fragment();
            const QTextFragment g = j.fragment();
            if (f.length() != g.length() || f.text() != g.text() || f.charFormat() != g.charFormat())
                return false;
        }
        if (i.atEnd() != j.atEnd())
            return false;
    }
    return true;
}

bool isInsertedBreak(const QTextDocument &document, int position)
{
    // The last position holds the final paragraph separator, which is part of no fragment.
    if (position < 0 || position >= document.characterCount() - 1 || document.characterAt(position) != kZeroWidthSpace)
        return false;
    const QTextBlock block = document.findBlock(position);
    for (QTextBlock::iterator i = block.begin(); !i.atEnd(); ++i) {
        const QTextFragment fragment = i.fragment();
        if (fragment.contains(position))
            return fragment.charFormat().hasProperty(insertedBreakProperty);
    }
    return false;
}

// The ends may come in either order and are clamped to the document, leaving out its final
// separator. With paragraphs "ab" and "cd", positions 1 to 4 give "b", a line feed and "c".
QString plainText(const QTextDocument &document, int start, int end)
{
    const int last = document.characterCount() - 1;
    const int from = std::clamp(std::min(start, end), 0, last);
    const int to = std::clamp(std::max(start, end), 0, last);
    QString text;
    text.reserve(to - from);
    // The block starting exactly at `to` is still visited: it adds no characters, but the
    // separator before it lies in the range and needs its line feed.
    for (QTextBlock block = document.findBlock(from); block.isValid() && block.position() <= to; block = block.next()) {
        if (block.position() > from)
            text += u'\n';
        // One copy of the block's text, sliced per fragment.
        const QString content = block.text();
        for (QTextBlock::iterator i = block.begin(); !i.atEnd(); ++i) {
            const QTextFragment fragment = i.fragment();
            const int begin = std::max(fragment.position(), from);
            const int stop = std::min(fragment.position() + fragment.length(), to);
            if (begin >= stop)
                continue;
            const QStringView piece = QStringView(content).sliced(begin - block.position(), stop - begin);
            if (!fragment.charFormat().hasProperty(insertedBreakProperty)) {
                text += piece;
                continue;
            }
            for (const QChar c : piece) {
                if (c != kZeroWidthSpace)
                    text += c;
            }
        }
    }
    // Line breaks inside a paragraph are stored as line separators, which the loop copies as they
    // are.
    text.replace(QChar::LineSeparator, u'\n');
    return text;
}

QString toolTipText(const QString &plain)
{
    // The tag makes Qt take the text as rich text, escaping keeps its own markup characters
    // literal, and `pre` keeps its spaces and line feeds.
    return QStringLiteral("<p style='white-space:pre'>%1</p>").arg(plain.toHtmlEscaped());
}

} // namespace quelvar::RichText
