#include "platform/WindowSystem.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QGuiApplication>
#include <QWindow>
#include <QtGlobal>

#include <wayland-client.h>

#include <cstring>

namespace quelvar::WindowSystem {

namespace {

constexpr char activationTokenVariable[] = "XDG_ACTIVATION_TOKEN";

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
    if (!compositorPlacesWindows()) {
        window->requestActivate();
        return;
    }
    withActivationToken(activationToken, [window] { window->requestActivate(); });
}

void withActivationToken(const QString &activationToken, const std::function<void()> &request)
{
    if (activationToken.isEmpty()) {
        request();
        return;
    }
    // qputenv and qunsetenv hold the lock Qt reads its environment under;
    // no code of ours reads the environment after start-up.
    qputenv(activationTokenVariable, activationToken.toUtf8());
    request();
    qunsetenv(activationTokenVariable);
}

} // namespace quelvar::WindowSystem
