#pragma once

#include "core/BlockingWork.h"
#include "platform/ApplicationActivation.h"
#include "platform/Updater.h"
#include "services/Keychain.h"
#include "state/AppModel.h"
#include "state/ArenaController.h"
#include "state/AppUpdater.h"
#include "state/ChatSession.h"
#include "support/MemoryStorage.h"
#include "support/ScratchHome.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QThreadPool>

#include <gtest/gtest.h>

#include <memory>

namespace quelvar::test {

class ScriptedFolderPicker final : public FolderPicker {
public:
    std::optional<QString> answer;
    int asked = 0;
    std::optional<QString> chooseFolder(const QString &, const QString &) override
    {
        ++asked;
        return answer;
    }
};

// An application model in a scratch home with in-memory ports, on the main
// route, beside an update controller over a scripted updater.
class AppModelFixture : public ::testing::Test {
protected:
    AppModelFixture()
    {
        // The key cache is process-wide: a key saved under an earlier test's
        // scratch home must not reach this one.
        Keychain::resetCacheForTesting();
        app = makeApp();
        app->setRoute(AppModel::Route::main);
        updater = std::make_unique<AppUpdater>(&manualUpdater, &activation);
    }

    // A model over the fixture's ports, started from what the scratch home
    // holds (as a launch would).
    std::unique_ptr<AppModel> makeApp()
    {
        auto model = std::make_unique<AppModel>(memoryPorts());
        // No network and no agent search: an empty catalog at once.
        AppModel::Services services;
        services.fetchModels = [](bool) { return emptyCatalog(); };
        services.bundledCodexCandidates = [] { return QStringList(); };
        services.locateCodex = [](const std::optional<QString> &) { return std::optional<QString>(); };
        model->setServices(services);
        return model;
    }

    // In-memory ports over this fixture's storage and folder picker.
    AppModelPorts memoryPorts()
    {
        AppModelPorts ports;
        ports.runMigration = [] {};
        ports.startReliabilityMonitor = [] {};
        ports.markCleanExit = [] {};
        ports.setTelemetryEnabled = [](bool) {};
        ports.onTermination = [](std::function<void()>) {};
        ports.storage = storage;
        ports.folderPicker = picker;
        ports.makeCompanion = makeCompanion;
        return ports;
    }
    static QCoro::Task<BrenvaldiumAPI::FetchModelsResult> emptyCatalog() { co_return {}; }

    // Replaces `app` with a model over `ports` on the main route, whose agent
    // search finds nothing. With `realGateway` its catalog and prices come
    // from the gateway (point BRENVALDIUM_BASE_URL at a stub), else the
    // catalog is empty at once.
    void remakeApp(AppModelPorts ports, bool realGateway)
    {
        app = std::make_unique<AppModel>(std::move(ports));
        AppModel::Services services;
        if (!realGateway)
            services.fetchModels = [](bool) { return emptyCatalog(); };
        services.bundledCodexCandidates = [] { return QStringList(); };
        services.locateCodex = [](const std::optional<QString> &) { return std::optional<QString>(); };
        app->setServices(services);
        app->setRoute(AppModel::Route::main);
    }
    ~AppModelFixture() override
    {
        updater.reset();
        app.reset();
        drainBackgroundWork();
        Keychain::resetCacheForTesting();
    }

    // Lets the sessions' background Git reads finish and hop back, so no
    // coroutine is left waiting when the test ends.
    static void drainBackgroundWork()
    {
        for (int i = 0; i < 4; ++i) {
            BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs);
            ArenaController::worktreeQueue()->waitForDone(quelvar::test::waitCeilingMs);
            AppModel::worktreeRemovalQueue()->waitForDone(quelvar::test::waitCeilingMs);
            BlockingWork::promptQueue()->waitForDone(quelvar::test::waitCeilingMs);
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    // A real folder registered as a repository.
    Repository addFolder(const QString &name) { return app->addRepository(newFolder(name)); }
    // A real folder, not registered.
    QString newFolder(const QString &name)
    {
        auto dir = std::make_unique<QTemporaryDir>();
        const QString path = dir->filePath(name);
        QDir().mkpath(path);
        folders.push_back(std::move(dir));
        return path;
    }

    ScratchHome home;
    std::vector<std::unique_ptr<QTemporaryDir>> folders;
    std::shared_ptr<MemoryStorage> storage = std::make_shared<MemoryStorage>();
    std::shared_ptr<ScriptedFolderPicker> picker = std::make_shared<ScriptedFolderPicker>();
    // The companion service of models made from here on (none by default).
    std::function<std::unique_ptr<CompanionService>(AppModel &)> makeCompanion;
    std::unique_ptr<AppModel> app;
    ApplicationActivation activation;
    ManualUpdater manualUpdater;
    std::unique_ptr<AppUpdater> updater;
};

} // namespace quelvar::test
