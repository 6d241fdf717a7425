#pragma once

#include <QString>

#include <optional>

namespace quelvar {

class ChatSession;

// What a screen of a session's files (its changes, its diff, its ship
// center) shows in their place while the session has no folder of its own
// to read: its worktree being made, not made, or gone. Such a screen offers
// no Git action then and never shows the repository's checkout instead.
struct WorkspaceNotice {
    QString symbol;
    QString title;
    QString detail;
    // The worktree is still being made: the screen fills in by itself.
    bool preparing = false;

    bool operator==(const WorkspaceNotice &) const = default;

    // None while the session's folder is there (ChatSession::workspaceState).
    static std::optional<WorkspaceNotice> of(const ChatSession &session);
};

} // namespace quelvar
