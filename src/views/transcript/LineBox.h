#pragma once

#include <QScrollArea>

#include <optional>

class QScrollBar;

namespace quelvar {

// A box around text that scrolls it sideways, and up and down beyond
// `maxHeight` when one is given: as tall as the text (up to that height).
// Without a maximum height it holds one line (the command line's box).
//
// It shows no sideways scroll bar of its own: while the pointer is over a
// box whose text is wider, a thin bar lies over the box's bottom edge, in
// the text's padding, and goes when the pointer leaves. Shift with the wheel
// scrolls sideways too, as a sideways wheel does.
class LineBox final : public QScrollArea {
public:
    static constexpr int sidewaysBarHeight = 6;

    LineBox(QWidget *content, QWidget *parent, std::optional<int> maxHeight = std::nullopt);

    // Takes the content's size again, after it changed.
    void fit();

    // The thin bar over the bottom edge; shown only while the pointer is
    // over a box whose text is wider, or while its thumb is dragged.
    QScrollBar *sidewaysBar() const { return m_sideways; }

protected:
    bool event(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void wheelEvent(QWheelEvent *event) override;

private:
    void placeSidewaysBar();
    void updateSidewaysBar();

    std::optional<int> m_maxHeight;
    QScrollBar *m_sideways;
    bool m_pointerOver = false;
};

} // namespace quelvar
