/*
 * Decides between light and dark and puts the result into effect for the whole application. A
 * change of the preference or of the desktop leads to update(), which works out the scheme and, if
 * it differs, applies it and then emits the signal, so listeners already read the new colours. The
 * static functions need no controller and can be called directly.
 */
#include "theme/ThemeController.h"

#include "platform/DesktopAppearance.h"
#include "state/AppModel.h"
#include "theme/AppStyle.h"

#include <QApplication>
#include <QStyle>

namespace quelvar {

ThemeController::ThemeController(AppModel &app, DesktopAppearance *desktop, QObject *parent)
    : QObject(parent), m_app(app), m_desktop(desktop)
{
    // Read before the first apply replaces it.
    m_startedDark = paletteIsDark();
    connect(&app, &AppModel::appearanceChanged, this, &ThemeController::update);
    if (desktop)
        connect(desktop, &DesktopAppearance::changed, this, &ThemeController::update);
    m_scheme = Theme::scheme();
    update();
    // update() returns early when the scheme already matches, without touching the style or
    // palette, so this call makes sure both are installed.
    apply(m_scheme);
}

void ThemeController::update()
{
    const ColorScheme next =
        schemeFor(m_app.appearance(), m_desktop ? m_desktop->prefersDark() : std::nullopt, m_startedDark);
    // Theme's scheme is compared too because the static apply() can change it without m_scheme
    // knowing; the next update then restores the preferred one.
    if (next == m_scheme && Theme::scheme() == next)
        return;
    m_scheme = next;
    apply(next);
    emit schemeChanged(next);
}

ColorScheme ThemeController::schemeFor(Appearance appearance, std::optional<bool> desktopDark, bool startedDark)
{
    switch (appearance) {
    case Appearance::light:
        return ColorScheme::light;
    case Appearance::dark:
        return ColorScheme::dark;
    case Appearance::system:
        // A known desktop preference wins even when it is false: a desktop that says light gives
        // light although the application started dark.
        return desktopDark.value_or(startedDark) ? ColorScheme::dark : ColorScheme::light;
    }
    return ColorScheme::light;
}

bool ThemeController::paletteIsDark()
{
    // After apply() this reports the applied scheme, as the dark canvas has a lightness near 0.12
    // and the light one near 0.98.
    return QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5;
}

QPalette ThemeController::palette(ColorScheme scheme)
{
    const auto c = [scheme](ColorRole role) { return Theme::color(role, scheme); };
    const bool dark = scheme == ColorScheme::dark;
    QPalette p;
    p.setColor(QPalette::Window, c(ColorRole::canvas));
    p.setColor(QPalette::WindowText, c(ColorRole::textPrimary));
    p.setColor(QPalette::Base, c(ColorRole::surface));
    p.setColor(QPalette::AlternateBase, c(ColorRole::surfaceInset));
    p.setColor(QPalette::Text, c(ColorRole::textPrimary));
    p.setColor(QPalette::PlaceholderText, c(ColorRole::textTertiary));
    p.setColor(QPalette::Button, c(ColorRole::surface));
    p.setColor(QPalette::ButtonText, c(ColorRole::textPrimary));
    p.setColor(QPalette::BrightText, dark ? Qt::white : Qt::black);
    p.setColor(QPalette::ToolTipBase, c(ColorRole::surface));
    p.setColor(QPalette::ToolTipText, c(ColorRole::textPrimary));
    p.setColor(QPalette::Highlight, c(ColorRole::accent));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, c(ColorRole::accent));
    p.setColor(QPalette::LinkVisited, c(ColorRole::accent));
    // Fusion draws bevels and frames from these.
    const QColor border = c(ColorRole::border);
    p.setColor(QPalette::Light, dark ? c(ColorRole::surfaceInset) : Qt::white);
    p.setColor(QPalette::Midlight, c(ColorRole::surfaceInset));
    p.setColor(QPalette::Mid, border);
    // A factor below 100 makes darker() lighten: 80 brightens the border by a quarter in dark,
    // while 120 darkens it in light.
    p.setColor(QPalette::Dark, border.darker(dark ? 80 : 120));
    p.setColor(QPalette::Shadow, dark ? Qt::black : border.darker(150));
    // Must follow the calls above, which set a role for all colour groups and would overwrite the
    // disabled colours.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, c(ColorRole::textTertiary));
    p.setColor(QPalette::Disabled, QPalette::Highlight, border);
    return p;
}

void ThemeController::apply(ColorScheme scheme)
{
    // Comes first so that widgets repainting for the new palette read the new scheme. Without a
    // QApplication there are no widgets to restyle, and this is all that happens.
    Theme::setScheme(scheme);
    if (!qobject_cast<QApplication *>(QCoreApplication::instance()))
        return;
    if (!qobject_cast<AppStyle *>(QApplication::style()))
        QApplication::setStyle(new AppStyle);
    QApplication::setPalette(palette(scheme));
    // Widgets hear of the new palette through posted events; deliver them
    // now, so every open window shows the scheme before anything paints.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::ApplicationPaletteChange);
}

} // namespace quelvar
