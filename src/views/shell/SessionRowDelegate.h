#pragma once

#include <QStyledItemDelegate>
#include <QUuid>

#include <functional>
#include <optional>

namespace quelvar {

class ChatSession;

// Paints the sidebar's rows: a repository's header, a session row and the
// new-session row. The list asks it for sizes; nothing here is a widget.
class SessionRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    // Layout of the rows, in device-independent pixels.
    static constexpr int rowInsetH = 8;      // the list's side margin around each row
    static constexpr int groupGap = 8;       // space above a repository header
    static constexpr int headerHeight = 24;  // a repository header below its gap
    static constexpr int rowPadLeading = 9;
    static constexpr int rowPadTrailing = 5;
    static constexpr int rowPadV = 7;
    static constexpr int iconSide = 17;
    static constexpr int rowSpacing = 9;
    static constexpr int actionSide = 22; // the "…" button of a row
    static constexpr qreal rowRadius = 9;
    static constexpr int snippetLines = 2;

    explicit SessionRowDelegate(QObject *parent = nullptr);

    // The session the detail pane shows, asked at each paint.
    std::function<std::optional<QUuid>()> selectedSession;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;

    // Where a row's content lies inside its cell.
    static QRect contentRect(const QRect &cell, int kind);
    // Where the "…" button of a row lies (repository and session rows).
    static QRect actionRect(const QRect &cell, int kind);
    // The height the snippet takes at `width`, at most two lines.
    static int snippetHeight(const QString &snippet, int width);

private:
    void paintRepository(QPainter &p, const QStyleOptionViewItem &option, const QModelIndex &index) const;
    void paintSession(QPainter &p, const QStyleOptionViewItem &option, const QModelIndex &index) const;
    void paintNewSession(QPainter &p, const QStyleOptionViewItem &option) const;
};

} // namespace quelvar
