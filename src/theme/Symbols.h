#pragma once

#include "theme/Theme.h"

#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

namespace quelvar::Symbols {

// A symbol name as the screens use it ("doc.text", "arrow.triangle.branch")
// maps to a freedesktop icon name in the icon theme, with the Adwaita theme
// as the fallback, or to one of the project's own SVGs (":/symbols/...").
// The table is SymbolTable.cpp: add a line there for each new name.
struct Entry {
    const char *symbol;
    const char *icon; // a freedesktop name, or a resource path starting ":/"
};

// Every entry of the table.
const QList<Entry> &table();
// Every symbol name, in table order.
QStringList names();
// The freedesktop name or resource path for `symbol`; empty when unknown.
QString iconName(const QString &symbol);

// The monochrome icon for `symbol`. An unknown name gives the neutral
// fallback and logs one warning per name for the life of the process.
QIcon icon(const QString &symbol);
// The icon drawn in `color` at `size` device-independent pixels (square),
// for a screen of `devicePixelRatio`. Cached.
QPixmap pixmap(const QString &symbol, int size, const ThemeColor &color, qreal devicePixelRatio = 1.0);
// The icon drawn in `color` at `size` device-independent pixels (square, no
// larger when asked for more), for buttons, menus and tabs (`setIcon`). A role
// is resolved each time the icon is drawn, at the screen ratio it is drawn at,
// so whatever shows it follows a scheme change without being given the icon
// again. Disabled, it is drawn in the scheme's faint text colour.
QIcon tintedIcon(const QString &symbol, int size, const ThemeColor &color);
// Whether `symbol` resolves to a real icon (from the theme or the project's
// SVGs), not the fallback.
bool resolves(const QString &symbol);

// Makes the Adwaita theme the icon theme of the process, so icons never
// depend on the desktop. Tests and the screens tour call it.
void forceBundledTheme();
// Makes Adwaita the fallback behind the desktop's own icon theme, and the
// icon theme itself when the platform reports none. The application calls
// it once at start-up; `icon()` calls it on each lookup.
void installFallbackTheme();

} // namespace quelvar::Symbols
