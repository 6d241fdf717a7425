#pragma once

#include <QWidget>

#include <functional>

class QDialog;
class QToolBar;

namespace quelvar {

class ChatView;

// The pieces of other screens that the chat screen hosts, one function
// each. A panel's close action, or a dialog's finished(), is how the screen
// learns that the piece went away.
namespace ChatPieces {

// In place of the transcript.
QWidget *changesPanel(ChatView &view, std::function<void()> onClose);

// Under the toolbar, one at a time.
QWidget *usagePanel(ChatView &view, std::function<void()> onClose);
QWidget *activityPanel(ChatView &view, std::function<void()> onClose);

// The screen's items in the window's toolbar, after the subtitle.
void addToolbarItems(ChatView &view, QToolBar &toolbar);

// Sheets: dialogs the screen opens window-modal.
QDialog *modelPickerSheet(ChatView &view);
QDialog *diffSheet(ChatView &view);
QDialog *sideThreadSheet(ChatView &view);
QDialog *arenaSheet(ChatView &view);
QDialog *shipCenterSheet(ChatView &view, std::function<void()> onReviewChanges);

} // namespace ChatPieces

} // namespace quelvar
