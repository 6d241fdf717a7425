/*
 * Holds the colour table and the scheme in effect. A lookup uses the role's number as the row and
 * the scheme to choose the light or dark half; callers that name no scheme get the current one
 * from a process-wide atomic. Changing that value repaints nothing by itself, it only alters what
 * later lookups return.
 */
#include "theme/Theme.h"

#include <atomic>

namespace quelvar {

namespace {

struct Pair {
    float lr, lg, lb;
    float dr, dg, db;
};

// Light and dark sRGB components of each role, in `ColorRole` order. Brand
// colours carry the same value twice.
constexpr Pair values[] = {
    {0.972f, 0.976f, 0.984f, 0.106f, 0.110f, 0.125f}, // canvas
    {1.0f, 1.0f, 1.0f, 0.137f, 0.141f, 0.157f},       // surface
    {0.949f, 0.953f, 0.961f, 0.169f, 0.173f, 0.192f}, // surfaceInset
    {0.894f, 0.906f, 0.922f, 0.216f, 0.220f, 0.243f}, // border
    {0.10f, 0.11f, 0.13f, 0.925f, 0.929f, 0.937f},    // textPrimary
    {0.40f, 0.43f, 0.49f, 0.62f, 0.64f, 0.68f},       // textSecondary
    {0.60f, 0.63f, 0.69f, 0.44f, 0.46f, 0.50f},       // textTertiary
    {0.231f, 0.408f, 0.949f, 0.231f, 0.408f, 0.949f}, // accent
    {0.05f, 0.62f, 0.71f, 0.05f, 0.62f, 0.71f},       // accentSecondary
    {0.05f, 0.62f, 0.71f, 0.05f, 0.62f, 0.71f},       // calm
    {0.13f, 0.62f, 0.36f, 0.13f, 0.62f, 0.36f},       // success
    {0.86f, 0.27f, 0.30f, 0.86f, 0.27f, 0.30f},       // danger
    {0.82f, 0.55f, 0.05f, 0.82f, 0.55f, 0.05f},       // warning
};
// Compares lengths only, so the order must be kept by hand. A new role needs an entry at the same
// position in the enum, in allRoles, here and in names.
static_assert(std::size(values) == std::size(Theme::allRoles));

constexpr const char *names[] = {
    "canvas", "surface", "surfaceInset", "border", "textPrimary", "textSecondary", "textTertiary",
    "accent", "accentSecondary", "calm", "success", "danger", "warning",
};
static_assert(std::size(names) == std::size(Theme::allRoles));

// Relaxed access is enough: the value stands alone, and no other data is published through it.
std::atomic<ColorScheme> currentScheme{ColorScheme::light};

} // namespace

namespace Theme {

QColor color(ColorRole role, ColorScheme scheme)
{
    // The cast role is the index, with no range check: textTertiary is 6, the seventh row, giving
    // a red of 0.60 in light and 0.44 in dark.
    const Pair &v = values[static_cast<int>(role)];
    return scheme == ColorScheme::dark ? QColor::fromRgbF(v.dr, v.dg, v.db) : QColor::fromRgbF(v.lr, v.lg, v.lb);
}

QColor color(ColorRole role)
{
    return color(role, currentScheme.load(std::memory_order_relaxed));
}

QColor color(ColorRole role, qreal opacity)
{
    QColor c = color(role);
    // Replaces the alpha, which loses nothing because table colours are opaque.
    // ThemeColor::resolve(opacity) multiplies instead, as a fixed colour may already be
    // translucent.
    c.setAlphaF(opacity);
    return c;
}

ColorScheme scheme()
{
    return currentScheme.load(std::memory_order_relaxed);
}

void setScheme(ColorScheme scheme)
{
    currentScheme.store(scheme, std::memory_order_relaxed);
}

const char *roleName(ColorRole role)
{
    return names[static_cast<int>(role)];
}

} // namespace Theme

namespace Brand {

// Brand rows hold equal light and dark values, so naming light here gives the right colour in both
// schemes.
QColor accent() { return Theme::color(ColorRole::accent, ColorScheme::light); }
QColor accentSecondary() { return Theme::color(ColorRole::accentSecondary, ColorScheme::light); }
QColor calm() { return Theme::color(ColorRole::calm, ColorScheme::light); }
QColor success() { return Theme::color(ColorRole::success, ColorScheme::light); }
QColor danger() { return Theme::color(ColorRole::danger, ColorScheme::light); }
QColor warning() { return Theme::color(ColorRole::warning, ColorScheme::light); }

QLinearGradient iconGradient(const QRectF &rect)
{
    QLinearGradient gradient(rect.topLeft(), rect.bottomRight());
    gradient.setColorAt(0, gradientStart);
    gradient.setColorAt(1, gradientEnd);
    return gradient;
}

} // namespace Brand

} // namespace quelvar
