#include "platform/WindowSystem.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QWindow>
#include <QtGlobal>

#include <wayland-client.h>

#include <cstring>

namespace quelvar::WindowSystem {

namespace {

bool startsOnWayland()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty())
        return platform.startsWith("wayland");
    // Without a choice, Qt follows the session type.
    return qgetenv("XDG_SESSION_TYPE") == "wayland";
}

void onGlobal(void *data, wl_registry *, uint32_t, const char *interface, uint32_t)
{
    if (std::strcmp(interface, "zxdg_decoration_manager_v1") == 0)
        *static_cast<bool *>(data) = true;
}

void onGlobalRemove(void *, wl_registry *, uint32_t) {}

const wl_registry_listener registryListener{onGlobal, onGlobalRemove};

bool ownFrames = false;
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

} // namespace

bool compositorDecoratesWindows()
{
    wl_display *display = wl_display_connect(nullptr);
    if (!display)
        return false;
    bool found = false;
    wl_registry *registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &registryListener, &found);
    const bool answered = wl_display_roundtrip(display) >= 0;
    wl_registry_destroy(registry);
    wl_display_disconnect(display);
    return answered && found;
}

void prepareForWayland()
{
    if (!startsOnWayland() || qEnvironmentVariableIsSet("QT_WAYLAND_DISABLE_WINDOWDECORATION")
        || qEnvironmentVariableIsSet("QT_WAYLAND_CLIENT_BUFFER_INTEGRATION"))
        return;
    if (compositorDecoratesWindows()) {
        qputenv("QT_WAYLAND_DISABLE_WINDOWDECORATION", "1");
        return;
    }
    qputenv("QT_WAYLAND_CLIENT_BUFFER_INTEGRATION", "none");
    earlierHandler = qInstallMessageHandler(withoutBufferIntegrationNotices);
    ownFrames = true;
}

bool drawsOwnFrames()
{
    return ownFrames;
}

bool compositorPlacesWindows()
{
    return QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void activate(QWindow *window, const QString &activationToken)
{
    if (!window)
        return;
    // Qt's Wayland shell takes a token handed to the process from the
    // environment variable the desktop uses for it; it is cleared again so
    // no process started later inherits a spent token.
    const bool handOver = compositorPlacesWindows() && !activationToken.isEmpty();
    if (handOver)
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    window->requestActivate();
    if (handOver)
        qunsetenv("XDG_ACTIVATION_TOKEN");
}

} // namespace quelvar::WindowSystem
