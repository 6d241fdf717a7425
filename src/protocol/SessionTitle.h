#pragma once

#include <QString>
#include <QStringView>

#include <optional>

namespace quelvar {

// The provisional title of a session, made from its first prompt: the first
// non-empty line without Markdown heading, quote and bullet markers or one
// pair of enclosing backticks, runs of blanks collapsed, and cut at a word
// boundary with "…" when longer than `maxLength` characters (the result is
// then at most maxLength + 1 characters). Nothing when no such line has text.
std::optional<QString> deriveSessionTitle(QStringView prompt, int maxLength);

} // namespace quelvar
