#pragma once

#include "theme/ColoredText.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <optional>
#include <utility>

namespace quelvar {

// The text of a previewed file as the source view shows it: every line with
// a number gutter, code coloured by one expression for all languages, and
// the referenced lines tinted. Pure and thread-safe.
namespace SourceSyntax {

// The extensions whose files are coloured (looked up lower-cased).
const QSet<QString> &codeExtensions();

// The file's text with its number gutter: runs carry the colours (the
// gutter in textTertiary); `tinted` holds the character ranges (start,
// length) of the focused lines, gutter included, each ending where its
// line's text ends.
struct FileText {
    ColoredText colored;
    QList<std::pair<int, int>> tinted;
    int lineCount = 0;
};

// A closed range of line numbers.
struct LineRange {
    qint64 first = 0;
    qint64 last = 0;
};

// One line coloured when `fileExtension` marks code: comments textTertiary,
// strings success, numbers warning, keywords accent; the line as it is
// otherwise.
ColoredText attributed(const QString &line, const QString &fileExtension);

// The lines of `text`, split at each of the seven newline characters (a
// carriage return and line feed give an empty line between them).
QStringList lines(const QString &text);

// The gutter of line `number`: spaces up to five columns, the number and
// two spaces.
QString gutter(qint64 number);

// The whole text numbered, coloured and tinted; an empty line shows as one
// space.
FileText fileText(const QString &text, const QString &fileExtension, std::optional<LineRange> focusedLines);

} // namespace SourceSyntax

} // namespace quelvar
