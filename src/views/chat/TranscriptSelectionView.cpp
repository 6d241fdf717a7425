/*
 * Shows a session's transcript as one selectable text and keeps it in step with the session.
 * Signals from the session and from its entries both lead to scheduleRebuild, which marks the text
 * stale and lets one rebuild wait at a time. rebuild replaces the whole text, puts the selection
 * back and sets the earliest time for the next one. While the view is inactive, changes only leave
 * the stale mark, which setActive(true) picks up.
 */
#include "views/chat/TranscriptSelectionView.h"

#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "views/components/Divider.h"
#include "views/components/SelectableTranscriptText.h"
#include "views/components/SymbolIcon.h"
#include "views/components/TranscriptTextBuilder.h"
#include "views/shell/ThemedLabel.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int headerSpacing = 10;
constexpr int titleSpacing = 2;
constexpr int headerSymbolSize = 18;
constexpr int buttonIconSize = 13;

// The text in the transcript's column: at most 780 wide with its margins,
// centred, as tall as the text at that width.
class CentredColumn final : public QWidget {
public:
    CentredColumn(SelectableTranscriptText *text, QWidget *parent) : QWidget(parent), m_text(text)
    {
        text->setParent(this);
        // Sized at once to the column's width: a text shown before it was
        // ever sized would be laid out at its default, narrow width.
        text->resize(textWidth(TranscriptSelectionView::maxColumnWidth), text->height());
        // The column has no layout, so the scroll area goes by this flag when deciding whether to
        // ask for a height that fits the width.
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(true);
        setSizePolicy(policy);
    }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override
    {
        // Before it is shown the scroll area asks at its default, tiny width;
        // laying a long text out there would cost more than the real layout.
        if (!isVisible())
            width = TranscriptSelectionView::maxColumnWidth;
        return m_text->heightForWidth(textWidth(width)) + 2 * TranscriptSelectionView::textPaddingV;
    }
    QSize sizeHint() const override { return {TranscriptSelectionView::maxColumnWidth, heightForWidth(TranscriptSelectionView::maxColumnWidth)}; }
    // Lets the scroll area narrow the column with the window; the horizontal scroll bar is off, so
    // anything wider would be out of reach.
    QSize minimumSizeHint() const override { return {0, 0}; }

protected:
    void resizeEvent(QResizeEvent *) override
    {
        // With a maximum of 780, a widget 1000 wide puts the column at (1000 - 780) / 2 = 110, and
        // the text starts one padding further in.
        const int column = std::min(width(), TranscriptSelectionView::maxColumnWidth);
        const int x = (width() - column) / 2 + TranscriptSelectionView::textPaddingH;
        const int w = textWidth(width());
        m_text->setGeometry(x, TranscriptSelectionView::textPaddingV, w, m_text->heightForWidth(w));
    }
    bool event(QEvent *event) override
    {
        // The text asks for a new layout when its size needs change. The column's own width may be
        // the same then, so no resize would follow and the text is placed again by hand;
        // resizeEvent does not read its argument, so null will do.
        if (event->type() == QEvent::LayoutRequest)
            resizeEvent(nullptr);
        return QWidget::event(event);
    }

private:
    static int textWidth(int width)
    {
        // The width is capped before the padding comes off both sides. A column narrower than its
        // padding gives 1, not a negative width.
        return std::max(1, std::min(width, TranscriptSelectionView::maxColumnWidth)
                               - 2 * TranscriptSelectionView::textPaddingH);
    }

    SelectableTranscriptText *m_text;
};

} // namespace

TranscriptSelectionView::TranscriptSelectionView(ChatSession *session, bool selectAllOnAppear,
                                                 std::function<void()> onClose, QWidget *parent)
    : QWidget(parent), m_session(session), m_onClose(std::move(onClose)), m_clock(Clock::current()),
      m_throttle(new ClockTimer(this, m_clock))
{
    connect(m_throttle, &ClockTimer::timeout, this, &TranscriptSelectionView::rebuild);
    setObjectName(QStringLiteral("transcript-selection"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("transcript-selection.header"));
    header->setAutoFillBackground(true);
    header->setBackgroundRole(QPalette::Base);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(headerPaddingH, headerPaddingV, headerPaddingH, headerPaddingV);
    row->setSpacing(headerSpacing);
    row->addWidget(new SymbolIcon(QStringLiteral("text.badge.checkmark"), headerSymbolSize, ColorRole::accent, header));
    auto *titles = new QVBoxLayout;
    titles->setSpacing(titleSpacing);
    titles->addWidget(new ThemedLabel(QStringLiteral("Select transcript"), ColorRole::textPrimary,
                                      Fonts::style(TextStyle::body, QFont::DemiBold), header));
    auto *captionLabel = new ThemedLabel(caption(), ColorRole::textSecondary, Fonts::style(TextStyle::caption), header);
    captionLabel->setObjectName(QStringLiteral("transcript-selection.caption"));
    titles->addWidget(captionLabel);
    row->addLayout(titles);
    row->addStretch(1);
    m_copyAll = new QPushButton(QStringLiteral("Copy all"), header);
    m_copyAll->setObjectName(QStringLiteral("transcript-selection.copy-all"));
    m_copyAll->setAutoDefault(false);
    m_copyAll->setIcon(Symbols::tintedIcon(QStringLiteral("doc.on.doc"), buttonIconSize, ColorRole::textSecondary));
    row->addWidget(m_copyAll);
    m_done = new QPushButton(QStringLiteral("Done"), header);
    m_done->setObjectName(QStringLiteral("transcript-selection.done"));
    m_done->setAutoDefault(false);
    row->addWidget(m_done);
    layout->addWidget(header);
    layout->addWidget(new Divider(this));

    // Text and column both start without a parent: the column adopts the text, and setWidget makes
    // the scroll area the column's owner.
    m_text = new SelectableTranscriptText(TranscriptTextBuilder::build(*m_session), selectAllOnAppear);
    m_text->setObjectName(QStringLiteral("transcript-selection.text"));
    m_text->setAccessibleName(QStringLiteral("Transcript"));
    m_column = new CentredColumn(m_text, nullptr);
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName(QStringLiteral("transcript-selection.scroll"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidget(m_column);
    m_scroll->viewport()->setAutoFillBackground(false);
    // Has to follow setWidget, which turns the widget's background filling on.
    m_column->setAutoFillBackground(false);
    layout->addWidget(m_scroll, 1);

    connect(m_copyAll, &QPushButton::clicked, this, [this] {
        QClipboard *clipboard = QApplication::clipboard();
        clipboard->clear();
        // Copies the session's current transcript, not the text on display, which may be waiting
        // for a rebuild.
        clipboard->setText(m_session->selectableTranscript());
    });
    // onClose must hold a callable: it is called unchecked here and on Escape, and an empty
    // std::function throws.
    connect(m_done, &QPushButton::clicked, this, [this] { m_onClose(); });

    for (auto signal : {&ChatSession::entriesChanged, &ChatSession::titleChanged, &ChatSession::repoChanged,
                        &ChatSession::modelIDChanged})
        connect(m_session, signal, this, &TranscriptSelectionView::scheduleRebuild);
    // Runs while the view is inactive too, so entries added meanwhile are already watched when it
    // becomes active.
    connect(m_session, &ChatSession::entriesChanged, this, &TranscriptSelectionView::watchEntries);
    watchEntries();
    setFocusProxy(m_text);
}

QString TranscriptSelectionView::caption()
{
    return QStringLiteral("Drag across the conversation or press %1 to select everything.")
        .arg(QKeySequence(QKeySequence::SelectAll).toString(QKeySequence::NativeText));
}

void TranscriptSelectionView::setActive(bool active)
{
    m_active = active;
    if (active && m_stale)
        scheduleRebuild();
}

void TranscriptSelectionView::watchEntries()
{
    // Each entry's own changes (streamed text, a command's output) count too.
    const QList<TimelineEntry> &entries = m_session->entries();
    // Decides whether the list has merely grown by comparing only the first and last watched
    // entries, so the cost does not rise with the transcript. With 5 watched the step is 4 and
    // entries 0 and 4 are compared; with 1 watched, only entry 0.
    bool sameStart = m_watched.size() <= entries.size();
    for (qsizetype i = 0; sameStart && i < m_watched.size(); i += std::max<qsizetype>(1, m_watched.size() - 1))
        sameStart = entries[i].object() == m_watched[i];
    if (!sameStart) {
        for (const QMetaObject::Connection &c : std::as_const(m_entryConnections))
            disconnect(c);
        // Both lists are emptied together, and the loop below then connects every entry from 0.
        m_entryConnections.clear();
        m_watched.clear();
    }
    // With 3 watched and 5 entries, only entries 3 and 4 are connected, so none gets a second
    // connection.
    for (qsizetype i = m_watched.size(); i < entries.size(); ++i) {
        TimelineEntryObject *object = entries[i].object();
        m_watched.append(object);
        m_entryConnections.append(
            connect(object, &TimelineEntryObject::changed, this, &TranscriptSelectionView::scheduleRebuild));
    }
}

void TranscriptSelectionView::scheduleRebuild()
{
    // Set before the early return, so a change that comes while the view is inactive or a rebuild
    // is waiting is not lost.
    m_stale = true;
    if (!m_active || m_rebuildPending)
        return;
    m_rebuildPending = true;
    const Clock::Duration wait = m_nextRebuild - m_clock->monotonic();
    // If the next rebuild is due at 500 ms and it is now 420, the timer waits 80. Once the time
    // has passed, the rebuild still goes through the event loop, so a burst of signals ends in one
    // rebuild.
    if (wait > Clock::Duration::zero())
        m_throttle->start(wait);
    else
        QTimer::singleShot(0, this, &TranscriptSelectionView::rebuild);
}

void TranscriptSelectionView::rebuildNow()
{
    // Skips the wait but not the check for an active view. A rebuild already scheduled may still
    // fire later; it returns early if nothing has changed since.
    if (m_stale)
        rebuild();
}

void TranscriptSelectionView::rebuild()
{
    // Cleared even when returning early; otherwise a rebuild that fires while the view is inactive
    // would block all later scheduling.
    m_rebuildPending = false;
    if (!m_active || !m_stale)
        return;
    m_stale = false;
    ++m_rebuilds;
    const Clock::Duration started = m_clock->monotonic();
    const QTextCursor before = m_text->textCursor();
    // Kept as plain offsets because the text they belong to is about to be replaced.
    const int anchor = before.anchor();
    const int position = before.position();
    m_text->setText(TranscriptTextBuilder::build(*m_session));
    // characterCount includes the closing paragraph separator, so 10 characters count as 11 and
    // the last valid position is 10. A selection from 4 to 20 would then shrink to 4 to 10.
    const int end = std::max(0, m_text->document()->characterCount() - 1);
    QTextCursor after(m_text->document());
    after.setPosition(std::min(anchor, end));
    // Only the position moves here while the anchor stays, so a selection dragged backwards keeps
    // its direction.
    after.setPosition(std::min(position, end), QTextCursor::KeepAnchor);
    m_text->setTextCursor(after);
    // Laid out here, so the time below counts the whole cost of the rebuild.
    m_column->heightForWidth(m_column->width());
    m_column->updateGeometry();
    // A long text rebuilt on every flush would keep the GUI thread busy:
    // the next rebuild waits at least twice as long as this one took.
    const Clock::Duration took = m_clock->monotonic() - started;
    // Counted from the end of this rebuild: one that took 300 ms puts the next at least 600 ms
    // away, while a quick one waits the session's flush interval.
    m_nextRebuild = m_clock->monotonic() + std::max(ChatSession::streamFlushInterval, 2 * took);
}

void TranscriptSelectionView::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        m_onClose();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace quelvar
