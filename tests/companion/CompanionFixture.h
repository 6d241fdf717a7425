#pragma once

#include "companion/CompanionHost.h"
#include "core/Clock.h"
#include "core/UserDefaults.h"
#include "protocol/Auth.h"
#include "services/Keychain.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "support/CompanionClient.h"
#include "support/MemoryStorage.h"
#include "support/ScratchHome.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace quelvar::test {

// The paired-device registry in the credential store, and storing one.
inline std::optional<QList<protocol::PairedDevice>> storedRegistry()
{
    const auto text = Keychain::readValue(QString::fromLatin1(Keychain::companionDevicesAccount));
    if (!text)
        return std::nullopt;
    return protocol::decodeRegistry(QByteArray::fromBase64(text->toUtf8()));
}

inline void storeRegistry(const QList<protocol::PairedDevice> &devices)
{
    Keychain::saveValue(QString::fromLatin1(protocol::encodeRegistry(devices)->toBase64()),
                        QString::fromLatin1(Keychain::companionDevicesAccount));
}

// An application model in a scratch home whose companion host listens on a
// free loopback port, with a manual clock for the host's deadlines and
// broadcast passes.
class CompanionFixture : public ::testing::Test {
protected:
    CompanionFixture() { Keychain::resetCacheForTesting(); }
    ~CompanionFixture() override
    {
        clients.clear();
        app.reset();
        Keychain::resetCacheForTesting();
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    // Makes the model (and its host) with companion access switched on or
    // off, and waits for the listener when on.
    void makeApp(bool enabled = true)
    {
        openUserDefaults()->setValue(QStringLiteral("companionEnabled"), enabled);
        AppModelPorts ports;
        ports.runMigration = [] {};
        ports.startReliabilityMonitor = [] {};
        ports.markCleanExit = [] {};
        ports.setTelemetryEnabled = [](bool) {};
        ports.onTermination = [](std::function<void()>) {};
        ports.storage = storage;
        ports.makeCompanion = [this](AppModel &model) {
            auto made = std::make_unique<CompanionHost>(model, options);
            host = made.get();
            return made;
        };
        app = std::make_unique<AppModel>(std::move(ports));
        app->setRoute(AppModel::Route::main);
        if (enabled) {
            ASSERT_TRUE(waitUntil([this] { return host->isListening(); }));
        }
    }

    CompanionClient &connect()
    {
        clients.push_back(std::make_unique<CompanionClient>());
        EXPECT_TRUE(clients.back()->connectTo(host->serverPort()));
        return *clients.back();
    }

    // A device paired with the pairing secret; its first full state taken.
    CompanionClient &paired(const QString &name = QStringLiteral("Phone"))
    {
        CompanionClient &client = connect();
        const auto ok = client.authenticate(host->token(), std::nullopt, name);
        EXPECT_TRUE(ok && ok->value("type").toString() == "authOK");
        const auto sessions = client.nextSealed();
        EXPECT_TRUE(sessions && sessions->value("type").toString() == "sessions");
        return client;
    }
    // A device paired now, its connection closed: its token.
    QString pairedToken(const QString &name = QStringLiteral("Phone"))
    {
        CompanionClient &client = paired(name);
        client.socket().close();
        return host->devices().last().token;
    }

    // A registered repository folder and a session on it.
    std::shared_ptr<ChatSession> newSession(const QString &title = QStringLiteral("Session"))
    {
        if (!repository) {
            folder = std::make_unique<QTemporaryDir>();
            repository = app->addRepository(folder->path());
        }
        auto session = app->createSession(*repository, false, true);
        session->setTitle(title);
        return session;
    }

    // One broadcast period on the manual clock.
    void pass() { clock.advance(CompanionHost::broadcastPeriod); }

    std::shared_ptr<ChatSession> sessionWithID(const QString &id) const
    {
        for (const auto &s : app->sessions())
            if (s->id().toString(QUuid::WithoutBraces).toUpper() == id)
                return s;
        return nullptr;
    }

    ScratchHome home;
    // Where the model keeps its sessions; set before makeApp().
    std::shared_ptr<SessionStorage> storage = std::make_shared<MemoryStorage>();
    ManualClock clock;
    ScopedClock scopedClock{&clock};
    // A free loopback port. Every test connects from 127.0.0.1, as often
    // as it needs to: the newcomers' rates, of an address and of all
    // together, are left unbounded unless a test bounds them.
    CompanionHost::Options options = [] {
        CompanionHost::Options o;
        o.port = 0;
        o.address = QHostAddress::LocalHost;
        o.newcomersPerSecond = 1e9;
        o.newcomersPerSecondAtLeast = 1e9;
        o.newcomersPerSecondPerAddress = 1e9;
        // Time stands still for the host: its pacing by the GUI thread's
        // work would wait for it.
        o.guiThreadWork = [] { return std::optional<std::chrono::microseconds>(); };
        o.trustedNewcomersPerSecondPerAddress = 1e9;
        return o;
    }();
    std::unique_ptr<AppModel> app;
    CompanionHost *host = nullptr;
    std::unique_ptr<QTemporaryDir> folder;
    std::optional<Repository> repository;
    std::vector<std::unique_ptr<CompanionClient>> clients;
};

} // namespace quelvar::test
