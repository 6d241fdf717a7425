/*
 * Shows a hunk's lines in a text view that scrolls sideways, with the comment bubbles below and a
 * floating pill near the selection. The text view reports a selection, which is stored and places
 * the pill; the pill or the menu then opens a popup with the composer. Saving hands the stored
 * selection and the text to the add handler, closes the popup and clears the selection. The popup
 * deletes itself on closing, so the pointers to it and to the composer are dropped first.
 */
#include "views/changes/DiffHunkView.h"

#include "views/changes/CommentViews.h"
#include "views/changes/ReviewTextField.h"
#include "views/components/PopupPlacement.h"

#include <QApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int textPadding = 4;
constexpr int popupGap = 2;

// The popup holding the composer: it closes on Escape and on a click
// outside, and reports that it closed.
class ComposerPopup : public QFrame {
public:
    ComposerPopup(std::function<void()> onClosed, QWidget *parent)
        : QFrame(parent, Qt::Popup), m_onClosed(std::move(onClosed))
    {
        setFrameShape(QFrame::StyledPanel);
        setAttribute(Qt::WA_DeleteOnClose);
        setObjectName(QStringLiteral("changes.comment-popup"));
    }

    // Called by the owner before it closes the popup itself, so that closing does not call back
    // into it.
    void forgetClose() { m_onClosed = nullptr; }

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        if (event->key() == Qt::Key_Escape) {
            close();
            return;
        }
        QFrame::keyPressEvent(event);
    }
    void closeEvent(QCloseEvent *event) override
    {
        // Taking the callback out first means it runs once at most. The local copy also keeps it
        // alive while it runs: it leads to closeComposer(), whose forgetClose() call resets the
        // member.
        if (auto closed = std::exchange(m_onClosed, nullptr))
            closed();
        QFrame::closeEvent(event);
    }

private:
    std::function<void()> m_onClosed;
};

} // namespace

DiffHunkView::DiffHunkView(const std::vector<DiffLine> &lines, const std::vector<DiffComment> &comments,
                           DiffTextView::RevertHunkHandler onRevertHunk, AddComment onAddComment,
                           DeleteComment onDeleteComment, QWidget *parent)
    : QWidget(parent), m_onAddComment(std::move(onAddComment)), m_onDeleteComment(std::move(onDeleteComment))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_padded = new QWidget;
    auto *padded = new QVBoxLayout(m_padded);
    padded->setContentsMargins(0, textPadding, 0, textPadding);
    m_scroller = new QScrollArea;
    m_scroller->setFrameShape(QFrame::NoFrame);
    // updateScrollerHeight() makes the area as tall as its text, so there is nothing to scroll
    // vertically.
    m_scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroller->setWidgetResizable(true);
    m_scroller->viewport()->setAutoFillBackground(false);
    m_scroller->setFocusPolicy(Qt::NoFocus);
    m_text = new DiffTextView;
    m_text->setLines(lines);
    m_text->setOnRevertHunk(std::move(onRevertHunk));
    m_text->setOnSelectionChange([this](const std::optional<DiffSelection> &s) { selectionChanged(s); });
    // Without a way to add a comment, the menu offers none.
    if (m_onAddComment)
        m_text->setOnCommentRequest([this] {
            if (m_selection)
                startComposing();
        });
    m_scroller->setWidget(m_text);
    padded->addWidget(m_scroller);
    column->addWidget(m_padded);

    // A child of the padded frame and not of the scrolled text, so it does not move with the text;
    // placePill() subtracts the scroll offset instead.
    m_pill = new CommentPill(m_padded);
    m_pill->hide();
    connect(m_pill, &QAbstractButton::clicked, this, [this] { startComposing(); });
    connect(m_scroller->horizontalScrollBar(), &QScrollBar::valueChanged, this, [this] { placePill(); });
    // A change of range can make the bar appear or vanish, and the fixed height has to include it
    // when it shows.
    connect(m_scroller->horizontalScrollBar(), &QScrollBar::rangeChanged, this, [this] { updateScrollerHeight(); });

    m_bubbleColumn = new QWidget;
    m_bubbleLayout = new QVBoxLayout(m_bubbleColumn);
    m_bubbleLayout->setContentsMargins(0, 0, 0, 0);
    m_bubbleLayout->setSpacing(0);
    column->addWidget(m_bubbleColumn);
    setComments(comments);
    updateScrollerHeight();
}

// The close callback would run closeComposer() on a view that is being destroyed, so it is dropped
// before the popup is closed.
DiffHunkView::~DiffHunkView()
{
    if (auto *popup = static_cast<ComposerPopup *>(m_popup.data())) {
        popup->forgetClose();
        popup->close();
    }
}

// Other lines can change both the text's height and whether it needs the scroll bar.
void DiffHunkView::setLines(const std::vector<DiffLine> &lines)
{
    m_text->setLines(lines);
    updateScrollerHeight();
}

void DiffHunkView::setComments(const std::vector<DiffComment> &comments)
{
    // Equal comments keep their bubbles, which saves rebuilding the column.
    if (comments == m_comments && m_bubbles.size() == qsizetype(comments.size()))
        return;
    m_comments = comments;
    // Deleting a bubble also takes it out of its row. The loop below then frees the rows
    // themselves, which are layout items of the column.
    qDeleteAll(m_bubbles);
    m_bubbles.clear();
    while (QLayoutItem *item = m_bubbleLayout->takeAt(0))
        delete item;
    for (const DiffComment &comment : comments) {
        // Each bubble in a row of its own with a stretch after it: it keeps
        // its own width, and its height is worked out for that width.
        auto *line = new QHBoxLayout;
        line->setContentsMargins(0, 0, 0, 0);
        auto *bubble = new CommentBubble(comment, m_onDeleteComment);
        line->addWidget(bubble);
        line->addStretch(1);
        m_bubbleLayout->addLayout(line);
        m_bubbles << bubble;
    }
    m_bubbleColumn->setVisible(!comments.empty());
}

// Asks whether the pill itself is hidden, relative to this view, so the answer holds even while
// the view is not on screen.
CommentPill *DiffHunkView::commentPill() const
{
    return m_pill->isVisibleTo(this) ? m_pill : nullptr;
}

CommentComposer *DiffHunkView::composer() const
{
    return m_popup ? m_composer : nullptr;
}

QList<CommentBubble *> DiffHunkView::bubbles() const
{
    return m_bubbles;
}

// Puts the centre 13 above the selection, or 14 below it when the top is too near the edge. A
// selection at left 0 and top 40 gives (48, 27); one at left 100, top 10 and bottom 24 gives (142,
// 38).
QPointF DiffHunkView::pillCentre(const QRectF &rect)
{
    constexpr qreal nearTop = 28;
    const qreal x = std::max(rect.left() + 42, 48.0);
    const qreal y = rect.top() > nearTop ? rect.top() - 13 : rect.bottom() + 14;
    return QPointF(x, y);
}

void DiffHunkView::selectionChanged(const std::optional<DiffSelection> &selection)
{
    m_selection = selection;
    // The composer writes about the selection, so it goes when the selection does. m_selection is
    // already empty here, so closeComposer() does not move the focus to the text.
    if (!selection && m_composing)
        closeComposer();
    placePill();
}

void DiffHunkView::placePill()
{
    if (!m_selection || !m_onAddComment) {
        m_pill->hide();
        return;
    }
    // The text scrolls sideways under the pill: follow it, and keep the pill
    // inside the visible width.
    QPointF centre = pillCentre(m_selection->rect);
    centre.rx() -= m_scroller->horizontalScrollBar()->value();
    const QSize size = m_pill->sizeHint();
    // The upper bound is held at 0 or more because std::clamp needs its bounds in order; a view
    // narrower than the pill pins it to the left edge. With 400 of width and a pill of 86, x stays
    // within 0 to 314.
    const int x = std::clamp(int(centre.x() - size.width() / 2.0), 0, std::max(0, m_padded->width() - size.width()));
    const int y = int(centre.y() - size.height() / 2.0);
    m_pill->setGeometry(QRect(QPoint(x, y), size));
    m_pill->show();
    m_pill->raise();
}

void DiffHunkView::startComposing()
{
    // An open popup also ends the request, so there is one composer at a time.
    if (!m_selection || !m_onAddComment || m_popup)
        return;
    m_composing = true;
    // The popup is positioned from the pill's geometry, so the pill is placed first.
    placePill();
    auto *popup = new ComposerPopup([this] { closeComposer(); }, this);
    auto *layout = new QVBoxLayout(popup);
    layout->setContentsMargins(0, 0, 0, 0);
    m_composer = new CommentComposer(m_selection->text, [this](const QString &text) { saved(text); });
    layout->addWidget(m_composer);
    // composerPosition() needs the final size to centre the popup and to see whether it fits
    // below.
    popup->adjustSize();
    popup->move(composerPosition(popup->size()));
    m_popup = popup;
    popup->show();
    m_composer->field()->setFocus(Qt::PopupFocusReason);
}

QPoint DiffHunkView::composerPosition(QSize size) const
{
    // Below the pill where there is room, else above it; sideways centred on
    // the pill, inside the changes panel (or the window, outside one).
    const QRect pill(m_pill->mapToGlobal(QPoint(0, 0)), m_pill->size());
    const QWidget *panel = window();
    for (const QWidget *w = parentWidget(); w; w = w->parentWidget()) {
        if (w->objectName() == QLatin1String("changes.panel")) {
            panel = w;
            break;
        }
    }
    const QRect inside(panel->mapToGlobal(QPoint(0, 0)), panel->size());
    const QRect area = PopupPlacement::usableArea(m_pill);
    // QRect::bottom() is the last row inside the rectangle, hence the + 1. A pill from 100 to 125
    // puts the popup at 128 and leaves rows 126 and 127 free; placed above, its last row is 97.
    QRect placed(QPoint(pill.center().x() - size.width() / 2, pill.bottom() + 1 + popupGap), size);
    if (placed.bottom() > area.bottom())
        placed.moveBottom(pill.top() - 1 - popupGap);
    // The right limit is applied first and the left one last, so a popup wider than the panel
    // lines up with the panel's left edge.
    placed.moveLeft(std::max(inside.left(), std::min(placed.left(), inside.right() + 1 - size.width())));
    return placed.topLeft();
}

// Reached from the popup's own closing, from a lost selection and from a save. The members are
// cleared and the callback dropped before close(), so this does not run a second time from inside
// itself.
void DiffHunkView::closeComposer()
{
    m_composing = false;
    if (auto *popup = static_cast<ComposerPopup *>(m_popup.data())) {
        m_popup = nullptr;
        m_composer = nullptr;
        popup->forgetClose();
        popup->close();
    }
    m_composer = nullptr;
    if (m_selection)
        m_text->setFocus(Qt::PopupFocusReason);
}

void DiffHunkView::saved(const QString &text)
{
    // A copy, so the handler gets a stable selection even if its work changes m_selection.
    const std::optional<DiffSelection> selection = m_selection;
    if (selection && m_onAddComment)
        m_onAddComment(*selection, text);
    closeComposer();
    m_selection.reset();
    // A new value for each save tells this clear request from the one before. The stored selection
    // is reset as well, so placePill() hides the pill at once.
    ++m_clearToken;
    m_text->setClearToken(m_clearToken);
    placePill();
}

void DiffHunkView::resizeEvent(QResizeEvent *event)
{
    // The new width can change the need for a scroll bar and the range the pill is clamped to.
    QWidget::resizeEvent(event);
    updateScrollerHeight();
    placePill();
}

// Adds the bar's height when the text is wider than the viewport or the bar already has a range,
// so the bar does not cover the last line: 200 of text and a bar of 12 give 212. The height is set
// only when it differs, because a resize leads back here through resizeEvent() and rangeChanged.
void DiffHunkView::updateScrollerHeight()
{
    QScrollBar *bar = m_scroller->horizontalScrollBar();
    const bool scrolls = m_text->sizeHint().width() > m_scroller->viewport()->width() || bar->maximum() > 0;
    const int height = m_text->sizeHint().height() + (scrolls ? bar->sizeHint().height() : 0);
    if (m_scroller->height() != height || m_scroller->minimumHeight() != height)
        m_scroller->setFixedHeight(height);
}

} // namespace quelvar
