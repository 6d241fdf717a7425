/*
 * Maps a chat session's workspace state to the symbol and texts that stand in for its files, or to
 * nothing when the folder is ready. The value is built anew on each call and doesn't follow the
 * session, so a caller has to ask again after the state changes. Only the preparing case ends in
 * true, the flag by which the view picks its spinner over the symbol.
 */
#include "views/components/WorkspaceNotice.h"

#include "state/ChatSession.h"

namespace quelvar {

std::optional<WorkspaceNotice> WorkspaceNotice::of(const ChatSession &session)
{
    // There is no default label, so a compiler that warns about unhandled enumerators can point
    // here when a state is added.
    switch (session.workspaceState()) {
    case ChatSession::WorkspaceState::ready:
        return std::nullopt;
    case ChatSession::WorkspaceState::preparing:
        return WorkspaceNotice{QStringLiteral("hourglass"), QStringLiteral("Preparing this session\u2019s worktree\u2026"),
                               QStringLiteral("The session\u2019s own copy of the repository is being made. Your "
                                              "checkout is left as it is."),
                               true};
    case ChatSession::WorkspaceState::failed:
        // Retry Safe Setup is the guide's button: named only while the guide
        // shows this session.
        return WorkspaceNotice{QStringLiteral("exclamationmark.triangle"),
                               QStringLiteral("This session\u2019s worktree could not be made"),
                               QStringLiteral("Your checkout was not changed, and it is not shown in the worktree\u2019s "
                                              "place. ") +
                                   (session.guideOffersRetry()
                                        ? QStringLiteral("To go on, start a new session, or choose Retry Safe Setup "
                                                         "in the guide to try this one again.")
                                        : QStringLiteral("To go on, start a new session.")),
                               false};
    case ChatSession::WorkspaceState::missing:
        return WorkspaceNotice{QStringLiteral("exclamationmark.triangle"),
                               QStringLiteral("This session\u2019s worktree is missing"),
                               session.worktreePath().value_or(QString()) +
                                   QStringLiteral(" is gone or was left unfinished. Start a new session to continue."),
                               false};
    }
    // Reached only by a value outside the cases above, which counts as having no notice.
    return std::nullopt;
}

} // namespace quelvar
