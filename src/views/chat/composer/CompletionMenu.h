#pragma once

#include <QList>
#include <QString>
#include <QWidget>

class QScrollArea;

namespace quelvar {

class CompletionMenuCanvas;

// The card of a completion list above the composer: rows of an icon, a
// title and a one-line subtitle, with an optional badge, in a scroll area at
// most 248 high and a card at most 460 wide. It has no keys of its own: the
// composer moves the selection through the controller. The pointer selects
// the row it enters (hovered) and a click picks a row (picked). A change of
// the selection scrolls its row to the middle; showing the card again
// starts at the top.
class CompletionMenu : public QWidget {
    Q_OBJECT
public:
    static constexpr int maximumWidth = 460;
    static constexpr int maximumHeight = 248;
    // The room the menu keeps below its card, before whatever follows; its
    // shadow falls in it.
    static constexpr int spaceBelow = 6;

    struct Row {
        QString symbol;
        QString title;
        QString subtitle;
        // How a subtitle too long for the row is shortened.
        Qt::TextElideMode subtitleElision = Qt::ElideRight;
        // A folder name in small text, or a "prompt" pill, or nothing.
        QString badgeText;
        bool promptPill = false;

        bool operator==(const Row &) const = default;
    };

    explicit CompletionMenu(QWidget *parent = nullptr);

    const QList<Row> &rows() const { return m_rows; }
    int selectedIndex() const { return m_selectedIndex; }
    // The subtitle of a row as drawn at the current width.
    QString shownSubtitle(int index) const;
    // The area a row takes in the scroll area's content.
    QRect rowRect(int index) const;
    QScrollArea *scrollArea() const { return m_scroll; }
    // The card as drawn: the whole menu but the room below it.
    QRect cardRect() const;

    QSize sizeHint() const override;

signals:
    void hovered(int index);
    void picked(int index);

protected:
    // Rows and selection from the controller: the subclass calls these.
    void setRows(QList<Row> rows);
    void setSelectedIndex(int index);
    // Shows the card while it has rows and `open` holds; shown again, it
    // starts at the top.
    void setOpen(bool open);
    // Rows, selection and visibility from the controller's state.
    virtual void refresh() = 0;

    // Follows a controller's changes, and writes its highlight when the
    // pointer enters another row.
    template <typename Controller>
    void follow(Controller &controller)
    {
        connect(&controller, &Controller::visibleChanged, this, [this] { refresh(); });
        connect(&controller, &Controller::isOpenChanged, this, [this] { refresh(); });
        connect(&controller, &Controller::selectedIndexChanged, this,
                [this, &controller] { setSelectedIndex(controller.selectedIndex()); });
        connect(this, &CompletionMenu::hovered, this, [&controller](int index) {
            if (controller.selectedIndex() != index)
                controller.setSelectedIndex(index);
        });
    }

    void paintEvent(QPaintEvent *event) override;

private:
    friend class CompletionMenuCanvas;
    void centreSelection();
    int contentHeight() const;

    QList<Row> m_rows;
    int m_selectedIndex = 0;
    QScrollArea *m_scroll;
    CompletionMenuCanvas *m_canvas;
};

} // namespace quelvar
