#include "protocol/TextLimits.h"

#include "protocol/Text.h"

#include <QTextBoundaryFinder>

#include <algorithm>

namespace quelvar::text {

QStringView displayPrefix(QStringView s, qsizetype maxUnits)
{
    if (s.size() <= maxUnits)
        return s;
    if (maxUnits <= 0)
        return {};
    // Boundaries before the window's end are those of the whole text; one
    // unit more lets the window's end itself be recognised.
    const QStringView window = s.first(maxUnits + 1);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, window.data(), static_cast<int>(window.size()));
    finder.setPosition(static_cast<int>(maxUnits));
    qsizetype end = finder.isAtBoundary() ? maxUnits : finder.toPreviousBoundary();
    if (end <= 0) {
        end = maxUnits;
        if (s[end - 1].isHighSurrogate() && s[end].isLowSurrogate())
            --end;
    }
    return s.first(end);
}

QString boundedPrefix(QStringView s, int maxGraphemes, qsizetype maxUtf8Bytes)
{
    if (maxGraphemes <= 0 || maxUtf8Bytes <= 0)
        return {};
    // Every UTF-16 unit takes at least one byte: a longer text is cut within
    // this window, whose boundaries before its end are those of `s`.
    QStringView window = s.first(std::min(s.size(), maxUtf8Bytes + 1));
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, window.data(), static_cast<int>(window.size()));
    finder.toStart();
    qsizetype end = 0;
    qsizetype bytes = 0;
    int clusters = 0;
    while (clusters < maxGraphemes) {
        const qsizetype next = finder.toNextBoundary();
        if (next == -1)
            break;
        qsizetype clusterBytes = 0;
        for (qsizetype i = end; i < next; ++i) {
            const char16_t u = window[i].unicode();
            if (QChar::isHighSurrogate(u) && i + 1 < next && QChar::isLowSurrogate(window[i + 1].unicode())) {
                clusterBytes += 4;
                ++i;
            } else {
                clusterBytes += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
            }
        }
        if (bytes + clusterBytes > maxUtf8Bytes) {
            if (end == 0) {
                // One cluster longer than the bound: whole code points of it.
                for (qsizetype i = 0; i < next;) {
                    const bool pair = QChar::isHighSurrogate(window[i].unicode()) && i + 1 < next
                                      && QChar::isLowSurrogate(window[i + 1].unicode());
                    const char16_t u = window[i].unicode();
                    const qsizetype size = pair ? 4 : u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
                    if (bytes + size > maxUtf8Bytes)
                        break;
                    bytes += size;
                    i += pair ? 2 : 1;
                    end = i;
                }
            }
            break;
        }
        bytes += clusterBytes;
        end = next;
        ++clusters;
    }
    return s.first(end).toString();
}

namespace {

bool isControl(char16_t u)
{
    return u < 0x20 || (u >= 0x7F && u <= 0x9F);
}

// The characters that open a bidirectional embedding, override or isolate,
// and the two that close them: each can reorder the text around it.
bool isBidiFormatting(char16_t u)
{
    return (u >= 0x202A && u <= 0x202E) || (u >= 0x2066 && u <= 0x2069);
}

} // namespace

QString withoutControls(QStringView s)
{
    QString out;
    out.reserve(s.size());
    for (qsizetype i = 0; i < s.size(); ++i) {
        const char16_t u = s[i].unicode();
        // The object replacement character stands for an object the text
        // does not hold (a pasted image): it shows nothing, and a rich text
        // view would take it for a place to draw one.
        if (isBidiFormatting(u) || u == 0xFFFC)
            continue;
        if (u == u'\t' || isLineBreak(s[i])) {
            out.append(u' ');
            continue;
        }
        if (!isControl(u)) {
            out.append(s[i]);
            continue;
        }
        // An escape sequence: ESC [ (or CSI) parameters and a final byte;
        // a control string, ESC ] (OSC), ESC P (DCS), ESC X (SOS), ESC ^
        // (PM) or ESC _ (APC), or their one-character forms, with its text
        // up to BEL or the string terminator (ESC \ or ST); ESC and one
        // character.
        char16_t kind = 0;
        if (u == 0x1B && i + 1 < s.size() && s[i + 1].unicode() >= 0x20 && s[i + 1].unicode() < 0x7F) {
            kind = s[++i].unicode();
        } else if (u == 0x9B) {
            kind = u'[';
        } else if (u == 0x9D || u == 0x90 || u == 0x98 || u == 0x9E || u == 0x9F) {
            kind = u']';
        }
        if (kind == u'[') {
            while (i + 1 < s.size() && s[i + 1].unicode() >= 0x20 && s[i + 1].unicode() < 0x40)
                ++i;
            if (i + 1 < s.size() && s[i + 1].unicode() >= 0x40 && s[i + 1].unicode() < 0x7F)
                ++i;
        } else if (kind == u']' || kind == u'P' || kind == u'X' || kind == u'^' || kind == u'_') {
            while (i + 1 < s.size()) {
                const char16_t c = s[++i].unicode();
                if (c == 0x07 || c == 0x9C)
                    break;
                if (c == 0x1B && i + 1 < s.size() && s[i + 1] == u'\\') {
                    ++i;
                    break;
                }
            }
        }
    }
    return out;
}

bool hasVisibleCharacter(QStringView s)
{
    for (qsizetype i = 0; i < s.size(); ++i) {
        char32_t c = s[i].unicode();
        if (QChar::isHighSurrogate(c) && i + 1 < s.size() && s[i + 1].isLowSurrogate()) {
            c = QChar::surrogateToUcs4(s[i].unicode(), s[i + 1].unicode());
            ++i;
        }
        // Letters and symbols that show nothing: the Hangul fillers, the
        // blank Braille pattern, the null notehead and the object
        // replacement character.
        if (c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 || c == 0x2800 || c == 0x1D159 || c == 0xFFFC)
            continue;
        if ((isLetterMarkOrNumber(c) && !QChar::isMark(c)) || QChar::isPunct(c) || QChar::isSymbol(c))
            return true;
    }
    return false;
}

QString displayText(QStringView s, qsizetype maxUnits)
{
    const QStringView prefix = displayPrefix(s, maxUnits);
    if (prefix.size() == s.size())
        return s.toString();
    return prefix.toString() + QChar(0x2026);
}

QString withLongLinesCut(const QString &s, qsizetype maxUnits)
{
    QString out;
    qsizetype copied = 0; // of `s`, into `out`
    for (qsizetype start = 0; start < s.size();) {
        qsizetype end = s.indexOf(u'\n', start);
        if (end < 0)
            end = s.size();
        if (end - start > maxUnits) {
            if (out.isNull())
                out.reserve(s.size() < 4 * maxUnits ? s.size() : 4 * maxUnits);
            out.append(QStringView(s).sliced(copied, start - copied));
            out.append(displayText(QStringView(s).sliced(start, end - start), maxUnits));
            copied = end;
        }
        start = end + 1;
    }
    if (out.isNull())
        return s;
    out.append(QStringView(s).sliced(copied));
    return out;
}

} // namespace quelvar::text
