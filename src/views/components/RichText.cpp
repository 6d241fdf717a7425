#include "views/components/RichText.h"

#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCharFormat>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <optional>

namespace quelvar::RichText {

namespace {

constexpr QChar kZeroWidthSpace = u'\u200B';

} // namespace

void insertBreakingLongRuns(QTextCursor &cursor, const QString &text, const QTextCharFormat &format)
{
    if (text.size() <= longestUnbrokenRun) {
        cursor.insertText(text, format);
        return;
    }
    // Breaks go only between user-perceived characters: never inside a
    // combining sequence, a surrogate pair or a flag.
    std::optional<QTextBoundaryFinder> graphemes;
    std::optional<QTextCharFormat> breakFormat;
    const QString inserted(kZeroWidthSpace);
    qsizetype from = 0;
    int run = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c.isSpace() || c == kZeroWidthSpace) {
            run = 0;
        } else if (run >= longestUnbrokenRun) {
            if (!graphemes)
                graphemes.emplace(QTextBoundaryFinder::Grapheme, text);
            graphemes->setPosition(i);
            if (graphemes->isAtBoundary()) {
                if (!breakFormat) {
                    breakFormat = format;
                    breakFormat->setProperty(insertedBreakProperty, true);
                }
                cursor.insertText(text.sliced(from, i - from), format);
                cursor.insertText(inserted, *breakFormat);
                from = i;
                run = 0;
            }
        }
        ++run;
    }
    cursor.insertText(from == 0 ? text : text.sliced(from), format);
}

bool holdsLongRun(QStringView text, int longest)
{
    if (text.size() <= longest)
        return false;
    int run = 0;
    for (const QChar c : text) {
        run = c.isSpace() ? 0 : run + 1;
        if (run > longest)
            return true;
    }
    return false;
}

bool sameContent(const QTextDocument &a, const QTextDocument &b)
{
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

QString plainText(const QTextDocument &document, int start, int end)
{
    const int last = document.characterCount() - 1;
    const int from = std::clamp(std::min(start, end), 0, last);
    const int to = std::clamp(std::max(start, end), 0, last);
    QString text;
    text.reserve(to - from);
    for (QTextBlock block = document.findBlock(from); block.isValid() && block.position() <= to; block = block.next()) {
        if (block.position() > from)
            text += u'\n';
        // One copy of the block's text, sliced per fragment.
        const QString content = block.text();
        for (QTextBlock::iterator i = block.begin(); !i.atEnd(); ++i) {
            const QTextFragment fragment = i.fragment();
            const int begin = std::max(fragment.position(), from);
            const int stop = std::min(fragment.position() + fragment.length(), to);
            if (begin >= stop || fragment.charFormat().hasProperty(insertedBreakProperty))
                continue;
            text += QStringView(content).sliced(begin - block.position(), stop - begin);
        }
    }
    text.replace(QChar::LineSeparator, u'\n');
    return text;
}

QString toolTipText(const QString &plain)
{
    return QStringLiteral("<p style='white-space:pre'>%1</p>").arg(plain.toHtmlEscaped());
}

} // namespace quelvar::RichText
