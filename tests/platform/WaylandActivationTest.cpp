#include "platform/WaylandActivation.h"

#include "WaylandTestCompositor.h"

#include <wayland-client.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace quelvar;
using quelvar::test::WaylandTestCompositor;

namespace {

// What a client's registry saw: the compositor's name for wl_compositor and
// how many announcements were dispatched.
struct Announcements {
    uint32_t compositor = 0;
    int dispatched = 0;
};

void onGlobal(void *data, wl_registry *, uint32_t name, const char *interface, uint32_t)
{
    auto *seen = static_cast<Announcements *>(data);
    ++seen->dispatched;
    if (std::strcmp(interface, wl_compositor_interface.name) == 0)
        seen->compositor = name;
}

void onGlobalRemove(void *, wl_registry *, uint32_t) {}

const wl_registry_listener registryListener{onGlobal, onGlobalRemove};

} // namespace

// The token goes to the compositor's xdg_activation_v1 for the surface it
// was meant for, on the connection the caller owns, and nothing queued for
// the caller's own event queue is dispatched on the way: events that arrive
// meanwhile wait for their owner. Where the compositor offers no such
// interface, or there is no token, nothing is sent and the caller hears so.
TEST(WaylandActivation, HandsTheTokenToTheCompositorWithoutDispatchingTheCallersQueue)
{
    struct Case {
        bool offersActivation;
        QByteArray token;
        bool sent;
    };
    const Case cases[] = {
        {true, "click-token-1", true},
        {false, "click-token-1", false},
        {true, "", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.offersActivation ? "offered" : "not offered");
        SCOPED_TRACE(c.token.toStdString());
        WaylandTestCompositor compositor(c.offersActivation);
        wl_display *display = wl_display_connect_to_fd(compositor.clientSocket());
        ASSERT_TRUE(display);

        Announcements first;
        wl_registry *registry = wl_display_get_registry(display);
        wl_registry_add_listener(registry, &registryListener, &first);
        ASSERT_GE(wl_display_roundtrip(display), 0);
        ASSERT_NE(first.compositor, 0u);
        auto *surfaces = static_cast<wl_compositor *>(wl_registry_bind(registry, first.compositor, &wl_compositor_interface, 4));
        wl_surface *surface = wl_compositor_create_surface(surfaces);

        // Announcements to the caller's queue, on their way while the token
        // is handed over.
        Announcements pending;
        wl_registry *second = wl_display_get_registry(display);
        wl_registry_add_listener(second, &registryListener, &pending);
        ASSERT_GE(wl_display_flush(display), 0);

        EXPECT_EQ(WaylandActivation::activate(display, surface, c.token), c.sent);
        EXPECT_EQ(pending.dispatched, 0) << "the caller's queue was dispatched";

        ASSERT_GE(wl_display_roundtrip(display), 0);
        EXPECT_GT(pending.dispatched, 0) << "its events were kept for it";
        const QList<WaylandTestCompositor::Activation> activations = compositor.activations();
        if (c.sent) {
            ASSERT_EQ(activations.size(), 1);
            EXPECT_EQ(activations[0].token, c.token);
            EXPECT_EQ(activations[0].surfaceID, wl_proxy_get_id(reinterpret_cast<wl_proxy *>(surface)));
        } else {
            EXPECT_TRUE(activations.isEmpty());
        }

        wl_surface_destroy(surface);
        wl_compositor_destroy(surfaces);
        wl_registry_destroy(second);
        wl_registry_destroy(registry);
        wl_display_disconnect(display);
    }
}
