#pragma once

#include "theme/ColoredText.h"

#include <QWidget>

namespace quelvar {

// Shows a ColoredText unwrapped, one line per line of the text, resolving
// its colour roles at every paint (so a scheme change needs nothing more).
// Characters outside every run take `textPrimary`.
class ColoredTextLabel : public QWidget {
    Q_OBJECT
public:
    explicit ColoredTextLabel(const ColoredText &text = {}, QWidget *parent = nullptr);

    const ColoredText &coloredText() const { return m_text; }
    void setColoredText(const ColoredText &text);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    QSizeF layoutSize() const;

    ColoredText m_text;
};

} // namespace quelvar
