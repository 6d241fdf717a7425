#pragma once

#include <memory>

class QMessageBox;
class QWidget;

namespace quelvar {

class AppModel;
class ChatSession;

// "Delete Session" as the sidebar row, the Session menu and the command
// palette offer it. A running session, or one whose own worktree holds
// uncommitted changes (counted afresh, off the GUI thread), is deleted only
// after the user confirms a question, window-modal over `window`, that says
// what will be lost; "Cancel" is the default and Escape cancels. Any other
// session is deleted at once. Returns at once; a session deleted meanwhile
// by other means is left alone.
void requestSessionDelete(AppModel &app, const std::shared_ptr<ChatSession> &session, QWidget *window);

// The question itself, not yet shown: what will be lost (a running turn,
// `uncommitted` changed files of the worktree), "Delete Session" and the
// default "Cancel". Its "Delete Session" deletes the session when it is
// still listed.
QMessageBox *makeSessionDeleteQuestion(AppModel &app, const std::shared_ptr<ChatSession> &session, QWidget *window,
                                       bool running, int uncommitted);

} // namespace quelvar
