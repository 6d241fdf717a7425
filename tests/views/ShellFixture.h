#pragma once

#include "AppModelFixture.h"
#include "support/FakeAgent.h"
#include "support/ScopedEnv.h"
#include "support/Wait.h"
#include "theme/Motion.h"
#include "views/shell/MenuCommands.h"
#include "views/shell/MainView.h"

#include <memory>

namespace quelvar::test {

// The application model of AppModelFixture with an environment key, the fake
// agent as the resolved, ready agent and a counted catalog fetch that answers
// an empty catalog, plus the menu commands, for tests of the main screen.
class ShellFixture : public AppModelFixture {
protected:
    static constexpr const char *testKey = "bv-test-key";

    ShellFixture()
    {
        Motion::setEnabled(false);
        prepare();
    }
    ~ShellFixture() override { shutDown(); }

    // A new launch over what the scratch home holds now: a new model (its
    // route read from the stored key and settings) and new menu commands.
    void relaunch()
    {
        shutDown();
        commands.reset();
        app.reset();
        drainBackgroundWork();
        app = makeApp();
        prepare();
    }

    // The catalog fetch the model makes from now on.
    void setFetch(std::function<QCoro::Task<BrenvaldiumAPI::FetchModelsResult>(bool)> fetch)
    {
        AppModel::Services services;
        services.fetchModels = std::move(fetch);
        services.bundledCodexCandidates = [] { return QStringList(); };
        services.locateCodex = [](const std::optional<QString> &) { return std::optional<QString>(); };
        app->setServices(services);
    }

    void setAgentReady(bool ready)
    {
        app->setResolvedCodexPath(ready ? std::optional(FakeAgent::executable()) : std::nullopt);
        app->setRuntimeStatus(ready ? AppModel::RuntimeStatus::ready : AppModel::RuntimeStatus::unavailable);
    }

    ShellContext context() { return ShellContext{*app, updater.get(), commands.get()}; }

    static QCoro::Task<BrenvaldiumAPI::FetchModelsResult> countedFetch(std::shared_ptr<int> fetches)
    {
        ++*fetches;
        co_return BrenvaldiumAPI::FetchModelsResult{};
    }

    std::shared_ptr<int> catalogFetches = std::make_shared<int>(0);
    ScopedEnv key{AppModel::apiKeyVariable, QByteArray(testKey)};
    FakeAgent fake;
    std::unique_ptr<MenuCommands> commands;

private:
    void prepare()
    {
        auto fetches = catalogFetches;
        setFetch([fetches](bool) { return countedFetch(fetches); });
        app->setEngineKind(EngineKind::exec);
        setAgentReady(true);
        commands = std::make_unique<MenuCommands>(*app, updater.get());
    }
    void shutDown()
    {
        // Every agent ends before the folders it works in go.
        for (const auto &session : app->sessions())
            session->shutdown();
        drainBackgroundWork();
    }
};

} // namespace quelvar::test
