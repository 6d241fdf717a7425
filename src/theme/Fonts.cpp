/*
 * Turns pixel sizes into desktop fonts: a named style gives a pixel size, the primary screen's
 * logical DPI turns that into points, and the points and weight are set on a copy of the system
 * font.
 */
#include "theme/Fonts.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QScreen>

namespace quelvar::Fonts {

namespace {

// QFont's point is 1/72 inch; the screen's logical DPI turns a pixel size
// into points without rounding it to a whole pixel.
qreal pointsFor(qreal pixels)
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    const qreal dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    // At 96 DPI, 13 px gives 9.75 points; a reported DPI of zero or less counts as 96, which keeps
    // the divisor positive.
    return pixels * 72.0 / (dpi > 0 ? dpi : 96.0);
}

QFont sized(QFont font, qreal pixels, QFont::Weight weight)
{
    font.setPointSizeF(pointsFor(pixels));
    font.setWeight(weight);
    return font;
}

} // namespace

qreal size(TextStyle style)
{
    switch (style) {
    case TextStyle::body:
        return 13;
    case TextStyle::callout:
        return 12;
    case TextStyle::subheadline:
        return 11;
    case TextStyle::footnote:
    case TextStyle::caption:
    case TextStyle::caption2:
        return 10;
    }
    // Reached only by a value outside the enumerators, which gets the body size.
    return 13;
}

QFont system(qreal pixels, QFont::Weight weight)
{
    return sized(QFontDatabase::systemFont(QFontDatabase::GeneralFont), pixels, weight);
}

QFont monospaced(qreal pixels, QFont::Weight weight)
{
    QFont font = sized(QFontDatabase::systemFont(QFontDatabase::FixedFont), pixels, weight);
    font.setStyleHint(QFont::Monospace);
    return font;
}

QFont style(TextStyle s, QFont::Weight weight)
{
    return system(size(s), weight);
}

QFont monospacedStyle(TextStyle s, QFont::Weight weight)
{
    return monospaced(size(s), weight);
}

} // namespace quelvar::Fonts
