#include "views/transcript/LineBox.h"

#include "views/transcript/StepRowParts.h"

#include <QScrollBar>

namespace quelvar {

using namespace steprow;

LineBox::LineBox(QWidget *line, QWidget *parent) : QScrollArea(parent) { setUpTextBox(this, line, false); }

void LineBox::fit()
{
    widget()->adjustSize();
    const bool wide = widget()->width() > width();
    setFixedHeight(widget()->height() + (wide ? horizontalScrollBar()->sizeHint().height() : 0));
}

void LineBox::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    fit();
}

} // namespace quelvar
