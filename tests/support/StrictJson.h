#pragma once

#include <QByteArray>
#include <QJsonObject>

#include <optional>

namespace quelvar::test {

// Reads JSON text as a strict reader does: the text must be valid UTF-8 and
// every string and key valid Unicode. Qt's own reader lets an escaped
// surrogate without its partner ("\ud800") through into a QString; strict
// readers refuse the whole text for it.
//
// True when the text (any JSON value) reads.
bool isStrictJson(const QByteArray &text);
// The object the text holds, when it reads and is one.
std::optional<QJsonObject> readStrictObject(const QByteArray &text);

} // namespace quelvar::test
