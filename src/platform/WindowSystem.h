#pragma once

#include <QString>

class QWindow;

namespace quelvar::WindowSystem {

// Run before the application object exists. On Wayland the application
// keeps Qt's EGL buffer integration out: it paints with the CPU, and that
// integration maps the GPU driver stack (tens of megabytes) into the
// process. Qt draws its own title bars only with that integration, so where
// the compositor draws window decorations Qt's are turned off, and where it
// draws none the application draws its own (drawsOwnFrames()). Where the
// user chose either Qt setting, nothing changes.
void prepareForWayland();

// Whether prepareForWayland() left the title bars and borders of windows to
// the application.
bool drawsOwnFrames();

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
