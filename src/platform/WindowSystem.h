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
// click goes to the compositor straight (WaylandActivation); without one, or
// where the compositor takes none that way, Qt asks with a token of its own
// from the last input event. The process environment is left alone.
void activate(QWindow *window, const QString &activationToken = {});

// How activate() hands a token over: returns whether the request went out,
// else activate() falls back to Qt's own request. The standard one speaks to
// the Wayland compositor on Qt's connection and declines on other platforms.
// Tests put in their own; an empty function brings the standard one back.
using TokenActivation = std::function<bool(QWindow *window, const QString &activationToken)>;
void setTokenActivation(TokenActivation activation);

} // namespace quelvar::WindowSystem
