/*
 * Stacks a drag handle, a header row and a body that holds either a live terminal or a notice. The
 * constructor, restart and workspaceChanged all go through start, which asks the notice source
 * first and then shows the notice, makes a view or leaves a running shell alone. Whether m_view is
 * null tells painting, recolouring and focus handling which body stands. The chosen height and the
 * room are stored apart, and shownHeight combines them each time the panel is resized.
 */
#include "views/terminal/TerminalPanel.h"

#include "theme/Fonts.h"
#include "theme/Metrics.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/terminal/TerminalView.h"
#include "views/components/RichText.h"
#include "views/components/SymbolIcon.h"
#include "views/components/WorkspaceNoticeView.h"

#include <QDir>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace quelvar {

namespace {

constexpr int handleHeight = 6;
constexpr QSizeF grabberSize{34, 4};
constexpr qreal grabberOpacity = 0.4;
// A drag on the handle starts once the pointer has moved this far.
constexpr qreal dragThreshold = 10;
constexpr int headerSpacing = 8;
constexpr int headerPaddingH = 12;
constexpr int headerPaddingV = 7;
constexpr qreal titlePixels = 12;
constexpr qreal folderPixels = 11;

// The strip along the panel's top edge that resizes it. Each move sets the
// height to the current (shown) height minus the pointer's vertical travel
// (in the handle's own coordinates) since the drag began; the handle moves
// with the panel's top edge, so the edge stays under the pointer.
class ResizeHandle : public QWidget {
public:
    // The panel is also the parent, so it owns the handle and m_panel stays valid as long as the
    // handle lives.
    explicit ResizeHandle(TerminalPanel *panel) : QWidget(panel), m_panel(panel)
    {
        setFixedHeight(handleHeight);
        setCursor(Qt::SizeVerCursor);
        setObjectName(QStringLiteral("terminal.resize-handle"));
        setAccessibleName(QObject::tr("Resize terminal"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(Theme::color(ColorRole::textTertiary, grabberOpacity));
        // Centred in the strip: with a height of 6 the grabber's top is at (6 - 4) / 2 = 1. The
        // corner radius of 2 is half its height, which rounds the ends fully.
        const QRectF grabber(QPointF((width() - grabberSize.width()) / 2, (height() - grabberSize.height()) / 2),
                             grabberSize);
        p.drawRoundedRect(grabber, grabberSize.height() / 2, grabberSize.height() / 2);
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() != Qt::LeftButton)
            return;
        m_pressed = true;
        m_dragging = false;
        m_start = event->position();
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (!m_pressed)
            return;
        const QPointF travel = event->position() - m_start;
        // The threshold counts until it is first crossed. After that small moves resize too, even
        // back near the starting point. The distance uses both axes, so sideways travel can also
        // start the drag.
        if (!m_dragging && std::hypot(travel.x(), travel.y()) < dragThreshold)
            return;
        m_dragging = true;
        const qreal dy = travel.y();
        // Upward travel is negative, so subtracting it makes the panel taller: 300 shown and a
        // travel of -12 ask for 312. Starting from shownHeight keeps a panel that is cut to its
        // room from jumping to its chosen height.
        m_panel->setPanelHeight(static_cast<int>(std::round(m_panel->shownHeight() - dy)));
    }
    void mouseReleaseEvent(QMouseEvent *) override
    {
        m_pressed = false;
        m_dragging = false;
    }

private:
    TerminalPanel *m_panel;
    bool m_pressed = false;
    bool m_dragging = false;
    QPointF m_start;
};

// The button shows an icon without text, so the tooltip also serves as its accessible name. The
// parent owns the button.
QToolButton *headerButton(const QString &symbol, const QString &help, const QString &name, QWidget *parent)
{
    auto *button = new QToolButton(parent);
    button->setAutoRaise(true);
    button->setToolTip(help);
    button->setAccessibleName(help);
    button->setObjectName(name);
    button->setFocusPolicy(Qt::StrongFocus);
    const int iconSize = static_cast<int>(Fonts::size(TextStyle::caption));
    button->setIcon(Symbols::tintedIcon(symbol, iconSize, ColorRole::textSecondary));
    button->setIconSize(QSize(iconSize, iconSize));
    return button;
}

} // namespace

// start comes last because it touches the layout, the labels, the close button and the notice
// view. It calls the notice source during construction, so whatever that source captures must be
// ready by then. The first viewChanged is emitted before a host can connect; the host reads view()
// instead.
TerminalPanel::TerminalPanel(const QString &workingFolder, std::function<void()> onClose, QWidget *parent,
                             NoticeSource notice)
    : QWidget(parent), m_folder(workingFolder), m_onClose(std::move(onClose)), m_noticeSource(std::move(notice))
{
    setObjectName(QStringLiteral("terminal.panel"));
    setAccessibleName(tr("Terminal"));
    // The room has no limit until setRoom is called, so the chosen and the shown height are still
    // equal here.
    setFixedHeight(m_height);

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_handle = new ResizeHandle(this);
    column->addWidget(m_handle);

    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("terminal.header"));
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(headerPaddingH, headerPaddingV, headerPaddingH, headerPaddingV);
    row->setSpacing(headerSpacing);
    m_title = new QLabel(tr("Terminal"), header);
    m_title->setFont(Fonts::system(titlePixels, QFont::DemiBold));
    m_folderLabel = new QLabel(header);
    // Plain text, so that a folder name that looks like markup is shown as it is written.
    m_folderLabel->setTextFormat(Qt::PlainText);
    m_folderLabel->setFont(Fonts::monospaced(folderPixels));
    m_folderLabel->setObjectName(QStringLiteral("terminal.folder"));
    m_restart = headerButton(QStringLiteral("arrow.clockwise"), tr("Restart shell"), QStringLiteral("terminal.restart"),
                             header);
    m_close = headerButton(QStringLiteral("xmark"), tr("Close terminal"), QStringLiteral("terminal.close"), header);
    const int iconSize = static_cast<int>(Fonts::size(TextStyle::caption));
    row->addWidget(new SymbolIcon(QStringLiteral("terminal"), iconSize, ColorRole::textSecondary, header));
    row->addWidget(m_title);
    row->addWidget(m_folderLabel);
    row->addStretch(1);
    row->addWidget(m_restart);
    row->addWidget(m_close);
    column->addWidget(header);
    // The hairline under the header is painted by the panel.
    column->addSpacing(static_cast<int>(Metrics::hairline));

    connect(m_restart, &QToolButton::clicked, this, &TerminalPanel::restart);
    connect(m_close, &QToolButton::clicked, this, [this] {
        if (m_onClose)
            m_onClose();
    });

    // Made once and reused. It has the same stretch as the terminal view, so either body fills the
    // space under the header.
    m_noticeView = new WorkspaceNoticeView(this);
    m_noticeView->setObjectName(QStringLiteral("terminal.workspace-notice"));
    m_noticeView->hide();
    column->addWidget(m_noticeView, 1);

    // m_view is still null, so this colours the labels; the view sets its own colours when it is
    // constructed.
    applyScheme();
    start(true);
}

void TerminalPanel::setWorkingFolder(const QString &folder)
{
    m_folder = folder;
}

void TerminalPanel::setPanelHeight(int height)
{
    // No taller than the room, when the room holds the least height a user
    // may choose.
    const int most = std::max(minHeight, std::min(maxHeight, m_room));
    // A room of 400 allows heights from 150 to 400. A room of 120 gives most = 150, so the upper
    // bound never falls below the lower one, as std::clamp requires.
    height = std::clamp(height, minHeight, most);
    if (height == m_height)
        return;
    m_height = height;
    setFixedHeight(shownHeight());
    // Lay the host out now, so the handle has moved before the next move of
    // the pointer is measured against it.
    if (parentWidget() && parentWidget()->layout())
        parentWidget()->layout()->activate();
}

// m_height is left alone, so a window that shrinks and grows again brings the chosen height back.
// A negative room counts as 0.
void TerminalPanel::setRoom(int room)
{
    room = std::max(room, 0);
    if (room == m_room)
        return;
    m_room = room;
    setFixedHeight(shownHeight());
}

int TerminalPanel::shownHeight() const
{
    // With 300 chosen, a room of 200 shows 200 and a room of 50 shows 96. The chosen height is at
    // least 150, so the result cannot fall under leastHeight.
    return std::min(m_height, std::max(m_room, leastHeight));
}

void TerminalPanel::restart()
{
    start(true);
}

void TerminalPanel::workspaceChanged()
{
    start(false);
}

// Testing m_view as well lets start(false) bring up a shell after a notice, while a shell that is
// already running is kept.
void TerminalPanel::start(bool replaceShell)
{
    // Every start asks again: a worktree can have gone since the last one.
    if (const std::optional<WorkspaceNotice> notice = m_noticeSource ? m_noticeSource() : std::nullopt)
        showNotice(*notice);
    else if (replaceShell || !m_view)
        makeView();
}

void TerminalPanel::showNotice(const WorkspaceNotice &notice)
{
    // Read before discardView, which deletes the view and its focus with it.
    const bool hadFocus = m_view && m_view->hasFocus();
    discardView();
    m_noticeView->setNotice(notice);
    m_noticeView->show();
    // No shell runs anywhere: the header names no folder.
    m_shellFolder.clear();
    m_folderLabel->clear();
    m_folderLabel->setToolTip(QString());
    // Parks the keyboard focus on the close button, from where makeView hands it to the next
    // shell.
    if (hadFocus)
        m_close->setFocus();
    // Null tells listeners to let go of the view that was just deleted.
    emit viewChanged(nullptr);
}

// m_view is a QPointer, so the delete sets it to null by itself; start and paintEvent rely on that
// to see that no terminal stands.
void TerminalPanel::discardView()
{
    if (!m_view)
        return;
    layout()->removeWidget(m_view);
    delete m_view; // hangs up the old shell
}

void TerminalPanel::makeView()
{
    // The cast holds because the constructor installs a QVBoxLayout. The local name hides
    // layout(), hence the explicit this.
    auto *layout = static_cast<QVBoxLayout *>(this->layout());
    // Two cases give the new view the focus: the old view had it, or it was parked on the close
    // button beside a notice. Both must be read before the view is deleted and the notice hidden.
    const bool hadFocus = (m_view && m_view->hasFocus()) || (m_noticeView->isVisible() && m_close->hasFocus());
    discardView();
    m_noticeView->hide();
    m_view = new TerminalView(m_folder, this);
    // Kept apart from m_folder, which setWorkingFolder can change while this shell runs.
    m_shellFolder = m_folder;
    // Cleaning the path first resolves its dot steps, so "/work/app/../lib/" is shown as "lib".
    m_folderLabel->setText(QDir(QDir::cleanPath(m_folder)).dirName());
    m_folderLabel->setToolTip(RichText::toolTipText(QDir::toNativeSeparators(QDir::cleanPath(m_folder))));
    m_view->setObjectName(QStringLiteral("terminal.view"));
    layout->addWidget(m_view, 1);
    // The deleted view took its place in the tab chain with it, so the order is set for each new
    // view.
    setTabOrder(m_close, m_view);
    if (hadFocus)
        m_view->setFocus();
    // Emitted last, so a listener finds the view in the layout with the header and shellFolder
    // already up to date.
    emit viewChanged(m_view);
}

void TerminalPanel::applyScheme()
{
    const auto color = [](QLabel *label, ColorRole role) {
        QPalette p = label->palette();
        p.setColor(QPalette::WindowText, Theme::color(role));
        // This raises a palette change on the label, not on the panel, so changeEvent is not
        // entered again.
        label->setPalette(p);
    };
    color(m_title, ColorRole::textPrimary);
    color(m_folderLabel, ColorRole::textTertiary);
    // Null during construction and while a notice stands.
    if (m_view)
        m_view->applyColors(Theme::scheme());
}

void TerminalPanel::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        applyScheme();
}

void TerminalPanel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), Theme::color(ColorRole::surface));
    const QColor border = Theme::color(ColorRole::border);
    // Over the top edge, and under the header.
    p.fillRect(QRectF(0, 0, width(), Metrics::hairline), border);
    // Measured from the body's top edge, so the line falls into the gap that the constructor left
    // under the header.
    const QWidget *body = m_view ? static_cast<QWidget *>(m_view.data()) : m_noticeView;
    p.fillRect(QRectF(0, body->geometry().top() - Metrics::hairline, width(), Metrics::hairline), border);
}

} // namespace quelvar
