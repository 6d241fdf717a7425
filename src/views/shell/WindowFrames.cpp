/*
 * Draws window frames inside the windows themselves and leaves moving and resizing to the
 * platform. An application-wide event filter catches Show events, and attach() gives a framable
 * window one WindowFrame. That object makes a title strip and four edges as children of the window
 * and widens the content margins to make room for them. It then filters the window's events: a
 * resize or state change lays the pieces out again, activation or a new title repaints the strip,
 * and a move into another widget takes the frame apart.
 */
#include "views/shell/WindowFrames.h"

#include "protocol/TextLimits.h"
#include "theme/Fonts.h"
#include "theme/Theme.h"

#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

namespace quelvar {

namespace {

// What a frame takes of the pointer and asks of the compositor, at debug
// level: a press that never shows here never reached the application.
Q_LOGGING_CATEGORY(lcFrame, "quelvar.views.frame")

// How a window is named in the frame's log: by its class, never by its
// title, which can carry a session's name.
const char *logName(const QWidget *window)
{
    return window->metaObject()->className();
}

constexpr int buttonWidth = 30;
constexpr int buttonHeight = 24;
constexpr int glyphSize = 9;
constexpr int stripPadding = 6;
// How far along an edge from a corner a press resizes both ways.
constexpr int cornerReach = 16;

// Decides who gets a frame: a top-level widget that is really shown on screen, has not opted out
// through the property and did not ask to go without a frame. The type must match exactly, so
// popups, tool windows and tool tips are left out.
bool isFramable(const QWidget *w)
{
    if (!w || !w->isWindow() || w->testAttribute(Qt::WA_DontShowOnScreen))
        return false;
    if (w->property(WindowFrames::unframedProperty).toBool())
        return false;
    const Qt::WindowFlags flags = w->windowFlags();
    if (flags & (Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint))
        return false;
    // Qt makes a window-modal message box a Qt::Sheet: here, a dialog.
    const Qt::WindowType type = w->windowType();
    return type == Qt::Window || type == Qt::Dialog || type == Qt::Sheet;
}

// Both directions must be fixed. A window with minimum 300 by 200 and maximum 300 by 800 still
// counts as resizable.
bool hasFixedSize(const QWidget *w)
{
    return w->minimumSize() == w->maximumSize();
}

void toggleMaximised(QWidget *window)
{
    if (window->isMaximized())
        window->showNormal();
    else
        window->showMaximized();
}

// The values index the names in FrameButton's constructor, so both must keep the same order.
enum class Control { minimise, maximise, close };

// One of the strip's buttons, drawn as a glyph over a round hover.
class FrameButton : public QAbstractButton {
public:
    FrameButton(Control control, QWidget *parent) : QAbstractButton(parent), m_control(control)
    {
        setFixedSize(buttonWidth, buttonHeight);
        // A click on the frame leaves the keyboard focus with the window's content.
        setFocusPolicy(Qt::NoFocus);
        setCursor(Qt::ArrowCursor);
        // Repainted as the pointer comes and goes.
        setAttribute(Qt::WA_Hover);
        static const char *const names[] = {"Minimize", "Maximize", "Close"};
        setAccessibleName(QString::fromLatin1(names[int(control)]));
        setToolTip(accessibleName());
        // Gives names such as "window-frame.close", by which a button can be found.
        setObjectName(QStringLiteral("window-frame.") + accessibleName().toLower());
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The button is 30 by 24, so this leaves 22 by 22, and the corner radius of 11 below makes
        // it a circle.
        const QRectF disc = QRectF(rect()).adjusted(4, 1, -4, -1);
        const bool danger = m_control == Control::close;
        if (isDown() || underMouse()) {
            p.setPen(Qt::NoPen);
            // Only a pressed close button turns to the danger colour; while merely hovered it
            // looks like the others.
            p.setBrush(danger && isDown() ? Theme::color(ColorRole::danger, 0.85)
                                          : Theme::color(ColorRole::textPrimary, isDown() ? 0.16 : 0.09));
            p.drawRoundedRect(disc, disc.height() / 2, disc.height() / 2);
        }
        const bool active = window()->isActiveWindow();
        QColor ink = Theme::color(active ? ColorRole::textPrimary : ColorRole::textTertiary);
        if (danger && isDown())
            ink = Qt::white;
        QPen pen(ink, 1.3);
        pen.setCapStyle(Qt::RoundCap);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        const QPointF c = QRectF(rect()).center();
        const qreal h = glyphSize / 2.0;
        switch (m_control) {
        case Control::minimise:
            p.drawLine(QPointF(c.x() - h, c.y() + h - 1), QPointF(c.x() + h, c.y() + h - 1));
            break;
        case Control::maximise:
            if (window()->isMaximized()) {
                // The restore glyph: a 7 by 7 square set 2 lower, and behind it the top and right
                // sides of a second one, shifted 2 to the right and 2 up.
                p.drawRect(QRectF(c.x() - h, c.y() - h + 2, glyphSize - 2, glyphSize - 2));
                p.drawPolyline(QList<QPointF>{{c.x() - h + 2, c.y() - h}, {c.x() + h, c.y() - h}, {c.x() + h, c.y() + h - 2}});
            } else {
                p.drawRect(QRectF(c.x() - h, c.y() - h, glyphSize, glyphSize));
            }
            break;
        case Control::close:
            p.drawLine(QPointF(c.x() - h, c.y() - h), QPointF(c.x() + h, c.y() + h));
            p.drawLine(QPointF(c.x() + h, c.y() - h), QPointF(c.x() - h, c.y() + h));
            break;
        }
    }

private:
    Control m_control;
};

// The title strip: the window's title in the middle, its buttons at the
// right. A drag moves the window, a double click maximises it.
class TitleStrip : public QWidget {
public:
    TitleStrip(QWidget *window, bool resizable) : QWidget(window), m_window(window), m_resizable(resizable)
    {
        setObjectName(QStringLiteral("window-frame.title"));
        // Mouse events on the strip stop here instead of passing on to the window's own handlers.
        setAttribute(Qt::WA_NoMousePropagation);
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(stripPadding, 0, stripPadding, 0);
        row->setSpacing(0);
        row->addStretch(1);
        // Dialogs and sheets get no minimise button.
        if (window->windowType() == Qt::Window) {
            auto *minimise = new FrameButton(Control::minimise, this);
            connect(minimise, &QAbstractButton::clicked, window, &QWidget::showMinimized);
            row->addWidget(minimise);
        }
        if (resizable) {
            auto *maximise = new FrameButton(Control::maximise, this);
            connect(maximise, &QAbstractButton::clicked, window, [window] { toggleMaximised(window); });
            row->addWidget(maximise);
        }
        auto *close = new FrameButton(Control::close, this);
        // Goes through QWidget::close(), so the window's closeEvent() can still refuse.
        connect(close, &QAbstractButton::clicked, window, &QWidget::close);
        row->addWidget(close);
        // The buttons plus the padding on both sides: with three buttons 3 × 30 + 2 × 6 = 102.
        // paintEvent() keeps this much free on the left too, which keeps the title centred.
        m_buttonsWidth = row->sizeHint().width();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), m_window->palette().color(QPalette::Window));
        p.fillRect(QRect(0, height() - 1, width(), 1), Theme::color(ColorRole::border));
        if (!m_window->isMaximized())
            p.fillRect(QRect(0, 0, width(), 1), Theme::color(ColorRole::border));
        // The title is centred on the window, clear of the buttons on both
        // sides.
        const QRect room = rect().adjusted(m_buttonsWidth, 0, -m_buttonsWidth, -1);
        p.setFont(Fonts::style(TextStyle::body, QFont::DemiBold));
        p.setPen(Theme::color(m_window->isActiveWindow() ? ColorRole::textPrimary : ColorRole::textSecondary));
        const QString title = p.fontMetrics().elidedText(text::displayText(m_window->windowTitle()), Qt::ElideRight, room.width());
        p.drawText(room, Qt::AlignCenter, title);
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton)
            m_pressedAt = event->position().toPoint();
        qCDebug(lcFrame).nospace() << logName(m_window) << ": the title strip took a press at "
                                   << event->position().toPoint().x() << "," << event->position().toPoint().y();
        event->accept();
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        // The move starts once the pointer has travelled, so a double click
        // still reaches the strip.
        if (!(event->buttons() & Qt::LeftButton) || m_pressedAt.x() < 0)
            return;
        if ((event->position().toPoint() - m_pressedAt).manhattanLength() < QApplication::startDragDistance())
            return;
        // Cleared before the platform is asked, so one press starts at most one move. The platform
        // may take the pointer over, and then no release would arrive to clear it.
        m_pressedAt = {-1, -1};
        if (QWindow *handle = m_window->windowHandle()) {
            const bool asked = handle->startSystemMove();
            qCDebug(lcFrame).nospace() << logName(m_window) << ": a move " << (asked ? "asked of" : "refused by")
                                       << " the platform";
        }
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        m_pressedAt = {-1, -1};
        event->accept();
    }
    // Qt sends this in place of the second press, so m_pressedAt stays cleared and moving the
    // pointer during the double click starts no drag.
    void mouseDoubleClickEvent(QMouseEvent *event) override
    {
        if (event->button() == Qt::LeftButton && m_resizable)
            toggleMaximised(m_window);
        event->accept();
    }

private:
    QWidget *m_window;
    bool m_resizable;
    int m_buttonsWidth = 0;
    // Where the left button went down, in the strip's coordinates; a negative x means that no drag
    // can start.
    QPoint m_pressedAt{-1, -1};
};

// One side of a resizable window: its border line, and a press that
// resizes the window through the compositor (both ways near a corner). The
// top one lies over the title strip's upper pixels.
class FrameEdge : public QWidget {
public:
    FrameEdge(Qt::Edge side, bool resizes, QWidget *window) : QWidget(window), m_side(side), m_resizes(resizes)
    {
        setObjectName(QStringLiteral("window-frame.edge"));
        // With tracking, the cursor changes while the pointer passes over with no button held,
        // which shows what a press would do.
        setMouseTracking(resizes);
        setAttribute(Qt::WA_NoMousePropagation);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), window()->palette().color(QPalette::Window));
        const QColor line = Theme::color(ColorRole::border);
        switch (m_side) {
        case Qt::LeftEdge:
            p.fillRect(QRect(0, 0, 1, height()), line);
            break;
        case Qt::RightEdge:
            p.fillRect(QRect(width() - 1, 0, 1, height()), line);
            break;
        case Qt::TopEdge:
            p.fillRect(QRect(0, 0, width(), 1), line);
            break;
        default:
            p.fillRect(QRect(0, height() - 1, width(), 1), line);
            break;
        }
    }
    void mouseMoveEvent(QMouseEvent *event) override
    {
        if (!m_resizes)
            return;
        const Qt::Edges edges = edgesAt(event->position().toPoint());
        if (edges == (Qt::LeftEdge | Qt::BottomEdge) || edges == (Qt::RightEdge | Qt::TopEdge))
            setCursor(Qt::SizeBDiagCursor);
        else if (edges == (Qt::RightEdge | Qt::BottomEdge) || edges == (Qt::LeftEdge | Qt::TopEdge))
            setCursor(Qt::SizeFDiagCursor);
        else if (edges & (Qt::LeftEdge | Qt::RightEdge))
            setCursor(Qt::SizeHorCursor);
        else
            setCursor(Qt::SizeVerCursor);
    }
    void mousePressEvent(QMouseEvent *event) override
    {
        event->accept();
        if (event->button() != Qt::LeftButton || !m_resizes)
            return;
        if (QWindow *handle = window()->windowHandle()) {
            const Qt::Edges edges = edgesAt(event->position().toPoint());
            // The platform runs the resize from here on. The new sizes come back as Resize events
            // on the window, which WindowFrame answers with place().
            const bool asked = handle->startSystemResize(edges);
            qCDebug(lcFrame).nospace() << logName(window()) << ": a resize from edges " << int(edges) << " "
                                       << (asked ? "asked of" : "refused by") << " the platform";
        }
    }

private:
    // Adds the neighbouring edge when `at`, in this edge's own coordinates, is near an end. On a
    // top edge 800 wide, x = 10 gives top and left, x = 783 the top alone, and x = 784 top and
    // right. On the left and right edges the bottom is tested first, so it wins where both reaches
    // overlap.
    Qt::Edges edgesAt(QPoint at) const
    {
        Qt::Edges edges = m_side;
        if (m_side == Qt::TopEdge || m_side == Qt::BottomEdge) {
            if (at.x() < cornerReach)
                edges |= Qt::LeftEdge;
            else if (at.x() >= width() - cornerReach)
                edges |= Qt::RightEdge;
        } else if (at.y() >= height() - cornerReach) {
            edges |= Qt::BottomEdge;
        } else if (at.y() < cornerReach) {
            edges |= Qt::TopEdge;
        }
        return edges;
    }

    Qt::Edge m_side;
    bool m_resizes;
};

// Frames each window when it is first shown, before its platform window
// is mapped.
class FrameWatcher : public QObject {
public:
    using QObject::QObject;

protected:
    // Sees the events of the whole application, so the cheap type test comes first. A window shown
    // again comes through here again, and attach() leaves it alone if it has its frame. Returning
    // false lets the event go on to its receiver.
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && watched->isWidgetType())
            WindowFrames::attach(static_cast<QWidget *>(watched));
        return false;
    }
};

} // namespace

namespace WindowFrames {

// Needs the QApplication to exist, which also owns the watcher. Deleting the returned object ends
// the framing of further windows; frames already made stay.
QObject *install()
{
    auto *watcher = new FrameWatcher(qApp);
    qApp->installEventFilter(watcher);
    return watcher;
}

void attach(QWidget *window)
{
    // The frame is a direct child of its window, so finding one there means the work is done.
    // Looking at direct children only keeps a framed dialog further down in the tree from being
    // taken for this window's own frame.
    if (!isFramable(window) || window->findChild<WindowFrame *>(QString(), Qt::FindDirectChildrenOnly))
        return;
    // The window owns the frame from here on, so nothing needs to keep the pointer.
    new WindowFrame(window);
}

// Null for a null window and for one that has no frame.
QWidget *titleStrip(const QWidget *window)
{
    auto *frame = window ? window->findChild<WindowFrame *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    return frame ? frame->strip() : nullptr;
}

} // namespace WindowFrames

WindowFrame::WindowFrame(QWidget *window) : QObject(window), m_window(window), m_ownMargins(window->contentsMargins())
{
    // A message box sizes itself to its text when it is shown.
    m_resizable = !hasFixedSize(window) && !qobject_cast<QMessageBox *>(window);
    m_strip = new TitleStrip(window, m_resizable);
    // place() addresses the edges by this order: 0 left, 1 right, 2 bottom, 3 top.
    for (Qt::Edge side : {Qt::LeftEdge, Qt::RightEdge, Qt::BottomEdge, Qt::TopEdge})
        m_edges.append(new FrameEdge(side, m_resizable, window));
    window->installEventFilter(this);
    place();
}

bool WindowFrame::resizable() const
{
    return m_resizable;
}

// The room the frame takes in the window's present state. Full screen is tested first and takes
// none; maximised keeps only the title strip. Otherwise the sides and the bottom share one width,
// a single pixel for the border line when the window cannot be resized.
QMargins WindowFrame::margins() const
{
    const Qt::WindowStates state = m_window->windowState();
    if (state & Qt::WindowFullScreen)
        return {};
    if (state & Qt::WindowMaximized)
        return {0, WindowFrames::titleHeight, 0, 0};
    const int side = resizable() ? WindowFrames::edgeWidth : 1;
    return {side, WindowFrames::titleHeight, side, side};
}

void WindowFrame::place()
{
    const QMargins frame = margins();
    if (frame != m_applied) {
        const bool first = m_applied.isNull();
        // Stored before the calls below, because resize() can send a Resize event that leads
        // straight back into place(). The nested call then finds the margins up to date and only
        // arranges the pieces.
        m_applied = frame;
        // Worked out from the window's original margins each time, so the frame's share is
        // replaced and does not pile up as the state changes.
        m_window->setContentsMargins(m_ownMargins + frame);
        // The window's content keeps the room it was given: the frame is
        // added around it (later the compositor decides the size).
        if (first) {
            m_sizeAdded = frame;
            // The limits must grow before the resize, since resize() keeps within them: a window
            // fixed at 300 by 200 would stay that size, and the frame would take its room from the
            // content.
            setLimitsGrownBy(frame);
            m_window->resize(m_window->size().grownBy(frame));
        }
    }
    const QRect all = m_window->rect();
    m_strip->setVisible(frame.top() > 0);
    m_strip->setGeometry(frame.left(), 0, all.width() - frame.left() - frame.right(), frame.top());
    m_strip->raise();
    // margins() gives a bottom margin only in the normal state, so the edges are hidden when the
    // window is maximised or full screen.
    const bool edges = frame.bottom() > 0;
    for (QWidget *edge : std::as_const(m_edges))
        edge->setVisible(edges);
    // A window of fixed size keeps the whole strip for moving it.
    m_edges[3]->setVisible(edges && m_resizable);
    if (edges) {
        // The left margin stands for the right and bottom ones as well, which margins() makes
        // equal to it.
        const int side = frame.left();
        m_edges[0]->setGeometry(0, 0, side, all.height());
        m_edges[1]->setGeometry(all.width() - side, 0, side, all.height());
        // The bottom and top pieces lie between the left and right ones, which run the full height
        // and so cover the corners.
        m_edges[2]->setGeometry(side, all.height() - side, all.width() - 2 * side, side);
        m_edges[3]->setGeometry(side, 0, all.width() - 2 * side, side);
        for (QWidget *edge : std::as_const(m_edges))
            edge->raise();
    }
}

// Moves the window's size limits by what the frame takes; a frame with negative margins moves them
// back. Side margins of 1 add 2 to the width. A maximum of QWIDGETSIZE_MAX means that there is no
// limit and is left as it is, so an unlimited window stays unlimited.
void WindowFrame::setLimitsGrownBy(QMargins frame)
{
    const int width = frame.left() + frame.right();
    const int height = frame.top() + frame.bottom();
    if (m_window->maximumWidth() < QWIDGETSIZE_MAX)
        m_window->setMaximumWidth(m_window->maximumWidth() + width);
    if (m_window->maximumHeight() < QWIDGETSIZE_MAX)
        m_window->setMaximumHeight(m_window->maximumHeight() + height);
    m_window->setMinimumSize(m_window->minimumWidth() + width, m_window->minimumHeight() + height);
}

// Only observes: it returns false throughout, so the window still handles each event itself.
bool WindowFrame::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_window)
        return false;
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::WindowStateChange:
        place();
        break;
    case QEvent::ParentChange:
        // Shown as a window once, it now lies in another widget.
        if (!m_window->isWindow()) {
            // The filter goes first, so that the changes below cannot call place() for pieces that
            // are about to be deleted.
            m_window->removeEventFilter(this);
            m_window->setContentsMargins(m_ownMargins);
            setLimitsGrownBy(-m_sizeAdded);
            delete m_strip;
            qDeleteAll(m_edges);
            // Let go of at once, so attach() does not find this frame if the widget becomes a
            // window again before the deletion happens. The deletion itself has to wait, because
            // this object's eventFilter() is still running.
            setParent(nullptr);
            deleteLater();
        }
        break;
    case QEvent::Enter:
    case QEvent::Leave:
        qCDebug(lcFrame).nospace() << logName(m_window) << ": the pointer "
                                   << (event->type() == QEvent::Enter ? "entered" : "left");
        break;
    case QEvent::ActivationChange:
        qCDebug(lcFrame).nospace() << logName(m_window) << ": " << (m_window->isActiveWindow() ? "active" : "inactive");
        Q_FALLTHROUGH();
    case QEvent::WindowTitleChange:
        // The title's colour and the buttons' ink depend on whether the window is active, and the
        // strip paints the title text itself, so both kinds of change need a repaint.
        m_strip->update();
        for (QWidget *button : m_strip->findChildren<QAbstractButton *>())
            button->update();
        break;
    default:
        break;
    }
    return false;
}

} // namespace quelvar
