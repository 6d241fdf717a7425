#pragma once

#include "theme/ColoredText.h"

#include <QWidget>

namespace quelvar {

// Shows a ColoredText unwrapped, one line per line of the text, resolving
// its colour roles at every paint (so a scheme change needs nothing more).
// Characters outside every run take `textPrimary`. When selectable, a drag
// selects (a double click selects the line), Ctrl+C and the context menu copy
// the selection as plain text, and Ctrl+A selects everything.
class ColoredTextLabel : public QWidget {
    Q_OBJECT
public:
    explicit ColoredTextLabel(const ColoredText &text = {}, QWidget *parent = nullptr);

    const ColoredText &coloredText() const { return m_text; }
    void setColoredText(const ColoredText &text);

    void setSelectable(bool selectable);
    bool isSelectable() const { return m_selectable; }
    // The selected text, with a line feed between lines; empty without one.
    QString selectedText() const;
    void select(int start, int end);
    void selectAll() { select(0, int(m_text.text.size())); }
    void clearSelection() { select(0, 0); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void mouseMoveEvent(QMouseEvent *event) override;
    void mouseDoubleClickEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    QSizeF layoutSize() const;
    // The text position under `point`, counted in UTF-16 units.
    int positionAt(const QPointF &point) const;
    void copySelection() const;

    ColoredText m_text;
    bool m_selectable = false;
    int m_anchor = 0;
    int m_position = 0;
};

} // namespace quelvar
