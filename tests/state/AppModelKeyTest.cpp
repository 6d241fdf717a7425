/*
 * Tests how the application model finds, saves and forgets its API key, and what having a key
 * changes: the route, the first setup, agent turns and the stored sessions. A key comes from the
 * environment variable or from the credential store's file. Between that file and a test stand two
 * memories, the store's cached copy and the model's own record of a failed read, so the tests
 * reset the one and sign out or make a new model to clear the other. The fixture replaces the
 * catalog fetch and the agent search with stubs before a test body makes its model. The last test
 * starts a real shell to look at the environment it is given.
 */
#include "AppModelTest.h"

#include "core/BlockingWork.h"
#include "services/Diagnostics.h"
#include "services/Keychain.h"
#include "support/LiveTerminal.h"
#include "support/TempGitRepo.h"

#include <QFile>
#include <QSignalSpy>

using namespace quelvar;
using namespace quelvar::test;

namespace {

using Route = AppModel::Route;

class AppModelKeyTest : public AppModelTest {
protected:
    // The store's cache is static and outlives a test, so it is reset on both sides: a key cached
    // by an earlier test must not be found here, nor one from here by a later test.
    AppModelKeyTest() { Keychain::resetCacheForTesting(); }
    ~AppModelKeyTest() override { Keychain::resetCacheForTesting(); }

    // Runs while the fixture's members are being initialised, as the argument of scopedServices,
    // so it may use just the members declared above that one.
    AppModel::Services services()
    {
        AppModel::Services s;
        // The lambda captures a copy of the pointer rather than the fixture, so the counter stays
        // valid for as long as the service is held.
        auto fetches = catalogFetches;
        s.fetchModels = [fetches](bool) -> QCoro::Task<BrenvaldiumAPI::FetchModelsResult> {
            return countedFetch(fetches);
        };
        s.bundledCodexCandidates = [] { return QStringList(); };
        s.locateCodex = [](const std::optional<QString> &) { return std::optional<QString>(); };
        return s;
    }
    // The counter is a by-value parameter because a coroutine copies its parameters into its own
    // frame, while a lambda's captures stay behind in the lambda object.
    static QCoro::Task<BrenvaldiumAPI::FetchModelsResult> countedFetch(std::shared_ptr<int> fetches)
    {
        ++*fetches;
        co_return BrenvaldiumAPI::FetchModelsResult{};
    }

    // Another process writes the key file; the credential store's cached
    // copy is left alone.
    static void writeKeyFileBehindTheModel(const QByteArray &bytes)
    {
        // Saving through the store first puts a file at the key's path; its value is then
        // truncated away. The raw bytes are written with QFile because they may be invalid UTF-8,
        // which a QString could not carry.
        ASSERT_TRUE(Keychain::saveValue(QStringLiteral("x"), QLatin1String(AppModel::apiKeyAccount)));
        QFile file(Keychain::url(QLatin1String(AppModel::apiKeyAccount)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }

    // Reads the stored setting rather than the model. A missing entry is an invalid QVariant,
    // which converts to false.
    bool didChooseDefaultModel() const { return settings()->value(AppModel::didChooseDefaultModelKey).toBool(); }

    std::shared_ptr<int> catalogFetches = std::make_shared<int>(0);
    // Unset here because a key in the variable wins over the file, and a developer's own key would
    // change the results. Tests that want one nest a second ScopedEnv.
    ScopedEnv noEnvironmentKey{AppModel::apiKeyVariable, std::nullopt};
    // Must stay below catalogFetches: members are initialised in declaration order, and services()
    // copies that pointer.
    AppModel::ScopedServices scopedServices{services()};
};

// The model remembers that a stored key could not be read and does not go back to the store until
// signOut() clears that memory.
TEST_F(AppModelKeyTest, FailedStoredKeyReadIsNotRepeatedUntilSignOut)
{
    auto app = makeModel();
    EXPECT_EQ(app->apiKey(), std::nullopt);
    EXPECT_FALSE(app->hasKey());

    writeKeyFileBehindTheModel("bv-later");
    // With the store's cache gone as well, a new read would find bv-later, so the nullopt below
    // can come from the model's own memory alone.
    Keychain::resetCacheForTesting();
    EXPECT_EQ(app->apiKey(), std::nullopt);
    EXPECT_FALSE(app->hasKey());

    app->signOut(); // removes the file; write it again
    writeKeyFileBehindTheModel("bv-later");
    EXPECT_EQ(app->apiKey(), QStringLiteral("bv-later"));
    EXPECT_TRUE(app->hasKey());
}

TEST_F(AppModelKeyTest, KeySourcesAndTheirPrecedence)
{
    // In the first two columns nullopt means that the variable or file is absent, while an empty
    // array means that it is there without content. The byte 0xff cannot occur in UTF-8, so that
    // row has a file that does not decode.
    const struct {
        const char *name;
        std::optional<QByteArray> environment;
        std::optional<QByteArray> file;
        std::optional<QString> expected;
    } cases[] = {
        {"environment wins", QByteArray("bv-env"), QByteArray("bv-file"), QStringLiteral("bv-env")},
        {"empty environment is absent", QByteArray(""), QByteArray("bv-file"), QStringLiteral("bv-file")},
        {"read byte for byte", std::nullopt, QByteArray(" bv-file\n"), QStringLiteral(" bv-file\n")},
        {"empty file is no key", std::nullopt, QByteArray(""), std::nullopt},
        {"non-UTF-8 file is no key", std::nullopt, QByteArray("\xff\xfe"), std::nullopt},
        {"nothing", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Takes away the previous row's file, without which the rows that have no file of their
        // own would still find a key.
        Keychain::remove();
        if (c.file)
            writeKeyFileBehindTheModel(*c.file);
        Keychain::resetCacheForTesting();
        ScopedEnv env(AppModel::apiKeyVariable, c.environment);
        // A new model for each row, since a model that once failed to read a key would give that
        // answer again.
        auto app = makeModel();
        EXPECT_EQ(app->apiKey(), c.expected);
        EXPECT_EQ(app->hasKey(), c.expected.has_value());
    }
}

// The second argument of saveAPIKey() chooses what follows a good save: true goes to the main
// window and records the default model as chosen, false leaves both as they were.
TEST_F(AppModelKeyTest, SavingTrimsTheKeyAndSwitchesTheRoute)
{
    auto app = makeModel();
    QSignalSpy hasKey(app.get(), &AppModel::hasKeyChanged);
    // Blank text is empty once trimmed and is refused before anything happens: no signal, no
    // catalog fetch.
    EXPECT_FALSE(app->saveAPIKey(QStringLiteral("  \n "), true));
    EXPECT_FALSE(app->hasKey());
    EXPECT_EQ(hasKey.count(), 0);
    EXPECT_EQ(*catalogFetches, 0);

    // Onboarding's key step: the model step still has to come.
    ASSERT_TRUE(app->saveAPIKey(QStringLiteral("  bv-secret\n"), false));
    EXPECT_EQ(app->apiKey(), QStringLiteral("bv-secret"));
    // The store holds the trimmed text too, so a later start reads the same key that this model
    // returns.
    EXPECT_EQ(Keychain::readValue(QLatin1String(AppModel::apiKeyAccount)), QStringLiteral("bv-secret"));
    EXPECT_TRUE(app->hasKey());
    EXPECT_EQ(app->route(), Route::onboarding);
    EXPECT_FALSE(didChooseDefaultModel());
    // One fetch for the one accepted key; the refused save above added none.
    EXPECT_EQ(*catalogFetches, 1);

    // The settings' Account tab keeps the main window.
    ASSERT_TRUE(app->saveAPIKey(QStringLiteral("bv-other"), true));
    EXPECT_EQ(app->route(), Route::main);
    EXPECT_TRUE(didChooseDefaultModel());
}

TEST_F(AppModelKeyTest, AgentTurnNeedsKeyAndReadyAgent)
{
    // The key is in place throughout, so the checks below vary just the agent's path and status.
    ScopedEnv env(AppModel::apiKeyVariable, QByteArray("bv-env"));
    auto app = makeModel();
    app->setResolvedCodexPath(QStringLiteral("/usr/bin/codex"));
    EXPECT_FALSE(app->canStartAgentTurn()); // still checking
    app->setRuntimeStatus(AppModel::RuntimeStatus::ready);
    EXPECT_TRUE(app->canStartAgentTurn());
    // An empty path counts as no agent: with no new status set, taking the path away is enough to
    // refuse a turn.
    app->setResolvedCodexPath(QString());
    EXPECT_FALSE(app->canStartAgentTurn());
}

TEST_F(AppModelKeyTest, InitialSetupStartsTheGuideOnlyOnAnEmptyApplication)
{
    ScopedEnv env(AppModel::apiKeyVariable, QByteArray("bv-env"));
    auto app = makeModel();
    // A blank model ID is refused, so setup is not completed and the route stays.
    app->completeInitialSetup(QStringLiteral("   "));
    EXPECT_EQ(app->route(), Route::onboarding);

    // A guide session left from before, to show that completing the setup clears it.
    app->setFirstRunGuideSessionID(QUuid::createUuid());
    app->completeInitialSetup(QStringLiteral(" a/model\n"));
    EXPECT_EQ(app->selectedModelID(), QStringLiteral("a/model"));
    EXPECT_TRUE(didChooseDefaultModel());
    EXPECT_TRUE(app->firstRunGuideActive());
    EXPECT_EQ(app->firstRunGuideSessionID(), std::nullopt);
    EXPECT_EQ(app->route(), Route::main);

    // With a repository registered the application is no longer empty, so the same call now turns
    // the guide off.
    app->addRepository(QStringLiteral("/tmp"));
    app->completeInitialSetup(QStringLiteral("a/model"));
    EXPECT_FALSE(app->firstRunGuideActive());
}

// Setup needs a key first: without one neither the route nor the selected model changes, even for
// a usable model ID.
TEST_F(AppModelKeyTest, InitialSetupWithoutKeyDoesNothing)
{
    auto app = makeModel();
    app->completeInitialSetup(QStringLiteral("a/model"));
    EXPECT_EQ(app->route(), Route::onboarding);
    EXPECT_EQ(app->selectedModelID(), QString());
}

TEST_F(AppModelKeyTest, SignOutStopsAndWritesSessionsBeforeDroppingThem)
{
    const Repository repo = Repository::fromPath(QStringLiteral("/nonexistent/signout"));
    storage->stored = {storedSession(repo, QStringLiteral("one")), storedSession(repo, QStringLiteral("two"))};
    // Stored before the model is made, so that signing out has a key file to remove.
    ASSERT_TRUE(Keychain::save(QStringLiteral("bv-key")));
    auto app = makeModel();
    ASSERT_EQ(app->sessions().size(), 2);
    const QList<QUuid> ids{app->sessions()[0]->id(), app->sessions()[1]->id()};
    app->setSelectedSessionID(ids[0]);
    app->sessions()[0]->rename(QStringLiteral("renamed")); // a pending save
    // The loop has not turned since the rename, so its save is still to come; clearing leaves just
    // the calls that signOut() causes.
    storage->calls.clear();

    QSignalSpy sessions(app.get(), &AppModel::sessionsChanged);
    app->signOut();
    EXPECT_TRUE(app->sessions().isEmpty());
    EXPECT_EQ(app->selectedSessionID(), std::nullopt);
    EXPECT_FALSE(app->hasKey());
    EXPECT_EQ(app->route(), Route::onboarding);
    EXPECT_FALSE(didChooseDefaultModel());
    EXPECT_FALSE(QFile::exists(Keychain::url(QLatin1String(AppModel::apiKeyAccount))));
    EXPECT_EQ(app->apiKey(), std::nullopt);

    // One saveAll with both IDs in list order and the new title shows that the sessions were
    // written before the list was emptied.
    ASSERT_EQ(storage->count(StorageCall::Kind::saveAll), 1);
    const auto saveAll = std::find_if(storage->calls.begin(), storage->calls.end(),
                                      [](const StorageCall &c) { return c.kind == StorageCall::Kind::saveAll; });
    EXPECT_EQ(saveAll->ids, ids);
    EXPECT_EQ(saveAll->titles, (QStringList{"renamed", "two"}));
    EXPECT_EQ(sessions.count(), 1);

    // The dropped pending save does not come later.
    advance(30);
    // Thirty seconds is well past the 0.8 s debounce and the 10 s limit on a session's saves, so a
    // timer left behind would have fired.
    EXPECT_EQ(storage->count(StorageCall::Kind::save), 0);

    // An empty list is announced all the same.
    app->signOut();
    EXPECT_EQ(sessions.count(), 2);
}

TEST_F(AppModelKeyTest, InteractiveMarkAndGuideCompletionRunOnce)
{
    auto app = makeModel();
    // Compared with a baseline because earlier launches may already be counted; [] gives zero for
    // a metric that has no entry yet.
    const auto before = Diagnostics::loadMetrics().counts[Diagnostics::Metric::launchInteractive];
    advance(1.5);
    app->markInteractive();
    app->markInteractive();
    const Diagnostics::Metrics metrics = Diagnostics::loadMetrics();
    EXPECT_EQ(metrics.counts.at(Diagnostics::Metric::launchInteractive), before + 1);
    // The latency runs on the manual clock from the model's creation: 1.5 s is recorded as 1500
    // ms, and the second call adds no count.
    EXPECT_EQ(metrics.latencyMS.at(Diagnostics::Metric::launchInteractive).back(), 1500);

    app->setFirstRunGuideActive(true);
    app->setFirstRunGuideSessionID(QUuid::createUuid());
    app->completeFirstRunGuide();
    EXPECT_FALSE(app->firstRunGuideActive());
    EXPECT_EQ(app->firstRunGuideSessionID(), std::nullopt);
    EXPECT_FALSE(settings()->contains(AppModel::firstRunGuideSessionKey));
}

TEST_F(AppModelKeyTest, FirstRunSessionIsPinnedIsolatedAndRetriedOnlyWhenIdle)
{
    TempGitRepo repo;
    auto app = makeModel();
    const Repository registered = app->addRepository(repo.path());
    // Defaults unlike what the guided session needs, so the values checked below cannot have come
    // from them.
    app->setApprovalPolicy(ApprovalPolicy::never);
    app->setSandbox(SandboxMode::readOnly);

    auto session = app->newFirstRunSession(registered);
    EXPECT_EQ(app->firstRunGuideSessionID(), session->id());
    EXPECT_EQ(session->sandbox(), SandboxMode::workspaceWrite);
    EXPECT_EQ(session->approvalPolicy(), ApprovalPolicy::onRequest);
    EXPECT_EQ(session->trustProfile(), TrustProfile::balanced);
    EXPECT_TRUE(session->workspacePreparationInProgress());

    // Still preparing: the retry leaves it alone.
    app->retryFirstRunIsolation();
    // Git works on the utility queue and its result is handed back to this thread, so each pass
    // gives the queue up to 100 ms and then looks again.
    ASSERT_TRUE(waitUntil(
        [&] {
            BlockingWork::utilityQueue()->waitForDone(100);
            return !session->workspacePreparationInProgress();
        },
        quelvar::test::waitCeilingMs));
    EXPECT_TRUE(session->worktreePath().has_value());
}

} // namespace

TEST_F(AppModelKeyTest, TheTerminalsShellNeverSeesTheSavedKey)
{
    auto app = makeModel();
    // A distinctive value, so that finding it in the shell's environment could not be chance.
    ASSERT_TRUE(app->saveAPIKey(QStringLiteral("bv-terminal-secret-7f3a"), true));
    QTemporaryDir folder;
    LiveTerminal t;
    ASSERT_TRUE(t.start(folder.path()));
    ASSERT_TRUE(t.ready());
    // The relative name lands in the folder the terminal was started in, where the test can read
    // it without going through the screen.
    ASSERT_TRUE(t.run(QStringLiteral("env > env.txt")));
    QFile env(folder.filePath(QStringLiteral("env.txt")));
    ASSERT_TRUE(env.open(QIODevice::ReadOnly));
    const QByteArray seen = env.readAll();
    // Shows that the file really holds an environment. Without this, an empty file would satisfy
    // the check for the missing key.
    EXPECT_TRUE(seen.contains("TERM=xterm-256color"));
    EXPECT_FALSE(seen.contains("bv-terminal-secret-7f3a"));
}
