#include "views/transcript/LineBox.h"

#include "views/transcript/StepRowParts.h"

#include <QScrollBar>

namespace quelvar {

using namespace steprow;

LineBox::LineBox(QWidget *content, QWidget *parent, std::optional<int> maxHeight)
    : QScrollArea(parent), m_maxHeight(maxHeight)
{
    setUpTextBox(this, content, maxHeight.has_value());
}

void LineBox::fit()
{
    QWidget *content = widget();
    content->adjustSize();
    const int bar = horizontalScrollBar()->sizeHint().height();
    // Text taller than the box brings the vertical bar, which takes its
    // width from the text's room.
    const bool tall = m_maxHeight && content->height() > *m_maxHeight;
    const int room = width() - (tall ? verticalScrollBar()->sizeHint().width() : 0);
    const bool wide = content->width() > room;
    int height = content->height() + (wide ? bar : 0);
    if (m_maxHeight)
        height = std::min(height, *m_maxHeight);
    setFixedHeight(height);
}

void LineBox::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    fit();
}

} // namespace quelvar
