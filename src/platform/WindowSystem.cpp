#include "platform/WindowSystem.h"

#include "platform/WaylandActivation.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QGuiApplication>
#include <QWindow>
#include <QtGlobal>
#include <qpa/qplatformnativeinterface.h>

#include <wayland-client.h>

#include <cstring>

namespace quelvar::WindowSystem {

namespace {

// The platform chosen for Qt: a -platform argument, else QT_QPA_PLATFORM;
// empty when neither names one.
QByteArray chosenPlatform(int argc, char **argv)
{
    for (int i = 1; i + 1 < argc; ++i) {
        const QByteArrayView argument(argv[i]);
        if (argument == "-platform" || argument == "--platform")
            return QByteArray(argv[i + 1]);
    }
    return qgetenv("QT_QPA_PLATFORM");
}

// Whether Qt may pick Wayland. A chosen platform list says so by naming it;
// without a choice Qt follows the session type and takes a named or
// handed-over Wayland display. Saying yes too often costs only the probe:
// what is set for Wayland does nothing on X11, and frames are decided on
// the platform Qt really runs.
bool mayStartOnWayland(int argc, char **argv)
{
    const QByteArray platform = chosenPlatform(argc, argv);
    if (!platform.isEmpty())
        return platform.contains("wayland");
    const QByteArray session = qgetenv("XDG_SESSION_TYPE");
    if (session == "x11")
        return false;
    return session == "wayland" || qEnvironmentVariableIsSet("WAYLAND_DISPLAY")
           || qEnvironmentVariableIsSet("WAYLAND_SOCKET");
}

void onGlobal(void *data, wl_registry *, uint32_t, const char *interface, uint32_t)
{
    if (std::strcmp(interface, "zxdg_decoration_manager_v1") == 0)
        *static_cast<bool *>(data) = true;
}

void onGlobalRemove(void *, wl_registry *, uint32_t) {}

const wl_registry_listener registryListener{onGlobal, onGlobalRemove};

bool framesLeftToUs = false;
QtMessageHandler earlierHandler = nullptr;

// Qt reports the buffer integration it was told to leave out as one it
// failed to load, and then lists the ones it has: neither is news.
void withoutBufferIntegrationNotices(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (type == QtWarningMsg && context.category && std::strcmp(context.category, "qt.qpa.wayland") == 0
        && (message.startsWith(QLatin1String("Failed to load client buffer integration"))
            || message.startsWith(QLatin1String("Available client buffer integrations"))))
        return;
    if (earlierHandler)
        earlierHandler(type, context, message);
}

// Hands `token` to the Wayland compositor for `window`'s surface, on the
// connection Qt holds. A window Qt has not made its surface for yet cannot
// be named to the compositor.
bool activateThroughCompositor(QWindow *window, const QString &token)
{
    if (!compositorPlacesWindows() || !window->handle())
        return false;
    QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
    if (!native)
        return false;
    auto *display = static_cast<wl_display *>(native->nativeResourceForIntegration("wl_display"));
    auto *surface = static_cast<wl_surface *>(native->nativeResourceForWindow("surface", window));
    return WaylandActivation::activate(display, surface, token.toUtf8());
}

TokenActivation &tokenActivation()
{
    static TokenActivation current = activateThroughCompositor;
    return current;
}

} // namespace

std::optional<bool> compositorDecoratesWindows()
{
    // A handed-over connection is taken by whoever connects first, whatever
    // display they name: it stays Qt's.
    if (qEnvironmentVariableIsSet("WAYLAND_SOCKET"))
        return std::nullopt;
    wl_display *display = wl_display_connect(nullptr);
    if (!display)
        return std::nullopt;
    bool found = false;
    wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &found);
    const bool answered = wl_display_roundtrip(display) >= 0;
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    if (!answered)
        return std::nullopt;
    return found;
}

void prepareForWayland(int argc, char **argv)
{
    if (!mayStartOnWayland(argc, argv) || qEnvironmentVariableIsSet("QT_WAYLAND_DISABLE_WINDOWDECORATION")
        || qEnvironmentVariableIsSet("QT_WAYLAND_CLIENT_BUFFER_INTEGRATION"))
        return;
    const std::optional<bool> decorates = compositorDecoratesWindows();
    if (!decorates)
        return;
    if (*decorates) {
        qputenv("QT_WAYLAND_DISABLE_WINDOWDECORATION", "1");
        return;
    }
    qputenv("QT_WAYLAND_CLIENT_BUFFER_INTEGRATION", "none");
    earlierHandler = qInstallMessageHandler(withoutBufferIntegrationNotices);
    framesLeftToUs = true;
}

bool drawsOwnFrames()
{
    return framesLeftToUs && compositorPlacesWindows();
}

bool compositorPlacesWindows()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void activate(QWindow *window, const QString &activationToken)
{
    if (!window)
        return;
    if (!activationToken.isEmpty() && tokenActivation()(window, activationToken))
        return;
    window->requestActivate();
}

void setTokenActivation(TokenActivation activation)
{
    tokenActivation() = activation ? std::move(activation) : TokenActivation(activateThroughCompositor);
}

} // namespace quelvar::WindowSystem
