#pragma once

#include <QStringList>

namespace quelvar::TextLines {

// The lines of `text`, blank ones included. A line ends at each line break
// (`text::isLineBreak`), CR-LF being one line end; a text that ends in a
// line break ends in an empty line.
QStringList split(const QString &text);

// The lines a text shown in at most a few lines lays out, in order: each of
// `split` that holds more than white space, without the white space at its
// end. A text of white space alone has none.
QStringList shown(const QString &text);

} // namespace quelvar::TextLines
