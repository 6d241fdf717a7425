/*
 * Cuts text into lines in one pass, and derives from them the lines that hold more than white
 * space.
 */
#include "views/components/TextLines.h"

#include "protocol/Text.h"

namespace quelvar::TextLines {

QStringList split(const QString &text)
{
    QStringList lines;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (!text::isLineBreak(text.at(i)))
            continue;
        lines << text.mid(start, i - start);
        // Steps over the LF of a CR-LF pair, so "a\r\nb" gives "a" and "b" with no empty line
        // between.
        if (text.at(i) == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n')
            ++i;
        start = i + 1;
    }
    lines << text.mid(start);
    return lines;
}

QStringList shown(const QString &text)
{
    QStringList out;
    for (const QString &line : split(text)) {
        qsizetype end = line.size();
        while (end > 0 && text::isWhiteSpace(line.at(end - 1)))
            --end;
        if (end > 0)
            out << line.first(end);
    }
    return out;
}

} // namespace quelvar::TextLines
