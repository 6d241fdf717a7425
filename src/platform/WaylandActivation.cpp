#include "platform/WaylandActivation.h"

#include "xdg-activation-v1-client.h"

#include <wayland-client.h>

#include <cerrno>
#include <cstring>

namespace quelvar::WaylandActivation {

namespace {

// The registry name of the compositor's xdg_activation_v1; 0 while none was
// announced.
void onGlobal(void *data, wl_registry *, uint32_t name, const char *interface, uint32_t)
{
    if (std::strcmp(interface, xdg_activation_v1_interface.name) == 0)
        *static_cast<uint32_t *>(data) = name;
}

void onGlobalRemove(void *, wl_registry *, uint32_t) {}

const wl_registry_listener registryListener{onGlobal, onGlobalRemove};

} // namespace

bool activate(wl_display *display, wl_surface *surface, const QByteArray &token)
{
    if (!display || !surface || token.isEmpty() || token.contains('\0'))
        return false;
    // A registry of our own on a queue of our own: its announcements are
    // dispatched here, while whatever else arrives meanwhile waits on the
    // queues it belongs to for their owners.
    wl_event_queue *queue = wl_display_create_queue(display);
    if (!queue)
        return false;
    auto *wrapper = static_cast<wl_display *>(wl_proxy_create_wrapper(display));
    if (!wrapper) {
        wl_event_queue_destroy(queue);
        return false;
    }
    wl_proxy_set_queue(reinterpret_cast<wl_proxy *>(wrapper), queue);
    wl_registry *registry = wl_display_get_registry(wrapper);
    uint32_t activationName = 0;
    wl_registry_add_listener(registry, &registryListener, &activationName);

    bool sent = false;
    if (wl_display_roundtrip_queue(display, queue) >= 0 && activationName != 0) {
        auto *activation = static_cast<xdg_activation_v1 *>(
            wl_registry_bind(registry, activationName, &xdg_activation_v1_interface, 1));
        xdg_activation_v1_activate(activation, token.constData(), surface);
        xdg_activation_v1_destroy(activation);
        // A full socket buffer keeps the requests for the next flush, which
        // the owner of the connection makes.
        sent = wl_display_flush(display) >= 0 || errno == EAGAIN;
    }
    wl_registry_destroy(registry);
    wl_proxy_wrapper_destroy(wrapper);
    wl_event_queue_destroy(queue);
    return sent;
}

} // namespace quelvar::WaylandActivation
