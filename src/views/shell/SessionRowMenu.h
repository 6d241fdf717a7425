#pragma once

#include <functional>
#include <memory>

class QIcon;
class QMenu;
class QString;
class QWidget;

namespace quelvar {

class AppModel;
class ChatSession;
class MenuCommands;

// The actions of one session row, as its "…" button and its context menu
// offer them: pin, rename, fork, copy and export as Markdown, show the
// working folder, restore, mark done or keep in the inbox, archive and the
// guarded delete. Built from the session's state at the moment of the
// call. The hints of Rename, Fork and Delete name the Session menu's
// shortcuts (`commands` may be null: the standard keys are named); the menu
// registers no shortcut of its own.
QMenu *makeSessionRowMenu(AppModel &app, const std::shared_ptr<ChatSession> &session, MenuCommands *commands,
                          std::function<void()> beginRename, QWidget *parent);

// The icon of a sidebar menu's action: `symbol` in the secondary text colour.
// Untinted symbolic icons are dark and vanish on a dark menu.
QIcon menuIcon(const QString &symbol);

} // namespace quelvar
