#pragma once

#include <QScrollArea>

namespace quelvar {

// The command line's box: scrolls its one line sideways, and is as tall as
// the line, plus the scroll bar while the line is wider than the box.
class LineBox final : public QScrollArea {
public:
    LineBox(QWidget *line, QWidget *parent);

    void fit();

protected:
    void resizeEvent(QResizeEvent *event) override;
};

} // namespace quelvar
