#pragma once

#include "theme/Theme.h"

#include <QMargins>
#include <QWidget>

#include <optional>

class QPainter;

namespace quelvar {

// The standard card look: a rounded rectangle on `Theme.surface` outlined in
// `Theme.border` (or, with a tint, the tint at 6 % behind and 35 % as its
// outline), over a soft black shadow.
struct CardStyle {
    qreal radius = 14;
    qreal padding = 16;
    std::optional<ThemeColor> tint;
    bool elevated = false;
};

namespace Card {

struct Colors {
    QColor fill;
    QColor border;
    bool operator==(const Colors &) const = default;
};
// The fill and outline for a card with or without a tint, for the scheme in
// effect.
Colors colors(const std::optional<ThemeColor> &tint);

struct Shadow {
    qreal opacity;
    qreal radius;
    qreal offsetY;
};
Shadow shadow(bool elevated);
// The room a card's shadow needs around the card's rectangle.
QMargins shadowMargins(bool elevated);

// Paints the card's shadow, fill and outline for the card occupying `rect`.
// The shadow falls outside `rect`, so leave `shadowMargins` around it. The
// shadow image is made once per size and kept in the pixmap cache.
void paint(QPainter &p, const QRectF &rect, const CardStyle &style);
// The fill and outline alone, for a card that casts a shadow of its own.
void paintFace(QPainter &p, const QRectF &rect, const CardStyle &style);

} // namespace Card

// A widget that shows one content widget inside a card: the content inset by
// the style's padding, the card inset by the shadow's margins.
class CardFrame : public QWidget {
    Q_OBJECT
public:
    explicit CardFrame(const CardStyle &style, QWidget *content = nullptr, QWidget *parent = nullptr);

    // Replaces the content (the frame takes ownership).
    void setContent(QWidget *content);
    QWidget *content() const { return m_content; }
    const CardStyle &style() const { return m_style; }
    void setStyle(const CardStyle &style);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void applyMargins();

    CardStyle m_style;
    QWidget *m_content = nullptr;
};

} // namespace quelvar
