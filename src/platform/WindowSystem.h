#pragma once

#include <QString>

#include <functional>
#include <optional>

class QWindow;

namespace quelvar::WindowSystem {

// Run before the application object exists, with main's arguments. When Qt
// may start on Wayland, the application keeps Qt's EGL buffer integration
// out: it paints with the CPU, and that integration maps the GPU driver
// stack (tens of megabytes) into the process. Qt draws its own title bars
// only with that integration, so where the compositor draws window
// decorations Qt's are turned off, and where it draws none the application
// draws its own (drawsOwnFrames()). Nothing changes where the user chose
// either Qt setting, where no compositor answers (Qt then falls back to X11
// or fails on its own), or where the launcher handed over its connection
// (WAYLAND_SOCKET): that connection is Qt's to take, so nothing probes it
// and Qt keeps its own decorations.
//
// The settings go into the application's own environment, which children
// never start from (see ChildEnvironment).
void prepareForWayland(int argc, char **argv);

// Whether the application draws the title bars and borders of windows: Qt
// runs on Wayland and prepareForWayland() found a compositor that draws
// none. Never on X11, also after Qt fell back to it. Ask after the
// application object exists.
bool drawsOwnFrames();

// Whether the compositor offers server-side decorations, asked over the
// display named by WAYLAND_DISPLAY: nothing when no compositor answers there.
std::optional<bool> compositorDecoratesWindows();

// Whether the application runs on Wayland, where the compositor places
// windows and pop-ups: a shown pop-up cannot be moved, a top-level never
// learns its position, and global coordinates are relative to the window.
bool compositorPlacesWindows();

// Brings `window` forward. On Wayland a compositor only does so with an
// activation token: the one a notification service handed over for the
// click, else the one Qt asks for from the last input event.
//
// Qt's Wayland shell takes a handed-over token only from the process's
// environment, where it is put for the one activation request under the
// lock Qt guards its environment with, and taken out again. No child sees
// it: children start from the copy taken at start-up (ChildEnvironment).
void activate(QWindow *window, const QString &activationToken = {});

// Runs `request` with `activationToken` handed to Qt as activate() does:
// the token is in the environment while `request` runs and gone afterwards,
// as Qt leaves it once it used one. An empty token changes nothing.
void withActivationToken(const QString &activationToken, const std::function<void()> &request);

} // namespace quelvar::WindowSystem
