/*
 * Checks how the app model's settings and repository list survive in the settings store, and when
 * a change is announced. The tests share one pattern: seed or clear the store, build a model with
 * makeModel(), call its setters or repository methods, then compare the model's state, the stored
 * values and the signal counts. Anything a model should load must be stored before makeModel()
 * runs, and a second model over the same store stands in for the next launch. The repository tests
 * add a temporary directory, so that real folders, links and plain files can be told from paths
 * that do not exist.
 */
#include "AppModelTest.h"

#include "core/Uuid.h"

#include <QDir>
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>

using namespace quelvar;
using namespace quelvar::test;

namespace {

class AppModelSettingsTest : public AppModelTest {};

// One setting: how to assign a value different from the fresh default, the
// key it lands in and the stored text.
struct SettingCase {
    const char *key;
    void (AppModel::*signal)();
    std::function<void(AppModel &)> assignDefault; // the fresh model's own value
    std::function<void(AppModel &)> assignOther;
    // Not compared for the guide session ID, whose default of none leaves no key behind.
    QString storedDefault;
    QString storedOther;
};

// Each table row runs the same steps: assign the default, assign another value, repeat it, then
// reload in a second model. A new setting needs a row whose assignDefault matches a fresh model's
// value, or the first signal count is 1 instead of 0.
TEST_F(AppModelSettingsTest, EveryAssignmentWritesItsKeyButOnlyAChangeNotifies)
{
    // Upper case matters: the stored text is compared with this same string, so the ID has to come
    // back from parsing and storing in exactly this form.
    const QString id = QStringLiteral("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");
    const SettingCase cases[] = {
        {"selectedModelID", &AppModel::selectedModelIDChanged, [](AppModel &a) { a.setSelectedModelID({}); },
         [](AppModel &a) { a.setSelectedModelID("openai/x"); }, "", "openai/x"},
        {"sandboxMode", &AppModel::sandboxChanged, [](AppModel &a) { a.setSandbox(SandboxMode::workspaceWrite); },
         [](AppModel &a) { a.setSandbox(SandboxMode::readOnly); }, "workspace-write", "read-only"},
        {"wireAPI", &AppModel::wireAPIChanged, [](AppModel &a) { a.setWireAPI(WireAPI::providerDefault); },
         [](AppModel &a) { a.setWireAPI(WireAPI::chat); }, "providerDefault", "chat"},
        {"approvalPolicy", &AppModel::approvalPolicyChanged,
         [](AppModel &a) { a.setApprovalPolicy(ApprovalPolicy::onRequest); },
         [](AppModel &a) { a.setApprovalPolicy(ApprovalPolicy::onFailure); }, "on-request", "on-failure"},
        {"engineKind", &AppModel::engineKindChanged, [](AppModel &a) { a.setEngineKind(EngineKind::appServer); },
         [](AppModel &a) { a.setEngineKind(EngineKind::exec); }, "appServer", "exec"},
        {"isolateSessions", &AppModel::isolateSessionsChanged, [](AppModel &a) { a.setIsolateSessions(false); },
         [](AppModel &a) { a.setIsolateSessions(true); }, "false", "true"},
        {"appearance", &AppModel::appearanceChanged, [](AppModel &a) { a.setAppearance(Appearance::light); },
         [](AppModel &a) { a.setAppearance(Appearance::dark); }, "light", "dark"},
        {"codexPathOverride", &AppModel::codexPathOverrideChanged, [](AppModel &a) { a.setCodexPathOverride({}); },
         [](AppModel &a) { a.setCodexPathOverride("/opt/codex"); }, "", "/opt/codex"},
        {"sessionBudget", &AppModel::sessionBudgetChanged, [](AppModel &a) { a.setSessionBudget(0); },
         [](AppModel &a) { a.setSessionBudget(12.5); }, "0", "12.5"},
        {"firstRunGuideActive.v1", &AppModel::firstRunGuideActiveChanged,
         [](AppModel &a) { a.setFirstRunGuideActive(false); }, [](AppModel &a) { a.setFirstRunGuideActive(true); },
         "false", "true"},
        {"firstRunGuideSessionID.v1", &AppModel::firstRunGuideSessionIDChanged,
         [](AppModel &a) { a.setFirstRunGuideSessionID(std::nullopt); },
         [id](AppModel &a) { a.setFirstRunGuideSessionID(parseUuid(id)); }, "", id},
    };
    for (const SettingCase &c : cases) {
        SCOPED_TRACE(c.key);
        // Declared before the models so that it is destroyed after them, at the end of each row.
        ScratchHome caseHome;
        auto app = makeModel();
        QSignalSpy spy(app.get(), c.signal);
        const QString key = QLatin1String(c.key);

        // Equal value: written all the same, nobody notified.
        settings()->remove(key);
        // The key was just removed, so a value found below can only come from this assignment.
        c.assignDefault(*app);
        EXPECT_EQ(spy.count(), 0);
        if (key == QLatin1String(AppModel::firstRunGuideSessionKey)) {
            EXPECT_FALSE(settings()->contains(key)); // none removes the key
        } else {
            EXPECT_EQ(settings()->value(key).toString(), c.storedDefault);
        }

        c.assignOther(*app);
        // The spy counts from its creation: 0 after the equal value, 1 after this change, and
        // still 1 once the same value is assigned again.
        EXPECT_EQ(spy.count(), 1);
        EXPECT_EQ(settings()->value(key).toString(), c.storedOther);
        c.assignOther(*app);
        EXPECT_EQ(spy.count(), 1);

        // The next launch reads it back: going back to the default is a change.
        auto next = makeModel();
        // Attached after construction, so signals sent while loading would not count. Had the
        // second model missed the stored value, it would hold the default already and the
        // assignment below would notify nobody.
        QSignalSpy nextSpy(next.get(), c.signal);
        c.assignDefault(*next);
        EXPECT_EQ(nextSpy.count(), 1);
    }
}

TEST_F(AppModelSettingsTest, TelemetrySwitchIsHandedToTheServiceEveryTime)
{
    auto app = makeModel();
    QSignalSpy spy(app.get(), &AppModel::telemetryEnabledChanged);
    // Drops whatever was logged while the model was built, leaving only the entries of the three
    // calls below.
    startupLog->clear();
    app->setTelemetryEnabled(false);
    app->setTelemetryEnabled(true);
    app->setTelemetryEnabled(true);
    EXPECT_EQ(*startupLog, QStringList({"telemetry:off", "telemetry:on", "telemetry:on"}));
    // A fresh model has telemetry off, so of the calls off, on, on only the second changes the
    // value, though all three reach the service.
    EXPECT_EQ(spy.count(), 1);
}

TEST_F(AppModelSettingsTest, ChangingADefaultLeavesExistingSessionsAlone)
{
    auto app = makeModel();
    const Repository repo = app->addRepository(QStringLiteral("/nonexistent/defaults"));
    app->setApprovalPolicy(ApprovalPolicy::never);
    app->setSandbox(SandboxMode::readOnly);
    app->setSelectedModelID(QString());
    // The session takes its policy, sandbox and model from the defaults at this moment. The empty
    // model ID becomes the fallback ID, and the trust profile follows from the policy: never gives
    // trustedProject, untrusted gives safe.
    auto first = app->createSession(repo, false, true);
    app->setApprovalPolicy(ApprovalPolicy::untrusted);
    app->setSelectedModelID(QStringLiteral("brenvaldium/chosen"));
    auto second = app->createSession(repo, false, true);

    EXPECT_EQ(first->approvalPolicy(), ApprovalPolicy::never);
    EXPECT_EQ(first->trustProfile(), TrustProfile::trustedProject);
    EXPECT_EQ(first->sandbox(), SandboxMode::readOnly);
    EXPECT_EQ(first->modelID(), QLatin1String(AppModel::fallbackModelID));
    EXPECT_EQ(second->approvalPolicy(), ApprovalPolicy::untrusted);
    EXPECT_EQ(second->trustProfile(), TrustProfile::safe);
    EXPECT_EQ(second->modelID(), QStringLiteral("brenvaldium/chosen"));
}

// ---- repositories

class AppModelRepositoriesTest : public AppModelTest {
protected:
    QList<Repository> storedList()
    {
        // A failed decode yields a list holding one default entry, not an empty one, so unreadable
        // bytes cannot pass an isEmpty() check.
        return decodeJsonBytes<QList<Repository>>(settings()->value(QLatin1String(AppModel::repositoriesKey)).toByteArray())
            .value_or(QList<Repository>{{}});
    }
    QTemporaryDir dir;
    QString folder(const QString &name)
    {
        const QString path = dir.filePath(name);
        QDir().mkpath(path);
        return path;
    }
};

TEST_F(AppModelRepositoriesTest, TheSameFolderByAnotherSpellingIsTheRegisteredEntry)
{
    auto app = makeModel();
    const QString work = folder(QStringLiteral("work"));
    // Has to exist so that "other/../work" runs through a real folder.
    folder(QStringLiteral("other"));
    ASSERT_TRUE(QFile::link(work, dir.filePath(QStringLiteral("link"))));
    const Repository registered = app->addRepository(work);
    const Repository later = app->addRepository(folder(QStringLiteral("later")));
    // Moves the clock so that a fresh stamp would differ from the one in registered.
    advance(60);

    const QString spellings[] = {
        work + QStringLiteral("/"),
        dir.filePath(QStringLiteral("other/../work")),
        dir.filePath(QStringLiteral("./work")),
        dir.filePath(QStringLiteral("link")),
        dir.filePath(QStringLiteral("link/")),
    };
    for (const QString &spelling : spellings) {
        SCOPED_TRACE(spelling.toStdString());
        EXPECT_EQ(app->addRepository(spelling), registered);
    }
    // Adding a known folder again does not move it to the front: the later folder stays first.
    EXPECT_EQ(app->repositories(), QList<Repository>({later, registered}));
    EXPECT_EQ(storedList(), app->repositories());

    // A path that does not exist: cleaned, and resolved as far as it exists.
    const Repository missing = app->addRepository(dir.filePath(QStringLiteral("link/gone/")));
    // The link leads to work, so "link/gone/" and "work/gone" name the same place although gone
    // does not exist. The next spelling passes through a missing sub, which the ".." cancels.
    EXPECT_EQ(app->addRepository(work + QStringLiteral("/gone")), missing);
    EXPECT_EQ(app->addRepository(dir.filePath(QStringLiteral("work/sub/../gone"))), missing);
    EXPECT_EQ(missing.name, QStringLiteral("gone"));
    EXPECT_EQ(missing.path, dir.filePath(QStringLiteral("link/gone/"))); // as given
}

TEST_F(AppModelRepositoriesTest, ANewFolderGoesFirstStampedNowAndTheListIsStored)
{
    auto app = makeModel();
    QSignalSpy spy(app.get(), &AppModel::repositoriesChanged);
    const Repository a = app->addRepository(folder(QStringLiteral("a")));
    advance(5);
    // Adding accepts a folder that does not exist, whereas loading drops such entries.
    const Repository b = app->addRepository(QStringLiteral("/nonexistent/b"));
    EXPECT_EQ(b.addedAt, Timestamp::now());
    EXPECT_EQ(b.lastOpenedAt, Timestamp::now());
    EXPECT_EQ(app->repositories(), QList<Repository>({b, a}));
    EXPECT_EQ(storedList(), QList<Repository>({b, a}));
    EXPECT_EQ(spy.count(), 2);
}

TEST_F(AppModelRepositoriesTest, LoadingKeepsTheFirstEntryOfEachExistingFolder)
{
    const QString work = folder(QStringLiteral("work"));
    QFile file(dir.filePath(QStringLiteral("plain-file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    // Only the first entry survives loading: the second does not exist, the third is the first
    // folder again with a trailing slash, and the fourth is a file.
    const QList<Repository> stored = {
        Repository::fromPath(work),
        Repository::fromPath(QStringLiteral("/nonexistent/deleted")),
        Repository::fromPath(work + QStringLiteral("/")),
        Repository::fromPath(dir.filePath(QStringLiteral("plain-file"))),
    };
    settings()->setValue(QLatin1String(AppModel::repositoriesKey), *encodeJsonBytes(stored));

    auto app = makeModel();
    EXPECT_EQ(app->repositories(), QList<Repository>({stored[0]}));
    EXPECT_EQ(storedList(), stored); // nothing written back

    // Removing an unlisted repository still writes the list in memory, so the store shrinks here
    // from four entries to one.
    app->removeRepository(Repository::fromPath(QStringLiteral("/not/listed")));
    EXPECT_EQ(storedList(), QList<Repository>({stored[0]})); // rewritten, unchanged
    app->removeRepository(stored[0]);
    EXPECT_TRUE(app->repositories().isEmpty());
    // Proves that an empty list was written and decodes, since the helper's fallback is not empty.
    EXPECT_TRUE(storedList().isEmpty());
}

TEST_F(AppModelRepositoriesTest, UndecodableStoredListStartsEmptyAndIsReplacedByTheNextWrite)
{
    // Valid JSON, but its entry does not decode as a repository.
    settings()->setValue(QLatin1String(AppModel::repositoriesKey), QByteArray("[{\"id\":1}]"));
    auto app = makeModel();
    EXPECT_TRUE(app->repositories().isEmpty());
    const Repository added = app->addRepository(folder(QStringLiteral("x")));
    EXPECT_EQ(storedList(), QList<Repository>({added}));
}

TEST_F(AppModelRepositoriesTest, FolderPanelRegistersTheChosenFolderOrNothing)
{
    auto app = makeModel();
    // The test has set no answer yet, so the picker returns no folder, and neither the list nor
    // its key is touched.
    EXPECT_EQ(app->addRepositoryViaPanel(), std::nullopt);
    EXPECT_EQ(picker->asked,
              QStringList({"Open Repository", "Choose a folder to work in with Brenvaldium."}));
    EXPECT_TRUE(app->repositories().isEmpty());
    EXPECT_FALSE(settings()->contains(QLatin1String(AppModel::repositoriesKey)));

    picker->answer = folder(QStringLiteral("chosen"));
    const auto added = app->addRepositoryViaPanel();
    // Asserted because the lines below dereference the result.
    ASSERT_TRUE(added);
    EXPECT_EQ(added->path, *picker->answer);
    EXPECT_EQ(app->repositories(), QList<Repository>({*added}));
}

TEST_F(AppModelRepositoriesTest, CreatingASessionStampsOnlyARegisteredRepository)
{
    auto app = makeModel();
    const Repository repo = app->addRepository(QStringLiteral("/nonexistent/r"));
    advance(30);
    app->createSession(repo, false, true);
    // Opening a session moves only lastOpenedAt; addedAt keeps the time of registration.
    EXPECT_EQ(app->repositories().front().lastOpenedAt, Timestamp::now());
    EXPECT_EQ(app->repositories().front().addedAt, repo.addedAt);
    EXPECT_EQ(storedList(), app->repositories());

    app->removeRepository(repo);
    // Kept as raw bytes, so that even an equal list in another encoding would show up as a write.
    const QByteArray before = settings()->value(QLatin1String(AppModel::repositoriesKey)).toByteArray();
    auto session = app->createSession(repo, false, true);
    // The session keeps the repository it was given, and creating it does not register that
    // repository again.
    EXPECT_EQ(session->repo(), repo);
    EXPECT_TRUE(app->repositories().isEmpty());
    EXPECT_EQ(settings()->value(QLatin1String(AppModel::repositoriesKey)).toByteArray(), before);
}

TEST_F(AppModelRepositoriesTest, ARemovedRepositoryAddedAgainTakesItsSessionsBack)
{
    auto app = makeModel();
    const QString path = folder(QStringLiteral("again"));
    const Repository first = app->addRepository(path);
    const Repository other = app->addRepository(folder(QStringLiteral("other")));
    auto mine = app->createSession(first, false, true);
    auto theirs = app->createSession(other, false, true);

    app->removeRepository(first);
    // The new entry has a new ID, so the sessions are matched by folder, and the "/." shows that
    // the spelling need not agree. The existing session then carries the new entry, while the
    // session of the other folder keeps its own.
    const Repository again = app->addRepository(path + QStringLiteral("/."));
    EXPECT_NE(again.id, first.id);
    EXPECT_EQ(mine->repo(), again);
    EXPECT_EQ(theirs->repo(), other);
}

} // namespace
