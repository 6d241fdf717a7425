#pragma once

#include <QScrollArea>

#include <optional>

namespace quelvar {

// A box around text that scrolls it sideways, and up and down beyond
// `maxHeight` when one is given: as tall as the text (up to that height),
// plus a horizontal scroll bar's band only while the text is wider than the
// box. Without a maximum height it holds one line (the command line's box).
class LineBox final : public QScrollArea {
public:
    LineBox(QWidget *content, QWidget *parent, std::optional<int> maxHeight = std::nullopt);

    // Takes the content's size again, after it changed.
    void fit();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    std::optional<int> m_maxHeight;
};

} // namespace quelvar
