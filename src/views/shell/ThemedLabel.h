#pragma once

#include "theme/Theme.h"

#include <QLabel>

namespace quelvar {

// A plain-text label drawn in one theme colour, following the scheme when
// it changes. Word wrap is on for multi-line texts by the caller.
class ThemedLabel : public QLabel {
public:
    ThemedLabel(const QString &text, ThemeColor color, const QFont &font, QWidget *parent = nullptr);

    void setColor(ThemeColor color);
    // Shows `text` (plain) as one paragraph whose wrapped lines lie `spacing`
    // further apart than the lines of a plain label in the label's font (set
    // the font first). The label holds it as rich text from then on: `text()`
    // answers its markup.
    void setSpacedText(const QString &text, qreal spacing);

protected:
    bool event(QEvent *event) override;

private:
    void applyColor();

    ThemeColor m_color;
};

} // namespace quelvar
