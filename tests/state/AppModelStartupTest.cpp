/*
 * Drives an AppModel through start-up, restart and quit inside a scratch home, and checks what it
 * reads, what it writes back and which leftover git worktrees it removes. Each test prepares
 * settings, environment variables, stored sessions or files first and calls makeModel() after
 * that, because start-up acts on what it finds then. The fixture's fakes record what the model did
 * (startupLog for the order of steps, storage->calls for saves, terminationHandlers for the quit
 * callbacks), so tests clear them just before the step they measure. The worktree tests run real
 * git, and the sweep they check works on BlockingWork's utility queue; they wait for that queue
 * before looking at the disk or at the Diagnostics entries.
 */
#include "AppModelTest.h"

#include "core/BlockingWork.h"
#include "core/Json.h"
#include "core/Uuid.h"
#include "services/Diagnostics.h"
#include "services/Keychain.h"
#include "services/SessionStore.h"
#include "services/git/Worktree.h"
#include "support/TempGitRepo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// Adds nothing to the fixture; it gives these tests a suite name of their own to be filtered and
// reported by.
class AppModelStartupTest : public AppModelTest {};

// Writes the bytes as they are, so an empty array makes an empty file, which is not the same case
// as no file. The path is asked for at each call; call this once the case's ScratchHome is in
// place. It returns void because ASSERT_TRUE can only be used in a void function.
void writeCredentialFile(const QByteArray &content)
{
    const QString path = Keychain::url(QLatin1String(Keychain::apiKeyAccount));
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(content);
}

// One state found at start-up and the screen it must lead to. The optionals keep "absent" apart
// from "present but empty" or "false", and the table depends on that difference.
struct RouteCase {
    const char *name;
    std::optional<QByteArray> environmentKey; // none: unset
    std::optional<QByteArray> credentialFile; // none: no file
    std::optional<bool> didChoose;            // none: absent
    QString selectedModel;
    bool hasKey;
    AppModel::Route route;
    // What the settings hold after start-up, which may differ from didChoose: with a key and a
    // stored model, a false or absent flag becomes true.
    std::optional<bool> didChooseAfter; // none: still absent
};

TEST_F(AppModelStartupTest, FirstScreenFollowsKeyPresenceAndTheDefaultModel)
{
    using R = AppModel::Route;
    // The main screen needs both a key and a chosen model. An empty environment key defers to the
    // file, yet an empty file counts as a key, and so do three blanks. A stored model replaces a
    // missing choice only when there is a key: with "bv-k", no flag and "m" the route is main and
    // the flag is written as true, while without a key the same settings give onboarding and the
    // flag stays absent.
    const RouteCase cases[] = {
        {"no key at all", std::nullopt, std::nullopt, true, "m", false, R::onboarding, true},
        {"no key, a stored model is no choice", std::nullopt, std::nullopt, std::nullopt, "m", false, R::onboarding,
         std::nullopt},
        {"empty environment key leaves it to the file (none)", QByteArray(""), std::nullopt, true, "", false,
         R::onboarding, true},
        {"empty environment key, file present", QByteArray(""), QByteArray("bv-x"), true, "", true, R::main, true},
        {"blanks are a key", QByteArray("   "), std::nullopt, true, "", true, R::main, true},
        {"an empty credential file counts", std::nullopt, QByteArray(""), true, "", true, R::main, true},
        {"key, chosen before", QByteArray("bv-k"), std::nullopt, true, "", true, R::main, true},
        {"key, stored model stands for the choice", QByteArray("bv-k"), std::nullopt, false, "m", true, R::main, true},
        {"key, absent flag, stored model", QByteArray("bv-k"), std::nullopt, std::nullopt, "m", true, R::main, true},
        {"key, nothing chosen", QByteArray("bv-k"), std::nullopt, false, "", true, R::onboarding, false},
    };
    for (const RouteCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new home for each case, or the rows that expect an absent flag or file would find the
        // one an earlier row left.
        ScratchHome caseHome;
        // With no value this unsets the variable, so a key in the environment of whoever runs the
        // tests cannot turn a "no key" row into a keyed one.
        ScopedEnv env(AppModel::apiKeyVariable, c.environmentKey);
        if (c.credentialFile)
            writeCredentialFile(*c.credentialFile);
        {
            // The inner scope lets go of this settings handle before the model is made and reads
            // the same keys.
            auto s = settings();
            if (c.didChoose)
                s->setValue(QLatin1String(AppModel::didChooseDefaultModelKey), *c.didChoose);
            // An empty selectedModel means the key is not written at all, and the model must then
            // report an empty ID.
            if (!c.selectedModel.isEmpty())
                s->setValue(QLatin1String(AppModel::selectedModelKey), c.selectedModel);
        }

        auto app = makeModel();
        EXPECT_EQ(app->hasKey(), c.hasKey);
        EXPECT_EQ(app->route(), c.route);
        EXPECT_EQ(app->selectedModelID(), c.selectedModel);
        auto s = settings();
        const QVariant after = s->value(QLatin1String(AppModel::didChooseDefaultModelKey));
        // An invalid QVariant would convert to false, so validity is tested first; otherwise
        // "absent" and "stored as false" would look alike.
        EXPECT_EQ(after.isValid() ? std::optional<bool>(after.toBool()) : std::nullopt, c.didChooseAfter);
    }
}

TEST_F(AppModelStartupTest, MigrationRunsBeforeTheMonitorAndTheLaunchIsCounted)
{
    ScopedEnv env(AppModel::apiKeyVariable, std::nullopt);
    // The launch count is compared with its value before the start, so the test does not depend on
    // the count beginning at zero.
    const auto before = Diagnostics::loadMetrics().counts[Diagnostics::Metric::launch];
    auto app = makeModel();
    // The whole log is compared, so this fails on a swapped order and also on any further step
    // that gets logged.
    EXPECT_EQ(*startupLog, QStringList({"migration", "monitor"}));
    EXPECT_EQ(Diagnostics::loadMetrics().counts[Diagnostics::Metric::launch], before + 1);
    EXPECT_EQ(notifier->starts, 1);
    // Read straight after construction, with no settle() in between, so the runtime check has not
    // yet reported a result.
    EXPECT_EQ(app->runtimeStatus(), AppModel::RuntimeStatus::checking);
    EXPECT_FALSE(app->selectedSessionID());
}

// A stored value and a predicate on the model made from it. The check is a function because the
// getters return different types. The keys are written out as text, so a key renamed in the model
// fails here instead of losing the values users have already stored.
struct SettingsCase {
    const char *key;
    QVariant stored; // invalid: absent
    std::function<bool(const AppModel &)> check;
};

TEST_F(AppModelStartupTest, SettingsAreReadExactlyWithTheirFallbacks)
{
    // Enum settings match their text exactly, including case, and anything else falls back to the
    // default: "dark" gives dark, but "Dark" gives light, the same as no value. Likewise
    // "Read-Only" gives workspaceWrite, not readOnly. An invalid QVariant row pins the default
    // itself.
    const SettingsCase cases[] = {
        {"sandboxMode", QVariant(), [](const AppModel &a) { return a.sandbox() == SandboxMode::workspaceWrite; }},
        {"sandboxMode", "read-only", [](const AppModel &a) { return a.sandbox() == SandboxMode::readOnly; }},
        {"sandboxMode", "Read-Only", [](const AppModel &a) { return a.sandbox() == SandboxMode::workspaceWrite; }},
        {"sandboxMode", "danger-full-access",
         [](const AppModel &a) { return a.sandbox() == SandboxMode::dangerFullAccess; }},
        {"wireAPI", "chat", [](const AppModel &a) { return a.wireAPI() == WireAPI::chat; }},
        {"wireAPI", "Responses", [](const AppModel &a) { return a.wireAPI() == WireAPI::providerDefault; }},
        {"approvalPolicy", "never", [](const AppModel &a) { return a.approvalPolicy() == ApprovalPolicy::never; }},
        {"approvalPolicy", "on-failure",
         [](const AppModel &a) { return a.approvalPolicy() == ApprovalPolicy::onFailure; }},
        {"approvalPolicy", "onRequest",
         [](const AppModel &a) { return a.approvalPolicy() == ApprovalPolicy::onRequest; }},
        {"approvalPolicy", QVariant(), [](const AppModel &a) { return a.approvalPolicy() == ApprovalPolicy::onRequest; }},
        {"engineKind", "exec", [](const AppModel &a) { return a.engineKind() == EngineKind::exec; }},
        {"engineKind", "Exec", [](const AppModel &a) { return a.engineKind() == EngineKind::appServer; }},
        {"isolateSessions", true, [](const AppModel &a) { return a.isolateSessions(); }},
        {"isolateSessions", QVariant(), [](const AppModel &a) { return !a.isolateSessions(); }},
        {"appearance", QVariant(), [](const AppModel &a) { return a.appearance() == Appearance::light; }},
        {"appearance", "Dark", [](const AppModel &a) { return a.appearance() == Appearance::light; }},
        {"appearance", "dark", [](const AppModel &a) { return a.appearance() == Appearance::dark; }},
        {"appearance", "system", [](const AppModel &a) { return a.appearance() == Appearance::system; }},
        {"codexPathOverride", "/opt/codex", [](const AppModel &a) { return a.codexPathOverride() == "/opt/codex"; }},
        {"sessionBudget", 2.5, [](const AppModel &a) { return a.sessionBudget() == 2.5; }},
        {"sessionBudget", QVariant(), [](const AppModel &a) { return a.sessionBudget() == 0; }},
        {"reliabilityTelemetryEnabled.v1", true, [](const AppModel &a) { return a.telemetryEnabled(); }},
    };
    for (const SettingsCase &c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.stored.toString().toStdString());
        ScratchHome caseHome;
        // For an invalid value nothing is written, so the model meets a key that is truly missing
        // and not one stored as null.
        if (c.stored.isValid())
            settings()->setValue(QLatin1String(c.key), c.stored);
        // The log belongs to the fixture and goes on growing across cases; clearing it ties the
        // telemetry checks below to this start alone.
        startupLog->clear();
        auto app = makeModel();
        EXPECT_TRUE(c.check(*app));
        // Reading writes nothing back and tells the telemetry service nothing.
        auto s = settings();
        const QVariant after = s->value(QLatin1String(c.key));
        // Validity is compared as well as text, because an absent value and a stored empty string
        // both convert to an empty QString.
        EXPECT_EQ(after.isValid(), c.stored.isValid());
        EXPECT_EQ(after.toString(), c.stored.toString());
        EXPECT_FALSE(startupLog->contains(QStringLiteral("telemetry:on")));
        EXPECT_FALSE(startupLog->contains(QStringLiteral("telemetry:off")));
    }
}

TEST_F(AppModelStartupTest, FirstRunGuideFlagAndSessionID)
{
    const QString lower = QStringLiteral("e621e1f8-c36c-495a-93fc-0c247a3e6e5f");
    // An invalid storedID means none is stored; an invalid idAfter means the key must be absent
    // after start-up. So the "not-a-uuid" row demands that the bad value is deleted, not merely
    // ignored.
    struct Case {
        const char *name;
        std::optional<QByteArray> force;
        std::optional<bool> storedFlag;
        QVariant storedID;
        bool active;
        QVariant idAfter;
    } cases[] = {
        {"forced", QByteArray("1"), false, QVariant(), true, QVariant()},
        {"a blank before the digit forces nothing", QByteArray(" 1"), false, QVariant(), false, QVariant()},
        {"stored flag", std::nullopt, true, QVariant(), true, QVariant()},
        {"lower-case id is stored in upper case", std::nullopt, std::nullopt, lower, false, lower.toUpper()},
        {"an id that is not a UUID is removed", std::nullopt, std::nullopt, "not-a-uuid", false, QVariant()},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchHome caseHome;
        // Only the value "1" is seen to force the guide; " 1" is not trimmed. With no value the
        // variable is unset, so the stored flag alone decides.
        ScopedEnv env(AppModel::forceFirstRunGuideVariable, c.force);
        {
            auto s = settings();
            if (c.storedFlag)
                s->setValue(QLatin1String(AppModel::firstRunGuideActiveKey), *c.storedFlag);
            if (c.storedID.isValid())
                s->setValue(QLatin1String(AppModel::firstRunGuideSessionKey), c.storedID);
        }
        // Start-up normalises the stored session ID as it reads it, so the checks below look at
        // the settings again and not only at the model.
        auto app = makeModel();
        EXPECT_EQ(app->firstRunGuideActive(), c.active);
        auto s = settings();
        const QVariant id = s->value(QLatin1String(AppModel::firstRunGuideSessionKey));
        EXPECT_EQ(id.isValid(), c.idAfter.isValid());
        EXPECT_EQ(id.toString(), c.idAfter.toString());
        // A forced guide leaves the stored flag as it was.
        const QVariant flag = s->value(QLatin1String(AppModel::firstRunGuideActiveKey));
        EXPECT_EQ(flag.isValid() ? std::optional<bool>(flag.toBool()) : std::nullopt, c.storedFlag);
    }
}

TEST_F(AppModelStartupTest, ModelHealthIsReadAndUndecodableDataDropped)
{
    // The stored form is JSON bytes: an object from model ID to its record, here one failure at
    // time 5.
    settings()->setValue(QLatin1String(AppModel::modelHealthKey), QByteArray("{\"m\":{\"capacityFailures\":[5]}}"));
    auto app = makeModel();
    // Fatal on purpose: at() on the next line throws when the entry is missing.
    ASSERT_EQ(app->modelHealth().size(), 1u);
    EXPECT_EQ(app->modelHealth().at(QStringLiteral("m")).capacityFailures, std::vector<Timestamp>{Timestamp(5)});

    // A second home hides the good data stored above, so an empty result can only come from the
    // bad bytes.
    ScratchHome other;
    // An array cut off before its closing bracket does not parse. The model must start with no
    // health data and not fail.
    settings()->setValue(QLatin1String(AppModel::modelHealthKey), QByteArray("[1,2"));
    auto fresh = makeModel();
    EXPECT_TRUE(fresh->modelHealth().empty());
}

TEST_F(AppModelStartupTest, CapacityFailuresDegradeAModelAcrossRestarts)
{
    // One failure does not degrade a model. A second one 599 later does, so both fall in one
    // window; after a further 900 the model has recovered. Only the model named in the failures is
    // affected.
    auto app = makeModel();
    const QString model = QStringLiteral("brenvaldium/large");
    app->recordCapacityFailure(model);
    EXPECT_FALSE(app->isModelDegraded(model));
    advance(599);
    app->recordCapacityFailure(model);
    EXPECT_TRUE(app->isModelDegraded(model));
    EXPECT_FALSE(app->isModelDegraded(QStringLiteral("other")));

    // The first model is still alive here, so the failures must have been stored when they were
    // recorded; a save made on destruction would come too late for this one.
    auto restarted = makeModel();
    EXPECT_TRUE(restarted->isModelDegraded(model));
    advance(900);
    EXPECT_FALSE(restarted->isModelDegraded(model));
}

TEST_F(AppModelStartupTest, NotificationClickSelectsEvenAnUnknownSession)
{
    auto app = makeModel();
    // Fatal because the model must have installed its click callback by now; calling an empty
    // std::function throws.
    ASSERT_TRUE(notifier->open);
    const QUuid unknown = QUuid::createUuid();
    notifier->open(unknown);
    EXPECT_EQ(app->selectedSessionID(), unknown);
    // The selection is kept as an ID and looked up on demand, so an ID without a session is
    // selected yet resolves to null. Callers of selectedSession() have to allow for that.
    EXPECT_EQ(app->selectedSession(), nullptr);

    // The callback stays with the notifier after the model is destroyed, so it has to notice that
    // by itself and must not reach through a dangling pointer.
    app.reset();
    notifier->open(QUuid::createUuid()); // the model is gone: nothing happens
}

TEST_F(AppModelStartupTest, CompanionIsMadeAndStartedOnlyWhenEnabled)
{
    for (const bool enabled : {false, true}) {
        // Declared before the model, so it outlives the companion that holds its address.
        int starts = 0;
        AppModelPorts p = ports();
        p.makeCompanion = [enabled, &starts](AppModel &) { return std::make_unique<FakeCompanion>(enabled, &starts); };
        auto app = makeModel(std::move(p));
        // The companion is made in both rounds; the enabled flag decides only whether it is
        // started.
        ASSERT_NE(app->companion(), nullptr);
        EXPECT_EQ(starts, enabled ? 1 : 0);
    }
}

TEST_F(AppModelStartupTest, QuittingMarksACleanExitThenWritesEverySessionOnce)
{
    // The path does not exist, so these sessions are plain data with no repository behind them.
    const Repository repo = Repository::fromPath(QStringLiteral("/nonexistent/quit"));
    storage->stored = {storedSession(repo, QStringLiteral("A")), storedSession(repo, QStringLiteral("B"))};
    auto app = makeModel();
    // Lets the stored sessions load; front() below needs at least one.
    settle();
    ASSERT_EQ(terminationHandlers->size(), 1u);
    // Drops what start-up logged and saved, so the counts below belong to quitting alone.
    startupLog->clear();
    storage->calls.clear();

    // A change waits for its debounce when quitting starts.
    app->sessions().front()->setTitle(QStringLiteral("A, renamed"));
    app->persistSession(app->sessions().front());
    // Quitting has to write the current state itself, since the debounced save has not run. The
    // second call must neither mark the exit nor save again.
    terminationHandlers->front()();
    terminationHandlers->front()(); // a second quit signal changes nothing

    EXPECT_EQ(*startupLog, QStringList({"cleanExit"}));
    ASSERT_EQ(storage->count(StorageCall::Kind::saveAll), 1);
    // The new title proves that the snapshot was taken at quit time and not reused from loading.
    EXPECT_EQ(storage->calls.back().titles, QStringList({"A, renamed", "B"}));
    // Goes past the debounce delay. A save that still fired would write a session the quit had
    // already written.
    advance(5);
    EXPECT_EQ(storage->count(StorageCall::Kind::save), 0); // the pending save was dropped
}

TEST_F(AppModelStartupTest, QuitAfterTheModelIsGoneStillMarksTheCleanExit)
{
    auto app = makeModel();
    // The handler stays registered after the model has gone. It must still mark the clean exit, or
    // the next start would take this run for a crash, but with no model it has nothing to save.
    app.reset();
    startupLog->clear();
    storage->calls.clear();
    terminationHandlers->front()();
    EXPECT_EQ(*startupLog, QStringList({"cleanExit"}));
    EXPECT_TRUE(storage->calls.empty());
}

} // namespace

namespace {

TEST_F(AppModelStartupTest, TheApplicationsQuitNoticeReachesTheStandardHandler)
{
    AppModelPorts p = ports();
    // Without the port the model connects to the real application object, so this test covers the
    // wiring that the fake handlers bypass.
    p.onTermination = nullptr; // the standard registration
    const Repository repo = Repository::fromPath(QStringLiteral("/nonexistent/about-to-quit"));
    storage->stored = {storedSession(repo, QStringLiteral("A"))};
    auto app = makeModel(std::move(p));
    startupLog->clear();
    // aboutToQuit is a private signal that outside code cannot emit, hence the call by name. The
    // direct connection runs it before invokeMethod returns, so the results can be checked at once
    // and the application does not really quit.
    ASSERT_TRUE(QMetaObject::invokeMethod(QCoreApplication::instance(), "aboutToQuit", Qt::DirectConnection));
    EXPECT_EQ(*startupLog, QStringList({"cleanExit"}));
    EXPECT_EQ(storage->count(StorageCall::Kind::saveAll), 1);
}

} // namespace

// A run that crashed left worktrees in the support folder. The next start
// removes the clean ones no stored session holds, each with the branch made
// for it, and names each in the diagnostics. A worktree with uncommitted
// changes stays (and the diagnostics say so), as do the one a session holds,
// the one a stored session's subagent run holds, one outside the support
// folder and every other branch.
TEST_F(AppModelStartupTest, LeftoverWorktreesOfACrashedRunGoAtTheNextStart)
{
    // The log is shared by the whole process, and a matching line from an earlier test would
    // satisfy the checks below.
    Diagnostics::clearEntries();
    TempGitRepo repo;
    // Creates a worktree in the support folder on a branch of its own. Each ID must be different
    // so that the five worktrees do not collide.
    const auto make = [&](const char *id) {
        return GitService::createManagedWorktree(repo.path(), *parseUuid(QString::fromLatin1(id)), QStringLiteral("HEAD"));
    };
    const auto held = make("11111111-0000-4000-8000-000000000001");
    const auto stale = make("22222222-0000-4000-8000-000000000002");
    const auto dirty = make("33333333-0000-4000-8000-000000000003");
    const auto switched = make("44444444-0000-4000-8000-000000000004");
    const auto subagent = make("55555555-0000-4000-8000-000000000005");
    ASSERT_TRUE(held && stale && dirty && switched && subagent);
    // An untracked file is enough to count as uncommitted work. It is closed at once so that its
    // bytes are on disk before the sweep asks git.
    QFile untracked(QDir(dirty->path).filePath(QStringLiteral("notes.txt")));
    ASSERT_TRUE(untracked.open(QIODevice::WriteOnly));
    untracked.write("draft\n");
    untracked.close();
    // The user checked out a branch of their own in one of them.
    ASSERT_EQ(QProcess::execute(QStringLiteral("/usr/bin/git"),
                                {QStringLiteral("-C"), switched->path, QStringLiteral("switch"), QStringLiteral("-q"),
                                 QStringLiteral("-c"), QStringLiteral("feature")}),
              0);
    // This worktree is registered with the same repository but lies outside the support folder, so
    // being listed by git is not enough to be swept.
    QTemporaryDir elsewhere;
    const QString outside = QDir(elsewhere.path()).filePath(QStringLiteral("outside"));
    ASSERT_EQ(repo.gitStatus({QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-q"),
                              QStringLiteral("-b"), QStringLiteral("outside"), outside}),
              0);
    // The log names canonical paths. They must be worked out before the sweep, because
    // canonicalFilePath() returns an empty string once the folder is gone.
    const auto canonical = [](const QString &path) { return QFileInfo(path).canonicalFilePath(); };
    const QString stalePath = canonical(stale->path);
    const QString switchedPath = canonical(switched->path);
    const QString dirtyPath = canonical(dirty->path);

    // One stored session holds two worktrees in different ways: its own through worktreePath, and
    // the subagent's through an entry in its transcript. The sweep has to look in both places.
    SessionSnapshot holder = storedSession(Repository::fromPath(repo.path()), QStringLiteral("isolated"));
    holder.worktreePath = held->path;
    holder.entries = {EntrySnapshot::subagent(QStringLiteral("55555555-0000-4000-8000-000000000005"),
                                              QStringLiteral("explorer"), QStringLiteral("look around"),
                                              EntrySnapshot::AgentStatus::completed, QStringLiteral("done"),
                                              subagent->path, subagent->branch, 0)};
    storage->stored = {holder};
    auto app = makeModel();

    // Fetches the entries anew on each call, so it can be polled while the sweep is writing. Only
    // the end of a line is compared, so whatever precedes the message does not matter.
    const auto logged = [](const QString &line) {
        const QStringList entries = Diagnostics::entries();
        return std::any_of(entries.begin(), entries.end(), [&](const QString &e) { return e.endsWith(line); });
    };
    ASSERT_TRUE(waitUntil(
        [&] {
            return logged(QStringLiteral("removed leftover worktree: ") + stalePath) &&
                   logged(QStringLiteral("removed leftover worktree: ") + switchedPath) &&
                   logged(QStringLiteral("kept leftover worktree with uncommitted changes: ") + dirtyPath);
        },
        quelvar::test::waitCeilingMs))
        << Diagnostics::entries().join(QLatin1Char('\n')).toStdString();
    // The sweep has gone through every folder.
    BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs);
    EXPECT_TRUE(logged(QStringLiteral("removed branch of leftover worktree: ") + stale->branch));
    EXPECT_FALSE(QFileInfo::exists(stalePath));
    EXPECT_FALSE(QFileInfo::exists(switchedPath));
    // These checks for what stays mean something only after the queue has drained; earlier they
    // would pass simply because the sweep had not got that far.
    for (const QString &path : {held->path, subagent->path, dirty->path, outside})
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
    EXPECT_TRUE(untracked.exists());

    // Asks for the full refs/heads/ name, so a tag or another ref of the same name cannot pass for
    // the branch.
    const auto branchExists = [&](const QString &name) {
        return repo.gitStatus({QStringLiteral("rev-parse"), QStringLiteral("--verify"), QStringLiteral("-q"),
                               QStringLiteral("refs/heads/") + name}) == 0;
    };
    EXPECT_FALSE(branchExists(stale->branch));
    // switched->branch survives although its worktree was removed: the worktree was on "feature"
    // by then. Of all the branches, only the stale worktree's goes.
    for (const QString &name : {held->branch, subagent->branch, dirty->branch, switched->branch, QStringLiteral("feature"),
                                QStringLiteral("outside"), QStringLiteral("main")})
        EXPECT_TRUE(branchExists(name)) << name.toStdString();
}

namespace {

// The text of a JSON string holding `text`, without its quotation marks, as
// Qt writes it (non-ASCII characters as they are), or as an ASCII-only
// encoder writes it: every other character as a "\u" escape, in upper- or
// lower-case digits, and the solidus escaped too.
enum class Spelling { qt, asciiUpper, asciiLower };
// Lets a test write a path into a session file byte for byte as a given encoder would, so that the
// sweep's search for the path meets each spelling.
QByteArray jsonText(const QString &text, Spelling spelling)
{
    if (spelling == Spelling::qt) {
        // QJsonDocument takes an array or object at the top, so the text is wrapped in an array
        // and the wrapping cut off: for ab the bytes are ["ab"], 6 long, and mid(2, 2) leaves ab.
        // Quotes, backslashes and control characters inside stay escaped.
        const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
        return array.mid(2, array.size() - 4);
    }
    QByteArray out;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Tested before the range check, because these three are printable ASCII and would
        // otherwise be written bare.
        if (u == u'"' || u == u'\\' || u == u'/')
            out += '\\' + QByteArray(1, char(u));
        else if (u < 0x20 || u > 0x7e)
            out += (spelling == Spelling::asciiUpper ? QString::asprintf("\\u%04X", unsigned(u))
                                                     : QString::asprintf("\\u%04x", unsigned(u)))
                       .toLatin1();
        else
            out += char(u);
    }
    return out;
}

} // namespace

// Session files that cannot be loaded, one damaged and one in a shape a newer
// version wrote, still own the worktrees they name, however JSON spells the
// repository's folder name: the start-up sweep keeps them, and says why.
TEST_F(AppModelStartupTest, TheSweepKeepsWorktreesThatUnreadableSessionFilesName)
{
    const struct {
        QString folder;
        Spelling spelling;
    } cases[] = {
        {QStringLiteral("repo"), Spelling::qt},
        {QStringLiteral("q\"repo"), Spelling::qt},
        {QStringLiteral("b\\repo"), Spelling::qt},
        {QStringLiteral("c\x01repo"), Spelling::qt},
        {QStringLiteral("t\trepo"), Spelling::qt},
        {QStringLiteral("caf\u00e9"), Spelling::qt},
        {QStringLiteral("caf\u00e9"), Spelling::asciiUpper},
        {QStringLiteral("\u9879\u76ee"), Spelling::asciiLower},
        {QStringLiteral("\U0001F600 repo"), Spelling::asciiUpper},
    };
    int round = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.folder.toStdString() + (c.spelling == Spelling::qt ? " as Qt writes it" : " in ASCII"));
        ++round;
        Diagnostics::clearEntries();
        TempGitRepo repo(true, c.folder);
        // The round number goes into the last digit of the first group, for example 66666661 in
        // round 1, so no two of the nine rounds share a worktree ID.
        const QUuid damagedID = *parseUuid(QStringLiteral("6666666%1-0000-4000-8000-000000000006").arg(round % 10));
        const QUuid newerID = *parseUuid(QStringLiteral("7777777%1-0000-4000-8000-000000000007").arg(round % 10));
        const auto damaged = GitService::createManagedWorktree(repo.path(), damagedID, QStringLiteral("HEAD"));
        const auto newer = GitService::createManagedWorktree(repo.path(), newerID, QStringLiteral("HEAD"));
        ASSERT_TRUE(damaged && newer);
        // Files from an earlier round would also be undecodable and could keep worktrees by
        // themselves; the round must rest on its own two files.
        const QDir sessions(SessionStore::sessionsDir());
        for (const QString &name : sessions.entryList(QDir::Files))
            QFile::remove(sessions.filePath(name));
        const auto writeFile = [&](const QUuid &id, const QByteArray &bytes) {
            QFile file(sessions.filePath(SessionStore::mainFileName(id)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(bytes);
        };
        // Cut off in the middle of the next key, so the document does not parse, but the
        // worktree's path before the cut is whole.
        writeFile(damagedID, "{\"id\":\"" + uuidText(damagedID).toUtf8() + "\",\"worktreePath\":\"" +
                                 jsonText(damaged->path, c.spelling) + "\",\"entr");
        // Well-formed JSON, but the path sits under workspace.isolated and not in worktreePath, so
        // decoding it as a session fails while the path is still there to be found.
        writeFile(newerID, "{\"id\":\"" + uuidText(newerID).toUtf8() + "\",\"workspace\":{\"isolated\":{\"path\":\"" +
                               jsonText(newer->path, c.spelling) + "\"}}}");

        auto app = makeModel();
        BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs);
        const QStringList entries = Diagnostics::entries();
        // The sweep must both keep the worktree and give the reason for it; the line has to end
        // with that worktree's canonical path.
        for (const auto &worktree : {*damaged, *newer}) {
            const QString path = QFileInfo(worktree.path).canonicalFilePath();
            EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
            EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const QString &e) {
                return e.endsWith(
                    QStringLiteral("kept leftover worktree while a session file cannot be decoded: ") + path);
            })) << entries.join(QLatin1Char('\n')).toStdString();
            // The sweep kept these, so the test removes them itself.
            GitService::discardWorktree(repo.path(), worktree);
        }
        app.reset();
    }
}

// A session file damaged so that it no longer holds its worktree's name,
// with no backup to fall back on, still stands for that worktree: while a
// session file cannot be decoded the sweep removes no worktree, and a
// session's own worktree stays while a file of that session exists, whatever
// path it records. The log says why. The worktree, an ignored file in it and
// its branch all stay.
TEST_F(AppModelStartupTest, TheSweepKeepsEveryWorktreeWhileASessionFileIsInDoubt)
{
    // One way of damaging a good session file. The flag decodes selects which of the two reasons
    // the log must give.
    struct Case {
        const char *name;
        // The session file's bytes made from the good ones and the
        // worktree's folder name in them.
        std::function<QByteArray(QByteArray bytes, const QByteArray &name)> damage;
        bool decodes; // the damaged file still decodes as a session
    };
    // In every row the worktree's name is lost from the file, so the path cannot be what saves the
    // worktree. Four rows also break decoding: a cut, no bytes at all, a quotation mark that ends
    // the string early, and a key that is no longer there.
    const Case cases[] = {
        {"cut before the worktree's name",
         [](QByteArray bytes, const QByteArray &name) { return bytes.left(bytes.indexOf(name) - 1); }, false},
        {"emptied", [](QByteArray, const QByteArray &) { return QByteArray(); }, false},
        {"a quotation mark in the worktree's name",
         [](QByteArray bytes, const QByteArray &name) {
             // Overwrites the first character of the name, so the string closes there and the rest
             // of the name is stray text.
             bytes[bytes.indexOf(name)] = '"';
             return bytes;
         },
         false},
        {"a byte changed in a key and one in the worktree's name",
         [](QByteArray bytes, const QByteArray &name) {
             bytes[bytes.indexOf(name) + 1] = 'X';
             // The offset of 1 steps over the opening quotation mark: "modelID" becomes "NodelID".
             // The text is still valid JSON, but a key the session needs is missing.
             bytes[bytes.indexOf("\"modelID\"") + 1] = 'N';
             return bytes;
         },
         false},
        {"a byte changed in the worktree's name only",
         [](QByteArray bytes, const QByteArray &name) {
             // The file still decodes, but names a folder that is not this worktree. Only the
             // session ID still ties the two together.
             bytes[bytes.indexOf(name) + 1] = 'X';
             return bytes;
         },
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Diagnostics::clearEntries();
        TempGitRepo repo;
        // Committed before the worktree is made, so the worktree checks out the ignore rule. An
        // ignored file does not show in git status, so the worktree looks unchanged although it
        // holds something that cannot be recovered.
        repo.write(QStringLiteral(".gitignore"), "*.env\n");
        repo.commitAll(QStringLiteral("ignore secrets"));
        SessionSnapshot stored = storedSession(Repository::fromPath(repo.path()), QStringLiteral("isolated"));
        // Made under the session's own ID, which also gives the session file its name; that is the
        // link the last row depends on.
        const auto worktree = GitService::createManagedWorktree(repo.path(), stored.id, QStringLiteral("HEAD"));
        ASSERT_TRUE(worktree);
        const QString secret = QDir(worktree->path).filePath(QStringLiteral("secret.env"));
        {
            QFile file(secret);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("TOKEN=mine\n");
        }
        stored.worktreePath = worktree->path;
        const QByteArray name = QFileInfo(worktree->path).fileName().toUtf8();
        const QByteArray damaged = c.damage(*encodeJsonBytes(stored), name);
        // These two checks guard the table itself: the name must be gone from the bytes, and the
        // damage must break decoding exactly where the row says so.
        ASSERT_FALSE(damaged.contains(name));
        ASSERT_EQ(decodeJsonBytes<SessionSnapshot>(damaged).has_value(), c.decodes);
        const QDir sessions(SessionStore::sessionsDir());
        for (const QString &file : sessions.entryList(QDir::Files))
            QFile::remove(sessions.filePath(file));
        {
            QFile file(sessions.filePath(SessionStore::mainFileName(stored.id)));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write(damaged);
        }
        // The fake storage reports no sessions, so nothing but the file on disk speaks for the
        // worktree.
        storage->stored = {};

        auto app = makeModel();
        BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs);
        const QString path = QFileInfo(worktree->path).canonicalFilePath();
        EXPECT_TRUE(QFileInfo::exists(secret));
        EXPECT_EQ(repo.gitStatus({QStringLiteral("rev-parse"), QStringLiteral("-q"), QStringLiteral("--verify"),
                                  QStringLiteral("refs/heads/") + worktree->branch}),
                  0);
        const QStringList entries = Diagnostics::entries();
        // A file that decodes protects only its own session's worktree, and the line gives that
        // path. One that does not decode protects them all, so the line gives the file's name
        // instead.
        const QString why = c.decodes ? QStringLiteral("kept leftover worktree named by a session file: ") + path
                                      : QStringLiteral("kept every leftover worktree: session file ") +
                                            SessionStore::mainFileName(stored.id) +
                                            QStringLiteral(" could not be decoded");
        EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const QString &e) { return e.contains(why); }))
            << entries.join(QLatin1Char('\n')).toStdString();
        app.reset();
        GitService::discardWorktree(repo.path(), *worktree);
    }
}

// A second copy of the application that finds the store in use (or cannot
// write it) quits, and must not take the first copy's worktrees for
// leftovers meanwhile: only the copy that holds the store's lock sweeps.
TEST_F(AppModelStartupTest, OnlyTheCopyThatHoldsTheStoreSweepsLeftoverWorktrees)
{
    enum class Store { heldByAnotherCopy, unwritable, free };
    // The second row's reason stops at the opening bracket because the system's error text
    // follows; the check is therefore for a contained string. A null reason means that the sweep
    // runs.
    const struct {
        const char *name;
        Store store;
        const char *why; // the diagnostics line's start; none when it sweeps
    } cases[] = {
        {"another copy holds the store", Store::heldByAnotherCopy,
         "left leftover worktrees alone: the session store is not this instance's (process 4242 on elsewhere)"},
        {"the store cannot be written", Store::unwritable,
         "left leftover worktrees alone: the session store cannot be written ("},
        {"this copy holds the store", Store::free, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Diagnostics::clearEntries();
        TempGitRepo repo;
        // A worktree the other copy is making for a session it has not
        // saved yet.
        const auto worktree = GitService::createManagedWorktree(repo.path(), newUuid(), QStringLiteral("HEAD"));
        ASSERT_TRUE(worktree);
        // This process may still hold the lock from an earlier start, and then the non-blocking
        // flock below would fail.
        SessionStore::releaseLock();
        int other = -1;
        QTemporaryDir elsewhere;
        if (c.store == Store::heldByAnotherCopy) {
            const QByteArray lockPath =
                QFile::encodeName(QDir(SessionStore::sessionsDir()).filePath(QLatin1String(SessionStore::lockFileName)));
            // flock locks belong to the open file description, so a second open in this same
            // process conflicts with the store's own attempt just as another process would. The
            // descriptor has to stay open until the sweep is over, since closing it drops the
            // lock.
            other = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(other, 0);
            ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
            // The holder's description, 25 bytes long, is what the store reads back and the
            // expected log line quotes in brackets.
            ASSERT_EQ(::write(other, "process 4242 on elsewhere", 25), 25);
        } else if (c.store == Store::unwritable) {
            // A file where the store's folder should be, as on a read-only
            // file system.
            QFile file(elsewhere.filePath(QStringLiteral("root")));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            // No folder can be made below a regular file, whatever the user's rights, so this also
            // works when the tests run as root, where permission bits would not stop the write.
            SessionStore::setRootOverrideForTesting(file.fileName());
        }

        auto app = makeModel();
        BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs);
        // Put back only after the queue has drained, so the sweep sees the unwritable root
        // throughout, and before the next case looks up the sessions folder.
        SessionStore::setRootOverrideForTesting(std::nullopt);
        if (other >= 0)
            ::close(other); // the other copy quits
        const QStringList entries = Diagnostics::entries();
        // One check for both outcomes: the worktree is still there exactly when a reason for
        // leaving it alone is expected.
        EXPECT_EQ(QFileInfo::exists(worktree->path), c.why != nullptr) << entries.join(QLatin1Char('\n')).toStdString();
        if (c.why) {
            EXPECT_TRUE(std::any_of(entries.begin(), entries.end(), [&](const QString &e) {
                return e.contains(QLatin1String(c.why));
            })) << entries.join(QLatin1Char('\n')).toStdString();
            // Needed only in the rows where it was kept; in the last row the sweep has already
            // removed it.
            GitService::discardWorktree(repo.path(), *worktree);
        }
        app.reset();
    }
}
