#pragma once

#include "theme/ThemeController.h"

#include <QApplication>
#include <QColor>
#include <QImage>

#include <algorithm>
#include <cmath>

namespace quelvar::test {

// The contrast ratio of two colours, from 1 (the same) to 21 (black on white).
inline double contrast(const QColor &a, const QColor &b)
{
    const auto luminance = [](const QColor &c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a);
    const double lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Whether any pixel of `image` is close to `color`.
inline bool holdsColour(const QImage &image, const QColor &color)
{
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - color.red()) < 24 && std::abs(c.green() - color.green()) < 24 &&
                std::abs(c.blue() - color.blue()) < 24)
                return true;
        }
    return false;
}

// Draws with the application's style and palette in `scheme` while it
// lives, then puts back the palette and scheme it found.
class ScopedScheme {
public:
    explicit ScopedScheme(ColorScheme scheme) : m_palette(QApplication::palette()), m_scheme(Theme::scheme())
    {
        ThemeController::apply(scheme);
    }
    ~ScopedScheme()
    {
        Theme::setScheme(m_scheme);
        QApplication::setPalette(m_palette);
    }
    ScopedScheme(const ScopedScheme &) = delete;
    ScopedScheme &operator=(const ScopedScheme &) = delete;

private:
    QPalette m_palette;
    ColorScheme m_scheme;
};

} // namespace quelvar::test
