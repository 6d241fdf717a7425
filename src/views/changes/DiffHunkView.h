#pragma once

#include "views/changes/DiffTextView.h"

#include <QPointer>
#include <QWidget>

class QScrollArea;
class QVBoxLayout;

namespace quelvar {

class CommentBubble;
class CommentComposer;
class CommentPill;

// A file's whole diff (hunk headers included) as one selectable text that
// scrolls sideways, the "Comment" pill next to a selection with its composer
// popup, and a bubble for each queued comment of the file. It owns no data:
// a saved comment goes out through `onAddComment`, and the bubbles show the
// comments handed in.
class DiffHunkView : public QWidget {
    Q_OBJECT
public:
    using AddComment = std::function<void(const DiffSelection &, const QString &)>;
    using DeleteComment = std::function<void(const DiffComment &)>;

    DiffHunkView(const std::vector<DiffLine> &lines, const std::vector<DiffComment> &comments,
                 DiffTextView::RevertHunkHandler onRevertHunk, AddComment onAddComment, DeleteComment onDeleteComment,
                 QWidget *parent = nullptr);
    ~DiffHunkView() override;

    void setLines(const std::vector<DiffLine> &lines);
    void setComments(const std::vector<DiffComment> &comments);

    DiffTextView *textView() const { return m_text; }
    QScrollArea *scroller() const { return m_scroller; }
    // The pill, while shown (a selection and `onAddComment`).
    CommentPill *commentPill() const;
    // The composer, while its popup is open.
    CommentComposer *composer() const;
    QList<CommentBubble *> bubbles() const;

    const std::optional<DiffSelection> &selection() const { return m_selection; }
    bool composing() const { return m_composing; }
    int clearToken() const { return m_clearToken; }

    // Where the pill's centre goes for a selection bounded by `rect`: above
    // it, or below it when its top is at most 28.
    static QPointF pillCentre(const QRectF &rect);

    // Opens the composer for the current selection.
    void startComposing();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void selectionChanged(const std::optional<DiffSelection> &selection);
    void placePill();
    // Where the composer popup of `size` opens, in global coordinates.
    QPoint composerPosition(QSize size) const;
    void updateScrollerHeight();
    void closeComposer();
    void saved(const QString &text);

    DiffTextView *m_text = nullptr;
    QScrollArea *m_scroller = nullptr;
    QWidget *m_padded = nullptr;
    CommentPill *m_pill = nullptr;
    QWidget *m_bubbleColumn = nullptr;
    QVBoxLayout *m_bubbleLayout = nullptr;
    QList<CommentBubble *> m_bubbles;
    QPointer<QWidget> m_popup;
    CommentComposer *m_composer = nullptr;
    std::vector<DiffComment> m_comments;
    AddComment m_onAddComment;
    DeleteComment m_onDeleteComment;
    std::optional<DiffSelection> m_selection;
    bool m_composing = false;
    int m_clearToken = 0;
};

} // namespace quelvar
