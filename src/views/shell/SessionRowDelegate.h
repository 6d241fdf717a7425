#pragma once

#include <QLineEdit>
#include <QPointer>
#include <QStyledItemDelegate>
#include <QUuid>

#include <functional>
#include <optional>

namespace quelvar {

class ChatSession;

// Paints the sidebar's rows: a repository's header, a session row and the
// new-session row. The list asks it for sizes; nothing here is a widget but
// the rename field, the item editor of a session row.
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
    // The selected row's soft black shadow; it falls on the rows around it,
    // as far as `shadowReach` above and below.
    static constexpr qreal shadowOpacity = 0.08;
    static constexpr int shadowRadius = 5;
    static constexpr int shadowDown = 1;
    static constexpr int shadowReach = shadowRadius + shadowDown;

    explicit SessionRowDelegate(QObject *parent = nullptr);

    static constexpr const char *actionsToolTip = "Session actions";

    // The session the detail pane shows, asked at each paint.
    std::function<std::optional<QUuid>()> selectedSession;
    // The row under the pointer, asked at each paint (-1 for none).
    std::function<int()> hoverRow;
    // How far a group that is opening or closing stands open, from 0
    // (closed) to 1 (open); none while it stands still. Its rows take that
    // share of their height and show as much, and its chevron turns with it.
    std::function<std::optional<qreal>(const QUuid &repositoryID)> groupOpenness;
    // Told when the rename field has closed, however it closed.
    std::function<void()> renameClosed;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    bool helpEvent(QHelpEvent *event, QAbstractItemView *view, const QStyleOptionViewItem &option,
                   const QModelIndex &index) override;

    // The rename field: it opens holding the title and renames the session
    // on Return or when it loses the focus; Escape leaves it unchanged.
    QWidget *createEditor(QWidget *parent, const QStyleOptionViewItem &option,
                          const QModelIndex &index) const override;
    void setEditorData(QWidget *editor, const QModelIndex &index) const override;
    void setModelData(QWidget *editor, QAbstractItemModel *model, const QModelIndex &index) const override;
    void updateEditorGeometry(QWidget *editor, const QStyleOptionViewItem &option,
                              const QModelIndex &index) const override;
    void destroyEditor(QWidget *editor, const QModelIndex &index) const override;
    // The open rename field and its session, if any.
    QLineEdit *editor() const { return m_editor; }
    QUuid editingSession() const { return m_editing; }

    // Whether the "…" button of the session row shows: under the pointer or
    // on the selected session, and not while renaming.
    bool actionVisible(const QModelIndex &index) const;
    // The spinner of working rows turns one step.
    void advanceSpinner() { m_spinnerPhase = (m_spinnerPhase + 1) % spinnerSteps; }
    static constexpr int spinnerSteps = 12;
    // Where a row's content lies inside its cell.
    static QRect contentRect(const QRect &cell, int kind);
    // Where the "…" button of a row lies (repository and session rows).
    static QRect actionRect(const QRect &cell, int kind);
    // The height the snippet takes at `width`, at most two lines.
    static int snippetHeight(const QString &snippet, int width);

private:
    // The row's height with its group standing still.
    int fullHeight(const QStyleOptionViewItem &option, const QModelIndex &index) const;
    // How far the group of a session or new-session row stands open while
    // it moves.
    std::optional<qreal> openness(const QModelIndex &index) const;
    void paintRepository(QPainter &p, const QStyleOptionViewItem &option, const QModelIndex &index) const;
    void paintSession(QPainter &p, const QStyleOptionViewItem &option, const QModelIndex &index) const;
    void paintNewSession(QPainter &p, const QStyleOptionViewItem &option) const;
    void paintStatus(QPainter &p, const QRect &box, const ChatSession &session) const;
    bool isSelected(const QModelIndex &index) const;

    int m_spinnerPhase = 0;
    mutable QPointer<QLineEdit> m_editor;
    mutable QUuid m_editing;
};

} // namespace quelvar
