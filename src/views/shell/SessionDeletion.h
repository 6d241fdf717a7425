#pragma once

#include "services/git/Worktree.h"

#include <memory>

class QMessageBox;
class QWidget;

namespace quelvar {

class AppModel;
class ChatSession;

// "Delete Session" as the sidebar row, the Session menu and the command
// palette offer it. A running session, one whose own worktree holds
// uncommitted changes, or one whose worktree folder the deletion would keep
// (both told afresh, off the GUI thread:
// GitService::previewRemoveWorktree) is deleted only after the user
// confirms a question, window-modal over `window`, that says what will be
// lost and what stays where; "Cancel" is the default and Escape cancels.
// Any other session is deleted at once. What the deletion then does to the
// worktree is what the question said: a folder it said stays is left as it
// is, and only the changes it counted may go with a worktree that goes (an
// uncommitted or untracked change that came after it keeps the worktree;
// files Git ignores, such as a ".env" or an ignored nested clone, go with
// it, as with Git's own "worktree remove --force"). The question, or the
// deletion, never waits for another chat's Git work in the repository;
// only the removal of the worktree does, after the session has left the
// list. Returns at once; a session deleted meanwhile by other means is
// left alone.
void requestSessionDelete(AppModel &app, const std::shared_ptr<ChatSession> &session, QWidget *window);

// The question itself, not yet shown: what will be lost (a running turn,
// the worktree's uncommitted changes `found.changes`, unless the worktree's
// folder stays) and what stays (`found.kept`: the worktree's folder, with
// everything in it, and why; `found.branchWithCommits`: the branch that
// keeps the session's commits), "Delete Session" and the default "Cancel".
// Its "Delete Session" deletes the session when it is still listed, as the
// question said.
QMessageBox *makeSessionDeleteQuestion(AppModel &app, const std::shared_ptr<ChatSession> &session, QWidget *window,
                                       bool running, const GitService::WorktreeDeletionPreview &found = {});

} // namespace quelvar
