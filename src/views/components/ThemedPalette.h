#pragma once

#include "theme/Theme.h"

#include <QPalette>

class QWidget;

namespace quelvar {

// Sets `paletteRole` of `widget`'s palette (every colour group) to `color`
// and sets it again whenever the scheme changes, so a widget that the style
// draws from its palette (a flat link button, a field) never keeps the
// colour of the scheme it was made in. Calling it again for the same role
// replaces the colour.
void setThemedPaletteColor(QWidget *widget, QPalette::ColorRole paletteRole, ThemeColor color);

} // namespace quelvar
