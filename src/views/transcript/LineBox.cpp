/*
 * Wraps a content widget in a scroll area whose own horizontal bar stays hidden while a thin
 * second bar lies over the bottom edge. The hidden bar still holds the scroll position: its range
 * and value are copied to the thin one, and drags there are fed back. Pointer, range and
 * slider-release events lead to updateSidewaysBar, which decides whether the thin bar shows.
 */
#include "views/transcript/LineBox.h"

#include "theme/AppStyle.h"
#include "views/transcript/StepRowParts.h"

#include <QApplication>
#include <QScrollBar>
#include <QWheelEvent>

#include <cmath>

namespace quelvar {

using namespace steprow;

LineBox::LineBox(QWidget *content, QWidget *parent, std::optional<int> maxHeight)
    : QScrollArea(parent), m_maxHeight(maxHeight), m_sideways(new QScrollBar(Qt::Horizontal, this))
{
    setUpTextBox(this, content, maxHeight.has_value());
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);

    m_sideways->setObjectName(QStringLiteral("line-box.sideways"));
    m_sideways->setProperty(AppStyle::overlayScrollBarProperty, true);
    m_sideways->setFixedHeight(sidewaysBarHeight);
    m_sideways->setCursor(Qt::ArrowCursor);
    m_sideways->hide();
    QScrollBar *own = horizontalScrollBar();
    connect(own, &QScrollBar::rangeChanged, m_sideways, [this](int min, int max) {
        m_sideways->setRange(min, max);
        m_sideways->setPageStep(horizontalScrollBar()->pageStep());
        updateSidewaysBar();
    });
    // The two-way link cannot loop, because setValue emits valueChanged only when the value really
    // changes.
    connect(own, &QScrollBar::valueChanged, m_sideways, &QScrollBar::setValue);
    connect(m_sideways, &QScrollBar::valueChanged, own, &QScrollBar::setValue);
    // A drag may end with the pointer already outside the box, after its Leave event, so
    // visibility is decided again on release.
    connect(m_sideways, &QScrollBar::sliderReleased, this, [this] { updateSidewaysBar(); });
}

void LineBox::fit()
{
    QWidget *content = widget();
    content->adjustSize();
    int height = content->height();
    // With a maximum of 200, content 350 high gives a box of 200, and content 80 high gives 80.
    if (m_maxHeight)
        height = std::min(height, *m_maxHeight);
    setFixedHeight(height);
}

bool LineBox::event(QEvent *event)
{
    const bool handled = QScrollArea::event(event);
    if (event->type() == QEvent::Enter || event->type() == QEvent::Leave) {
        m_pointerOver = event->type() == QEvent::Enter;
        updateSidewaysBar();
    }
    return handled;
}

void LineBox::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    fit();
    placeSidewaysBar();
}

void LineBox::wheelEvent(QWheelEvent *event)
{
    QScrollBar *bar = horizontalScrollBar();
    const QPoint delta = event->angleDelta();
    if (event->modifiers().testFlag(Qt::ShiftModifier) && delta.x() == 0 && delta.y() != 0
        && bar->maximum() > bar->minimum()) {
        // One wheel notch is 120 units. With 3 lines per notch and a single step of 20, a delta of
        // -120 moves the bar forward by 60.
        const qreal notches = delta.y() / 120.0;
        bar->setValue(bar->value() - int(std::lround(notches * QApplication::wheelScrollLines() * bar->singleStep())));
        event->accept();
        return;
    }
    QScrollArea::wheelEvent(event);
}

void LineBox::placeSidewaysBar()
{
    const QRect room = viewport()->geometry();
    // QRect::bottom() is the last row inside, hence the 1: for a viewport at 0 with height 30 the
    // bar starts at 29 + 1 - 6 = 24.
    m_sideways->setGeometry(room.left(), room.bottom() + 1 - sidewaysBarHeight, room.width(), sidewaysBarHeight);
}

void LineBox::updateSidewaysBar()
{
    const bool wide = horizontalScrollBar()->maximum() > horizontalScrollBar()->minimum();
    const bool wanted = wide && (m_pointerOver || m_sideways->isSliderDown());
    if (wanted == m_sideways->isVisible())
        return;
    if (wanted) {
        placeSidewaysBar();
        m_sideways->raise();
    }
    m_sideways->setVisible(wanted);
}

} // namespace quelvar
