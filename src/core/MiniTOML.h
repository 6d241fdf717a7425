#pragma once

#include <QMap>
#include <QString>
#include <QStringView>

namespace quelvar {

// A deliberately small reader for agent profile files: top-level lines of the
// form `key = value`, every value kept as text. It is not a full TOML parser:
//
// - table headers are skipped and the keys under them read as top-level keys;
// - keys are literal (quotes and dots stay part of the key);
// - a value opened by """ or ''' runs to the next such delimiter, possibly
//   over several lines, and is trimmed; no escapes are processed in it;
// - a single-line value loses a trailing "#" comment (a "#" inside quotes is
//   text); a quoted value loses its quotes and has \n turned into a line feed
//   and \" into a double quote, whichever quote style it uses;
// - anything else (numbers, booleans, arrays) is kept as its raw text;
// - a later line with the same key replaces the earlier value.
//
// Lines it does not understand are dropped; it never fails. A carriage return
// ending a line is dropped, so files with CRLF line ends read like LF ones.
namespace MiniTOML {

using Document = QMap<QString, QString>;

Document parse(QStringView text);

} // namespace MiniTOML

} // namespace quelvar
