#pragma once

#include "theme/Theme.h"

#include <QObject>
#include <QPalette>
#include <QPointer>

#include <optional>

namespace quelvar {

class AppModel;
class DesktopAppearance;
enum class Appearance;

// Applies the appearance preference to every window at once: the Fusion
// style with an application palette built from `Theme` for the scheme in
// effect. Every widget hears QEvent::PaletteChange and repaints; widgets
// that paint with `Theme::color()` need nothing more.
//
// "system" follows the desktop: the portal's preference while it has one,
// else the lightness of the palette the application started with.
class ThemeController : public QObject {
    Q_OBJECT
public:
    // `desktop` may be null (no desktop preference). Applies the scheme at
    // once.
    ThemeController(AppModel &app, DesktopAppearance *desktop, QObject *parent = nullptr);

    ColorScheme scheme() const { return m_scheme; }
    // Whether the application started on a dark palette.
    bool startedDark() const { return m_startedDark; }

    // Sets the scheme for the whole application: `Theme`'s scheme, the
    // Fusion style and the palette. Tests and the screens tour call it
    // directly.
    static void apply(ColorScheme scheme);
    // The application palette for `scheme`.
    static QPalette palette(ColorScheme scheme);
    // The scheme `appearance` stands for: "system" is the desktop's
    // preference (`desktopDark`) when it is known, else dark when the
    // application started on a dark palette (`startedDark`).
    static ColorScheme schemeFor(Appearance appearance, std::optional<bool> desktopDark, bool startedDark);
    // Whether the palette the application has now is dark: before the first
    // apply(), the one it started with.
    static bool paletteIsDark();

signals:
    void schemeChanged(ColorScheme scheme);

private:
    void update();

    AppModel &m_app;
    QPointer<DesktopAppearance> m_desktop;
    bool m_startedDark = false;
    ColorScheme m_scheme = ColorScheme::light;
};

} // namespace quelvar
