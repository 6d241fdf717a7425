#pragma once

#include <QByteArray>

struct wl_display;
struct wl_surface;

namespace quelvar::WaylandActivation {

// Asks the compositor behind `display` to activate `surface` with `token`,
// an activation token another client (a notification service, a launcher)
// handed over, through the compositor's xdg_activation_v1. Returns whether
// the request went out: false where the compositor offers no such
// interface, the token is empty or the connection has failed.
//
// Safe on a connection that the rest of the process (Qt) reads and
// dispatches: the interface is looked up on an event queue of its own, and
// only that queue is dispatched here. The request is flushed on return.
bool activate(wl_display *display, wl_surface *surface, const QByteArray &token);

} // namespace quelvar::WaylandActivation
