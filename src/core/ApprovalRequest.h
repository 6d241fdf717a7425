#pragma once

#include <QString>

#include <optional>

namespace quelvar {

// One request of the agent for the user's permission. The app-server engine
// keeps the agent's own request identifier under `key` (a fresh upper-case
// UUID text), so the user's answer can be routed back by it.
struct ApprovalRequest {
    // What is to be approved. No raw text: stored sessions spell the kinds
    // themselves.
    enum class Kind {
        command,    // run a shell command
        fileChange, // apply file edits
        permission, // grant a permission
    };

    QString key;
    Kind kind = Kind::command;
    QString title;
    QString detail;
    std::optional<QString> reason;

    bool operator==(const ApprovalRequest &) const = default;
};

} // namespace quelvar
