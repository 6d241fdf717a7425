#pragma once

#include <QListView>

namespace quelvar {

// The list of the sidebar: rows painted by the delegate. Up and Down move
// the current row; Return acts on it as a click does.
class SidebarListView : public QListView {
    Q_OBJECT
public:
    explicit SidebarListView(QWidget *parent = nullptr);

    // The row under the pointer, or -1.
    int hoverRow() const { return m_hoverRow; }
    // Renames with what an open rename field holds and closes it.
    void commitOpenEditor();

signals:
    // A click on a row, or Return on the current one; `onAction` when the
    // click hit the row's "…" button.
    void rowActivated(int row, bool onAction);
    // Right click, the Menu key or Shift+F10 on a row; `at` in global
    // coordinates.
    void rowMenuRequested(int row, const QPoint &at);
    // A double click on a row, or F2 on the current one.
    void rowRenameRequested(int row);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    void setHoverRow(int row);
    int m_pressedRow = -1;
    int m_hoverRow = -1;
};

} // namespace quelvar
