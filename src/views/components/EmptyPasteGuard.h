#pragma once

namespace quelvar::EmptyPasteGuard {

// Qt's text fields read a null pointer when asked to paste from a clipboard
// that offers nothing (on X11, one that no program owns) and the
// application crashes. Installed once on the application: a paste key in a
// text field, or a middle click that pastes the selection, does nothing
// while its clipboard is empty.
void install();

} // namespace quelvar::EmptyPasteGuard
