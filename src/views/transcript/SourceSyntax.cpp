/*
 * Turns plain text into numbered, coloured text: lines() splits it, gutter() numbers each line,
 * and appendLine() colours code with a single regular expression. fileText() joins the pieces into
 * one string and records focused lines as offsets into it, so whatever is appended shifts the
 * ranges that follow. Each line is matched alone, with no state carried over, so a block comment
 * is recognised just where it opens and closes on the same line.
 */
#include "views/transcript/SourceSyntax.h"

#include <QRegularExpression>

namespace quelvar::SourceSyntax {

namespace {

// Comments and strings stand before keywords and numbers, so `"return 1"` is one string match and
// the words inside it are not matched again. The pattern is compiled once, on first use.
const QRegularExpression &expression()
{
    // Tried in this order at each position; the first alternative that
    // matches wins, and matches do not overlap.
    static const QRegularExpression pattern(
        QStringLiteral(R"(//.*|#.*|/\*.*?\*/|"(?:\\.|[^"\\])*"|'(?:\\.|[^'\\])*'|)"
                       R"(\b(?:actor|any|as|async|await|break|case|catch|class|const|continue|default|defer|do|)"
                       R"(else|enum|extension|false|final|for|func|guard|if|import|in|interface|let|nil|null|)"
                       R"(private|protected|public|return|self|static|struct|switch|throw|throws|true|try|)"
                       R"(typealias|var|while)\b|\b\d+(?:\.\d+)?\b)"),
        QRegularExpression::UseUnicodePropertiesOption);
    return pattern;
}

// Tells the alternatives of expression() apart by their first characters; whatever is left is a
// keyword. A new alternative in the pattern needs a case here, or it takes the accent colour.
ColorRole roleOf(QStringView match)
{
    if (match.startsWith(u"//") || match.startsWith(u'#') || match.startsWith(u"/*"))
        return ColorRole::textTertiary;
    if (match.startsWith(u'"') || match.startsWith(u'\''))
        return ColorRole::success;
    if (!match.isEmpty() && match.front().isDigit())
        return ColorRole::warning;
    return ColorRole::accent;
}

bool isNewline(QChar c)
{
    switch (c.unicode()) {
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0085:
    case 0x2028:
    case 0x2029:
        return true;
    default:
        return false;
    }
}

bool isCode(const QString &fileExtension)
{
    return codeExtensions().contains(fileExtension.toLower());
}

// Appends `line` to `out`, coloured when `code`.
void appendLine(ColoredText &out, const QString &line, bool code)
{
    if (!code) {
        out.appendPlain(line);
        return;
    }
    // `at` marks the end of what has been copied. For `let x = 1` it moves from 0 to 3 after
    // `let`, the gap ` x = ` is added plain, and `1` takes it to 9. The final append adds what
    // follows the last match.
    qsizetype at = 0;
    QRegularExpressionMatchIterator matches = expression().globalMatch(line);
    while (matches.hasNext()) {
        const QRegularExpressionMatch match = matches.next();
        if (match.capturedLength() == 0)
            continue;
        out.appendPlain(QStringView(line).mid(at, match.capturedStart() - at));
        const QStringView text = match.capturedView();
        out.append(text, roleOf(text));
        at = match.capturedEnd();
    }
    out.appendPlain(QStringView(line).mid(at));
}

} // namespace

const QSet<QString> &codeExtensions()
{
    // Entries must be in lower case, because isCode() lowers the extension before the lookup.
    static const QSet<QString> extensions = [] {
        QSet<QString> set;
        for (const char *e : {"swift", "m",    "mm",   "c",    "h",    "cc",   "cpp",  "cxx",  "hpp", "js",
                              "jsx",   "ts",   "tsx",  "py",   "rb",   "go",   "rs",   "java", "kt",  "kts",
                              "cs",    "php",  "sh",   "zsh",  "bash", "fish", "json", "yaml", "yml", "toml",
                              "xml",   "html", "css",  "scss", "sql",  "lua",  "vim"})
            set.insert(QString::fromLatin1(e));
        return set;
    }();
    return extensions;
}

ColoredText attributed(const QString &line, const QString &fileExtension)
{
    ColoredText out;
    appendLine(out, line, isCode(fileExtension));
    return out;
}

// The text after the last newline is always added, even when empty: "a\n" gives "a" and "", and
// empty text gives one empty line, so the result is never empty.
QStringList lines(const QString &text)
{
    QStringList result;
    qsizetype start = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (isNewline(text.at(i))) {
            result.append(text.mid(start, i - start));
            start = i + 1;
        }
    }
    result.append(text.mid(start));
    return result;
}

QString gutter(qint64 number)
{
    const QString digits = QString::number(number);
    return QString(std::max<qsizetype>(0, 5 - digits.size()), QLatin1Char(' ')) + digits + QStringLiteral("  ");
}

FileText fileText(const QString &text, const QString &fileExtension, std::optional<LineRange> focusedLines)
{
    const bool code = isCode(fileExtension);
    const QStringList split = lines(text);
    FileText out;
    out.lineCount = int(split.size());
    // Eight per line covers a seven-character gutter and the newline.
    out.colored.text.reserve(text.size() + split.size() * 8);
    qint64 number = 0;
    for (const QString &line : split) {
        ++number;
        const int lineStart = int(out.colored.text.size());
        out.colored.append(gutter(number), ColorRole::textTertiary);
        appendLine(out.colored, line.isEmpty() ? QStringLiteral(" ") : line, code);
        if (focusedLines && focusedLines->first <= number && focusedLines->last >= number)
            out.tinted.append({lineStart, int(out.colored.text.size()) - lineStart});
        // No newline follows the last line, so a document filled with this text gets no extra
        // block at its end.
        if (number < split.size())
            out.colored.appendPlain(u"\n");
    }
    return out;
}

} // namespace quelvar::SourceSyntax
