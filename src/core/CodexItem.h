#pragma once

#include "core/FileChange.h"

#include <QJsonObject>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

namespace quelvar {

// One agent "item" (a message, a reasoning section, a command run, a file
// change, a plan, ...) in a normalised form. The agent's two output modes
// name members differently (snake_case in exec JSON lines, camelCase in the
// app server's notifications), so fromDictionary() tries every known member
// name in a fixed order.
struct CodexItem {
    QString id;   // never empty
    QString type; // the agent's item type exactly as sent; "unknown" when absent
    std::optional<QString> text;
    std::optional<QString> command;
    std::optional<QString> output;
    std::optional<std::int64_t> exitCode;
    std::optional<QString> status;
    std::vector<FileChange> changes;
    std::optional<QString> diff;

    bool operator==(const CodexItem &) const = default;

    // Builds an item from its JSON object; never fails. A member of the wrong
    // JSON form counts as absent and the next name is tried. Integers must be
    // whole numbers (a boolean never counts). A missing "id" gets a fresh
    // upper-case UUID text.
    static CodexItem fromDictionary(const QJsonObject &dictionary);
};

// A JSON number that is exactly a whole number representable in 64 bits;
// booleans, strings and fractions are not.
std::optional<std::int64_t> jsonWholeNumber(const QJsonValue &value);

} // namespace quelvar
