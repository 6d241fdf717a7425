#include "LoggedSessionStorage.h"
#include "NotifierPort.h"

#include "companion/CompanionHost.h"
#include "core/UserDefaults.h"
#include "platform/ApplicationActivation.h"
#include "platform/ChildEnvironment.h"
#include "platform/ChildProcessGuard.h"
#include "platform/FreeMemory.h"
#include "platform/DescriptorLimit.h"
#include "platform/DesktopAppearance.h"
#include "platform/FeedUpdater.h"
#include "platform/SleepInhibitor.h"
#include "platform/TerminationSignals.h"
#include "platform/WindowSystem.h"
#include "services/Diagnostics.h"
#include "services/Migration.h"
#include "services/ProcessLifecycle.h"
#include "services/SessionStore.h"
#include "services/StoreLockWait.h"
#include "services/git/ConfirmedRemovals.h"
#include "state/AppModel.h"
#include "state/AppUpdater.h"
#include "state/Notifier.h"
#include "theme/Symbols.h"
#include "theme/ThemeController.h"
#include "views/components/EmptyPasteGuard.h"
#include "views/shell/ApplicationState.h"
#include "views/shell/FolderDialogPicker.h"
#include "views/shell/MainWindow.h"
#include "views/shell/MenuCommands.h"
#include "views/shell/StartWaitWindow.h"
#include "views/shell/WindowFrames.h"
#include "views/settings/SettingsWindow.h"

#include <QApplication>
#include <QDBusConnection>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QPointer>

#include <memory>

Q_LOGGING_CATEGORY(lcApp, "quelvar.app")

using namespace quelvar;

namespace {

// How long this instance may take to end once its quit has begun: the Git
// work the quit waits for, then writing every session and stopping what it
// started.
constexpr std::chrono::milliseconds endsWithin =
    std::chrono::milliseconds(AppModel::quitGitWaitMs) + std::chrono::seconds(10);
// How much longer than an ending instance said a start waits for it.
constexpr std::chrono::milliseconds endingMargin = std::chrono::seconds(5);

} // namespace

int main(int argc, char *argv[])
{
    // First of all, while the environment is still the user's: what every
    // child starts from, whatever the application sets for itself later.
    ChildEnvironment::capture();
    // Large buffers (a paired device's full state, a long transcript's
    // text) give their memory back when they go.
    FreeMemory::mapLargeBlocksApart();

    // Before any thread exists: the watcher that ends what the application
    // started should the application itself end without doing so.
    ChildProcessGuard::start(ProcessLifecycle::defaultGrace);
    // Room for many connections and files: a desktop session starts
    // programs with a low soft limit on open files.
    DescriptorLimit::raiseSoftLimit();

    // The application paints with the CPU: on Wayland, keep the GPU driver
    // stack out of the process where the compositor draws the title bars.
    WindowSystem::prepareForWayland(argc, argv);
    QApplication application(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quelvar"));
    QApplication::setOrganizationName(QStringLiteral("Quelvar"));
    QApplication::setApplicationVersion(QStringLiteral(QUELVAR_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("quelvar"));
    EmptyPasteGuard::install();
    if (WindowSystem::drawsOwnFrames()) {
        WindowFrames::install();
        qCInfo(lcApp) << "the compositor draws no window frames: the application draws them";
    }

    // A logout, `kill` or Ctrl-C ends the application whatever window or
    // question is open. The event loop ends without asking any window to
    // close: a window's close request may ask its user (the arena's
    // "Discard arena results?") or refuse while a result is merged, and
    // nobody is there to answer. The application model's quit hook
    // (aboutToQuit) still runs as for the Quit command: it tears the open
    // arenas down, lets an adoption's merge finish and writes every session.
    // While the start still waits for the store, it ends the start instead.
    TerminationSignals signals_;
    QEventLoop storeWait;
    bool startEnded = false;
    QObject::connect(&signals_, &TerminationSignals::terminationRequested, &application, [&](int sig) {
        qCInfo(lcApp) << "termination signal" << sig << "- quitting";
        if (storeWait.isRunning()) {
            startEnded = true;
            storeWait.quit();
            return;
        }
        QCoreApplication::exit(0);
    });

    // One instance owns the sessions. The migration runs first, before
    // anything (the store's lock included) touches the support folder. An
    // instance whose quit has begun (its windows may be gone while it
    // finishes its Git work and writes its sessions) is waited for, in the
    // event loop, with a window that says so and lets the user give up.
    Migration::runIfNeeded();
    StoreLockWait lockWait(endingMargin);
    std::unique_ptr<StartWaitWindow> waitWindow;
    QObject::connect(&lockWait, &StoreLockWait::waiting, [&](const QString &ending) {
        qCInfo(lcApp).noquote() << "waiting for the instance that is quitting to end:" << ending;
        // The scheme the windows will have, as far as it is known before
        // the application model: the desktop's preference comes later.
        const auto appearance =
            fromRawValue<Appearance>(openUserDefaults()->value(QLatin1String(AppModel::appearanceKey)).toString());
        Theme::setScheme(ThemeController::schemeFor(appearance.value_or(Appearance::light), std::nullopt,
                                                    ThemeController::paletteIsDark()));
        waitWindow = std::make_unique<StartWaitWindow>();
        QObject::connect(waitWindow.get(), &StartWaitWindow::quitRequested, &storeWait, [&] {
            qCInfo(lcApp) << "quit while waiting for the instance that is quitting";
            startEnded = true;
            storeWait.quit();
        });
        waitWindow->show();
    });
    QObject::connect(&lockWait, &StoreLockWait::finished, &storeWait, &QEventLoop::quit);
    lockWait.start();
    if (!lockWait.result())
        storeWait.exec();
    if (startEnded) {
        // Nothing was written: the store was never this instance's.
        lockWait.stop();
        return 0;
    }
    const QString holder = lockWait.detail();
    const SessionStore::LockResult lock = *lockWait.result();
    if (lock != SessionStore::LockResult::held) {
        waitWindow.reset();
        // Never run without a place to save the sessions.
        const QString text =
            lock == SessionStore::LockResult::unwritable
                ? QStringLiteral("Quelvar cannot save your sessions in %1. Make the folder writable and start "
                                 "Quelvar again; this one will quit.")
                      .arg(holder)
                : QStringLiteral("Quelvar is already running (%1). Only one instance can keep your "
                                 "sessions; this one will quit.")
                      .arg(holder.isEmpty() ? QStringLiteral("another process") : holder);
        qCWarning(lcApp).noquote() << text;
        // Without a screen (the offscreen platform) nobody could close a box.
        if (QGuiApplication::platformName() != QLatin1String("offscreen"))
            QMessageBox::critical(nullptr, QStringLiteral("Quelvar"), text);
        return 1;
    }

    // This instance owns the support folder now: what a crash left of an
    // earlier run's short-lived files goes.
    GitService::removeStrayTemporaryFiles();

    // Before the application model's own quit hook: from the moment the
    // quit begins, a start meanwhile waits for this instance to end.
    QObject::connect(&application, &QCoreApplication::aboutToQuit, [] { SessionStore::markEnding(endsWithin); });

    ApplicationActivation &activation = *ApplicationActivation::shared();
    followApplicationState(activation);

    // The root state, then the update controller, both before the first
    // window shows.
    auto folderPicker = std::make_shared<FolderDialogPicker>();
    AppModelPorts ports;
    ports.storage = std::make_shared<LoggedSessionStorage>(SessionStorage::standard());
    ports.folderPicker = folderPicker;
    ports.notifier = std::make_shared<NotifierPort>(Notifier::shared());
    // The companion host on its standard port; the model starts it when the
    // user switched companion access on. Keep-awake asks the desktop's
    // inhibit portal, else logind.
    ports.makeCompanion = [](AppModel &model) {
        CompanionHost::Options options;
        options.awake = std::make_shared<SleepInhibitor>(QDBusConnection::sessionBus(), QDBusConnection::systemBus(),
                                                         [](const QString &line) { Diagnostics::record(line); });
        return std::make_unique<CompanionHost>(model, std::move(options));
    };
    AppModel app(std::move(ports));
    // The cached catalog, the agent lookup and the first catalog fetch.
    app.startRuntimeAndCatalog();
    // Back in front: look for the agent again while it is missing, and
    // refetch a catalog older than ten minutes.
    QObject::connect(&activation, &ApplicationActivation::becameActive, &app, [&app] {
        if (!app.codexAvailable())
            app.resolveCodex();
        app.refreshModelsIfNeeded(false);
    });

    // The appearance of every window, following the desktop's light or dark
    // preference when the setting is "system".
    Symbols::installFallbackTheme();
    DesktopAppearance desktopAppearance;
    ThemeController theme(app, &desktopAppearance);

    FeedUpdater feed(FeedUpdater::feedFromSettings(*openUserDefaults()), QStringLiteral(QUELVAR_VERSION));
    AppUpdater updater(&feed, &activation);

    MainWindow window(app, &updater);
    folderPicker->setParentWindow(&window);
    Notifier::shared().onActivateApplication = [&window](const QString &token) { window.bringToFront(token); };

    // The settings window: a second top-level window, made when first asked
    // for, with the application model and the notifier.
    QPointer<SettingsWindow> settings;
    window.commands().openSettings = [&app, &settings, &window] {
        if (!settings) {
            settings = new SettingsWindow(app, Notifier::shared());
            settings->setAttribute(Qt::WA_DeleteOnClose);
        }
        settings->showNear(&window);
    };

    window.show();
    qCInfo(lcApp) << "main window shown";
    waitWindow.reset();

    const int code = QApplication::exec();
    delete settings.data();
    qCInfo(lcApp) << "quit cleanly";
    return code;
}
