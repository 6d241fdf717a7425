#pragma once

#include <QWidget>

#include <functional>

class QDialog;
class QToolBar;

namespace quelvar {

class ChatView;

// A piece the chat screen hosts before its own view exists: its name, and a
// "Close" button when the host gave a close action.
class PieceStandIn : public QWidget {
    Q_OBJECT
public:
    PieceStandIn(const QString &name, std::function<void()> onClose, QWidget *parent = nullptr);

    QString name() const { return m_name; }

private:
    QString m_name;
};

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

// A dialog holding a stand-in for the named sheet.
QDialog *standInSheet(const QString &name, QWidget *parent);

} // namespace ChatPieces

} // namespace quelvar
