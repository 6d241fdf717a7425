#pragma once

#include <QColor>
#include <QLinearGradient>
#include <QRectF>

#include <variant>

namespace quelvar {

// Every colour the screens draw with: the seven neutral colours, which have a
// light and a dark value, then the six brand colours, which are the same in
// both schemes.
enum class ColorRole {
    canvas,
    surface,
    surfaceInset,
    border,
    textPrimary,
    textSecondary,
    textTertiary,
    accent,
    accentSecondary,
    calm,
    success,
    danger,
    warning,
};

enum class ColorScheme { light, dark };

namespace Theme {

// The colour of `role` for the scheme in effect. Read it while painting, not
// once at construction: a scheme change repaints every widget, and what
// painted with `color()` follows without a recolouring pass.
QColor color(ColorRole role);
// The colour of `role` for `scheme`, at full opacity.
QColor color(ColorRole role, ColorScheme scheme);
// `color(role)` at `opacity` (0..1).
QColor color(ColorRole role, qreal opacity);

// The scheme in effect; light until the theme controller sets another.
ColorScheme scheme();
// Used by the theme controller (and tests and the tour through it).
void setScheme(ColorScheme scheme);

// Every role, in declaration order.
inline constexpr ColorRole allRoles[] = {
    ColorRole::canvas,        ColorRole::surface, ColorRole::surfaceInset, ColorRole::border,
    ColorRole::textPrimary,   ColorRole::textSecondary, ColorRole::textTertiary, ColorRole::accent,
    ColorRole::accentSecondary, ColorRole::calm,  ColorRole::success,      ColorRole::danger,
    ColorRole::warning,
};

// The role's name as written in code ("textPrimary"), for the kit sheet and
// test output.
const char *roleName(ColorRole role);

} // namespace Theme

namespace Brand {

QColor accent();
QColor accentSecondary();
QColor calm();
QColor success();
QColor danger();
QColor warning();
// The logo gradient over `rect`, from its top-left to its bottom-right corner.
QLinearGradient iconGradient(const QRectF &rect);
inline const QColor gradientStart = QColor::fromRgbF(0.184f, 0.42f, 0.965f);
inline const QColor gradientEnd = QColor::fromRgbF(0.361f, 0.576f, 1.0f);

} // namespace Brand

// A colour handed to a component: either a role, resolved at paint time for
// the scheme in effect, or a fixed colour.
class ThemeColor {
public:
    ThemeColor(ColorRole role) : m_value(role) {}
    ThemeColor(const QColor &color) : m_value(color) {}

    QColor resolve() const
    {
        if (const auto *role = std::get_if<ColorRole>(&m_value))
            return Theme::color(*role);
        return std::get<QColor>(m_value);
    }
    QColor resolve(qreal opacity) const
    {
        QColor c = resolve();
        c.setAlphaF(c.alphaF() * opacity);
        return c;
    }
    bool operator==(const ThemeColor &) const = default;

private:
    std::variant<ColorRole, QColor> m_value;
};

} // namespace quelvar
