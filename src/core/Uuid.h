#pragma once

#include <QString>
#include <QStringView>
#include <QUuid>

#include <optional>

namespace quelvar {

// UUIDs as stored and shown: the canonical 36-character text with upper-case
// hexadecimal digits and no braces, e.g. "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".

// A fresh random (version 4) UUID.
QUuid newUuid();

// The canonical upper-case text of `id`.
QString uuidText(const QUuid &id);

// Parses canonical text in either letter case. Braces, URN prefixes, missing
// or misplaced hyphens, other lengths and non-hex digits give no value.
std::optional<QUuid> parseUuid(QStringView text);

} // namespace quelvar
