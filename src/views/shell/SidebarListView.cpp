/*
 * Turns mouse and keyboard input on the sidebar into signals that carry a row number, and leaves
 * acting on them to the receiver. A press remembers its row and the release activates it only if
 * it lands on the same one. The view's own selection and edit triggers are off, so the current row
 * is its only cursor and it opens no editor by itself. The hover row is tracked here and offered
 * through hoverRow(). Releases read KindRole, so the model has to be one that provides it.
 */
#include "views/shell/SidebarListView.h"

#include "views/shell/SessionListing.h"
#include "views/shell/SessionRowDelegate.h"
#include "views/shell/SidebarListModel.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPaintEvent>

namespace quelvar {

namespace {

using Kind = SessionListingRow::Kind;

} // namespace

SidebarListView::SidebarListView(QWidget *parent) : QListView(parent)
{
    setObjectName(QStringLiteral("sidebar.sessions"));
    setAccessibleName(QStringLiteral("Sessions"));
    setSelectionMode(QAbstractItemView::NoSelection);
    // F2 and double clicks only send rowRenameRequested; the receiver decides whether to open the
    // editor.
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setUniformItemSizes(false);
    setResizeMode(QListView::Adjust);
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFrameShape(QFrame::NoFrame);
    // Without tracking, move events come only while a button is held, and the hover row would not
    // follow the pointer.
    setMouseTracking(true);
    setAttribute(Qt::WA_Hover);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setSpacing(0);
}

void SidebarListView::keyPressEvent(QKeyEvent *event)
{
    // The keys below need a current row; without one they fall through to QListView.
    const QModelIndex current = currentIndex();
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && current.isValid()) {
        emit rowActivated(current.row(), false);
        return;
    }
    if (event->key() == Qt::Key_F2 && event->modifiers() == Qt::NoModifier && current.isValid()) {
        emit rowRenameRequested(current.row());
        return;
    }
    if ((event->key() == Qt::Key_Menu ||
         (event->key() == Qt::Key_F10 && event->modifiers() == Qt::ShiftModifier)) &&
        current.isValid()) {
        // A key press has no position of its own, so the menu opens at the middle of the row.
        emit rowMenuRequested(current.row(), viewport()->mapToGlobal(visualRect(current).center()));
        return;
    }
    QListView::keyPressEvent(event);
}

void SidebarListView::commitOpenEditor()
{
    // A click elsewhere in the list keeps what the rename field holds.
    if (auto *rows = qobject_cast<SessionRowDelegate *>(itemDelegate())) {
        if (QLineEdit *field = rows->editor()) {
            // Commit comes first: it has the delegate store the text while the field is still
            // open, and closeEditor then ends the edit. NoHint keeps the view from opening another
            // editor.
            commitData(field);
            closeEditor(field, QAbstractItemDelegate::NoHint);
        }
    }
}

void SidebarListView::mousePressEvent(QMouseEvent *event)
{
    // Storing a new title may change the list, so the row under the pointer is looked up only
    // afterwards.
    commitOpenEditor();
    const QModelIndex index = indexAt(event->position().toPoint());
    // Another button or empty space leaves -1, which no valid row equals at the release.
    m_pressedRow = event->button() == Qt::LeftButton && index.isValid() ? index.row() : -1;
    if (index.isValid())
        setCurrentIndex(index);
    setFocus(Qt::MouseFocusReason);
    event->accept();
}

void SidebarListView::mouseReleaseEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    // Reset on every release, so a press counts once. Pressing row 2 and releasing on row 3
    // activates neither.
    const int pressed = std::exchange(m_pressedRow, -1);
    if (event->button() != Qt::LeftButton || !index.isValid() || index.row() != pressed)
        return;
    const int kind = index.data(SidebarListModel::KindRole).toInt();
    // A new-session row has no action button, so a click anywhere on it is a plain activation.
    const bool onAction = static_cast<Kind>(kind) != Kind::newSession &&
                          SessionRowDelegate::actionRect(visualRect(index), kind).contains(event->position().toPoint());
    emit rowActivated(index.row(), onAction);
}

void SidebarListView::mouseMoveEvent(QMouseEvent *event)
{
    const QModelIndex index = indexAt(event->position().toPoint());
    setHoverRow(index.isValid() ? index.row() : -1);
    QListView::mouseMoveEvent(event);
}

void SidebarListView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // The first click of the pair already selected the row.
    const QModelIndex index = indexAt(event->position().toPoint());
    if (event->button() == Qt::LeftButton && index.isValid()) {
        // The second press of a pair arrives here and not in mousePressEvent, so its release finds
        // no pressed row and this is the second click's only activation. It counts as a plain one
        // even over the action button.
        emit rowActivated(index.row(), false);
        emit rowRenameRequested(index.row());
    }
    event->accept();
}

void SidebarListView::paintEvent(QPaintEvent *event)
{
    // The selected row's shadow falls on the rows around it: whatever part
    // of the list is repainted, the rows whose shadow reaches it are painted
    // too, clipped to that part, so a neighbour's repaint keeps the shadow.
    const int reach = SessionRowDelegate::shadowReach;
    // QListView picks the rows to paint from the event's rectangle, so growing that is enough.
    // With a reach of 6, a repaint of y 20 to 40 would also paint the rows touching 14 to 46.
    QPaintEvent grown(event->rect().adjusted(0, -reach, 0, reach));
    QListView::paintEvent(&grown);
}

void SidebarListView::leaveEvent(QEvent *event)
{
    setHoverRow(-1);
    QListView::leaveEvent(event);
}

void SidebarListView::setHoverRow(int row)
{
    if (row == m_hoverRow)
        return;
    // Both the old and the new row are repainted. If the old one has left the model, its index is
    // invalid, its rectangle is empty and the update does nothing.
    if (m_hoverRow >= 0)
        viewport()->update(visualRect(model()->index(m_hoverRow, 0)));
    m_hoverRow = row;
    if (row >= 0)
        viewport()->update(visualRect(model()->index(row, 0)));
}

void SidebarListView::contextMenuEvent(QContextMenuEvent *event)
{
    // A keyboard request is for the current row, wherever the pointer is.
    const QModelIndex index = event->reason() == QContextMenuEvent::Mouse ? indexAt(event->pos()) : currentIndex();
    if (!index.isValid())
        return;
    // Set before the signal, so keys pressed after the menu closes act on the row it was opened
    // for.
    setCurrentIndex(index);
    emit rowMenuRequested(index.row(), event->reason() == QContextMenuEvent::Mouse
                                           ? event->globalPos()
                                           : viewport()->mapToGlobal(visualRect(index).center()));
}

} // namespace quelvar
