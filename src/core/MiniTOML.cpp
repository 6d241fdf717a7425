/*
 * Reads profile text into a map from key to text in one forward pass. The text is first cut into
 * line views, so that the main loop can move its own index ahead when a triple-quoted value runs
 * over several lines. Any other value takes the single-line path, where the comment is cut off
 * before the quotes are looked at. The views point into the caller's text, so nothing may keep
 * them after the parse.
 */
#include "core/MiniTOML.h"

#include "protocol/Text.h"

#include <optional>
#include <vector>

namespace quelvar::MiniTOML {

namespace {

// The position of the first "#" that starts a comment in a single-line raw
// value, or none. Quotes of either kind hide "#"; a backslash escapes the
// next character only inside double quotes; an unclosed quote hides every
// later "#".
std::optional<qsizetype> inlineCommentIndex(QStringView value)
{
    QChar quote;
    bool inQuote = false;
    bool escaped = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const QChar c = value[i];
        if (escaped) {
            escaped = false;
            continue;
        }
        if (c == u'\\') {
            if (inQuote && quote == u'"')
                escaped = true;
            continue;
        }
        if (c == u'"' || c == u'\'') {
            if (!inQuote) {
                inQuote = true;
                quote = c;
            } else if (c == quote) {
                // Only the kind of quote that opened the value closes it, so the apostrophe in
                // "it's #1" does not bring the "#" out of hiding.
                inQuote = false;
            }
            continue;
        }
        if (c == u'#' && !inQuote)
            return i;
    }
    return std::nullopt;
}

// \n becomes a line feed and \" a double quote, in one pass; any other
// backslash stays as it is.
QString unescaped(QStringView inner)
{
    QString out;
    out.reserve(inner.size());
    for (qsizetype i = 0; i < inner.size(); ++i) {
        const QChar c = inner[i];
        // A doubled backslash is no escape of its own: of two backslashes before an n, the first
        // is kept and the second turns the n into a line feed.
        if (c == u'\\' && i + 1 < inner.size() && (inner[i + 1] == u'n' || inner[i + 1] == u'"')) {
            out.append(inner[i + 1] == u'n' ? QChar(u'\n') : QChar(u'"'));
            ++i;
            continue;
        }
        out.append(c);
    }
    return out;
}

QString singleLineValue(QString raw)
{
    // The comment has to go first: a value such as "a" # b does not end in a quote until the
    // comment and the blank before it are gone.
    if (const auto hash = inlineCommentIndex(raw))
        raw = text::trimSpacesAndTabs(QStringView(raw).left(*hash));
    // The size test keeps a lone quote character, which both starts and ends the value, from
    // counting as a quoted one.
    const bool quoted = raw.size() >= 2
        && ((raw.startsWith(u'"') && raw.endsWith(u'"'))
            || (raw.startsWith(u'\'') && raw.endsWith(u'\'')));
    if (!quoted)
        return raw;
    return unescaped(QStringView(raw).mid(1, raw.size() - 2));
}

// Gives one line more than there are line feeds, so empty text yields a single empty line.
std::vector<QStringView> splitLines(QStringView text)
{
    std::vector<QStringView> lines;
    qsizetype start = 0;
    while (true) {
        const qsizetype end = text.indexOf(u'\n', start);
        QStringView line = text.mid(start, (end < 0 ? text.size() : end) - start);
        if (line.endsWith(u'\r'))
            line.chop(1);
        lines.push_back(line);
        if (end < 0)
            break;
        start = end + 1;
    }
    return lines;
}

} // namespace

Document parse(QStringView text)
{
    Document doc;
    const std::vector<QStringView> lines = splitLines(text);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const QString line = text::trimSpacesAndTabs(lines[i]);
        if (line.isEmpty() || line.startsWith(u'#') || line.startsWith(u'['))
            continue;
        // The first "=" splits the line; later ones belong to the value.
        const qsizetype eq = line.indexOf(u'=');
        if (eq < 0)
            continue;
        const QString key = text::trimSpacesAndTabs(QStringView(line).left(eq));
        const QString raw = text::trimSpacesAndTabs(QStringView(line).mid(eq + 1));

        if (raw.startsWith(QStringLiteral("\"\"\"")) || raw.startsWith(QStringLiteral("'''"))) {
            const QString delimiter = raw.left(3);
            const QStringView rest = QStringView(raw).mid(3);
            QString value;
            // Closed on the same line: whatever follows the delimiter, such as a comment, is
            // dropped.
            if (const qsizetype close = rest.indexOf(delimiter); close >= 0) {
                value = rest.left(close).toString();
            } else {
                value = rest.toString();
                // Moves the outer index, so lines inside the value are not read as keys. Without a
                // closing delimiter the value takes the rest of the text.
                for (++i; i < lines.size(); ++i) {
                    const QStringView next = lines[i];
                    value += u'\n';
                    if (const qsizetype end = next.indexOf(delimiter); end >= 0) {
                        value += next.left(end);
                        break;
                    }
                    value += next;
                }
            }
            doc.insert(key, text::trimWhiteSpace(value));
            continue;
        }

        doc.insert(key, singleLineValue(raw));
    }
    return doc;
}

} // namespace quelvar::MiniTOML
