#pragma once

#include <QString>

class QWindow;

namespace quelvar::WindowSystem {

// Run before the application object exists. On a Wayland compositor that
// draws window decorations itself, Qt's client-side title bars are turned
// off: Qt only draws them with its EGL buffer integration loaded, and that
// maps the GPU driver stack (tens of megabytes) into a process that paints
// with the CPU. Where the compositor draws no decorations (or the user chose
// either setting), nothing changes.
void prepareForWayland();

// Whether the compositor offers server-side decorations, asked over the
// display named by WAYLAND_DISPLAY. False without a Wayland display.
bool compositorDecoratesWindows();

// Whether the application runs on Wayland, where the compositor places
// windows and pop-ups: a shown pop-up cannot be moved, a top-level never
// learns its position, and global coordinates are relative to the window.
bool compositorPlacesWindows();

// Brings `window` forward. On Wayland a compositor only does so with an
// activation token: the one a notification service handed over for the
// click, else the one Qt asks for from the last input event.
void activate(QWindow *window, const QString &activationToken = {});

} // namespace quelvar::WindowSystem
