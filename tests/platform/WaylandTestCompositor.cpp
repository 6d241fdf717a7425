/*
 * Runs a Wayland display on a background thread and serves one client over a socket pair,
 * recording the activation requests that arrive. The globals and the client are set up before the
 * thread starts, and from then on the request handlers run on that thread. The recorded list is
 * shared with the test's thread, so both sides reach it under the mutex. Destruction ends the
 * event loop and joins the thread before it tears down the clients and the display.
 */
#include "WaylandTestCompositor.h"

#include "xdg-activation-v1-server.h"

#include <wayland-server.h>

#include <mutex>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace quelvar::test {

struct WaylandTestCompositor::State {
    wl_display *display = nullptr;
    int clientSocket = -1;
    std::thread thread;
    mutable std::mutex mutex;
    QList<Activation> activations;
};

namespace {

void destroyResource(wl_client *, wl_resource *resource)
{
    wl_resource_destroy(resource);
}

// Only destroy has a handler; the remaining entries are null, so a client must not send other
// surface requests.
const struct wl_surface_interface surfaceRequests = {destroyResource};

void createSurface(wl_client *client, wl_resource *compositor, uint32_t id)
{
    wl_resource *surface = wl_resource_create(client, &wl_surface_interface, wl_resource_get_version(compositor), id);
    wl_resource_set_implementation(surface, &surfaceRequests, nullptr, nullptr);
}

const struct wl_compositor_interface compositorRequests = {createSurface, nullptr};

void bindCompositor(wl_client *client, void *, uint32_t version, uint32_t id)
{
    wl_resource *resource = wl_resource_create(client, &wl_compositor_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(resource, &compositorRequests, nullptr, nullptr);
}

void activate(wl_client *, wl_resource *activation, const char *token, wl_resource *surface)
{
    // The state pointer travels from wl_global_create through the bind into the resource's user
    // data, so the state must outlive the resource.
    auto *state = static_cast<WaylandTestCompositor::State *>(wl_resource_get_user_data(activation));
    std::lock_guard lock(state->mutex);
    state->activations.append({QByteArray(token), wl_resource_get_id(surface)});
}

const struct xdg_activation_v1_interface activationRequests = {destroyResource, nullptr, activate};

void bindActivation(wl_client *client, void *data, uint32_t version, uint32_t id)
{
    wl_resource *resource = wl_resource_create(client, &xdg_activation_v1_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(resource, &activationRequests, data, nullptr);
}

} // namespace

WaylandTestCompositor::WaylandTestCompositor(bool offersActivation)
    : m_state(std::make_unique<State>())
{
    m_state->display = wl_display_create();
    wl_global_create(m_state->display, &wl_compositor_interface, 4, nullptr, bindCompositor);
    if (offersActivation)
        wl_global_create(m_state->display, &xdg_activation_v1_interface, 1, m_state.get(), bindActivation);
    int ends[2];
    // The server's end belongs to the wl_client from here on, while the other end is left to the
    // caller. If no pair can be made, clientSocket() stays -1.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
        wl_client_create(m_state->display, ends[0]);
        m_state->clientSocket = ends[1];
    }
    m_state->thread = std::thread([display = m_state->display] { wl_display_run(display); });
}

WaylandTestCompositor::~WaylandTestCompositor()
{
    wl_display_terminate(m_state->display);
    m_state->thread.join();
    wl_display_destroy_clients(m_state->display);
    wl_display_destroy(m_state->display);
}

int WaylandTestCompositor::clientSocket() const
{
    return m_state->clientSocket;
}

QList<WaylandTestCompositor::Activation> WaylandTestCompositor::activations() const
{
    std::lock_guard lock(m_state->mutex);
    return m_state->activations;
}

} // namespace quelvar::test
