#pragma once

#include <QString>

#include <optional>

namespace quelvar {

// The whole file as text when it reads completely and decodes as UTF-8
// without an error; no value otherwise (missing, unreadable, a folder,
// invalid UTF-8, or larger than `maxBytes` when that is given).
std::optional<QString> readUtf8File(const QString &path, std::optional<qint64> maxBytes = std::nullopt);

} // namespace quelvar
