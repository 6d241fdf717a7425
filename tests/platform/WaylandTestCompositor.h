#pragma once

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <memory>

namespace quelvar::test {

// A Wayland compositor on a thread of its own with one client connection:
// it offers wl_compositor (surfaces and nothing else) and, when asked to,
// xdg_activation_v1, whose activate requests it records.
class WaylandTestCompositor {
public:
    struct Activation {
        QByteArray token;
        // The object id of the surface, as the client numbered it.
        uint32_t surfaceID = 0;
    };

    explicit WaylandTestCompositor(bool offersActivation);
    ~WaylandTestCompositor();
    WaylandTestCompositor(const WaylandTestCompositor &) = delete;
    WaylandTestCompositor &operator=(const WaylandTestCompositor &) = delete;

    // The client's end of the connection (wl_display_connect_to_fd takes it).
    int clientSocket() const;

    // The activate requests so far.
    QList<Activation> activations() const;

    struct State;

private:
    std::unique_ptr<State> m_state;
};

} // namespace quelvar::test
