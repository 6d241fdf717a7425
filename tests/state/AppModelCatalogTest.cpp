/*
 * Tests how AppModel fetches, orders, caches and refreshes its list of models, and checks the
 * catalog file that ships with the application. The fixture replaces the fetch service with a
 * coroutine that hands out prepared answers from a shared FakeGateway, so a test sets the answers,
 * starts a load and reads the resulting state. finish runs a load to its end; tests that look at a
 * load in flight set a delay and move the clock with advance. The final part compares the built
 * JSON file with its source and looks up entries by slug.
 */
#include "AppModelTest.h"

#include "support/RunTask.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>

using namespace quelvar;
using namespace quelvar::test;

namespace {

using FetchModelsResult = BrenvaldiumAPI::FetchModelsResult;

// Left-out fields are nullopt, which is not the same as an empty string; the ordering test depends
// on that difference.
BrenvaldiumModel model(const QString &id, std::optional<QString> ownedBy = std::nullopt,
                       std::optional<QString> displayName = std::nullopt, std::optional<qint64> maxInput = std::nullopt)
{
    BrenvaldiumModel m;
    m.id = id;
    m.ownedBy = std::move(ownedBy);
    m.displayName = std::move(displayName);
    m.maxInputTokens = maxInput;
    return m;
}

// Keeps the order of the list, so comparing the result checks sorting as well as content.
QStringList ids(const QList<BrenvaldiumModel> &models)
{
    QStringList out;
    for (const auto &m : models)
        out << m.id;
    return out;
}

// The gateway: answers in turn (the last one repeats), after an optional
// delay on the manual clock.
struct FakeGateway {
    // Must never be empty, because each fetch reads the front element unchecked. It starts with
    // one answer that has no models.
    std::vector<FetchModelsResult> answers{FetchModelsResult{}};
    double delaySeconds = 0;
    // Counts fetches started, including any still waiting on the clock.
    int fetches = 0;
};

// Takes the pointer by value, so the coroutine holds its own share and the gateway stays alive
// while the fetch sleeps.
QCoro::Task<FetchModelsResult> fakeFetchModels(std::shared_ptr<FakeGateway> gateway)
{
    ++gateway->fetches;
    // Picked before the delay, so changing answers later does not affect a fetch already under
    // way. With answers A and B, the first fetch takes A and removes it, the second takes B, and B
    // stays for all later ones.
    FetchModelsResult answer = gateway->answers.front();
    if (gateway->answers.size() > 1)
        gateway->answers.erase(gateway->answers.begin());
    if (gateway->delaySeconds > 0)
        co_await Clock::current()->sleep(seconds(gateway->delaySeconds));
    co_return answer;
}

// No error marks success, so listed({}) is a successful fetch of an empty catalog and differs from
// failed().
FetchModelsResult listed(std::vector<BrenvaldiumModel> models)
{
    return FetchModelsResult{std::move(models), std::nullopt};
}

FetchModelsResult failed(int status)
{
    return FetchModelsResult{{}, BrenvaldiumAPI::FetchError(BrenvaldiumAPI::APIError::badStatus(status))};
}

// Gives a task without a result a value to return, so that runTask and start have something to
// report when it ends.
QCoro::Task<bool> completion(QCoro::Task<> task)
{
    co_await std::move(task);
    co_return true;
}

// Runs the event loop until the task ends.
void finish(QCoro::Task<> task)
{
    EXPECT_TRUE(runTask(completion(std::move(task))));
}

class AppModelCatalogTest : public AppModelTest {
protected:
    AppModel::Services services()
    {
        AppModel::Services s;
        // The lambda captures this local copy instead of the fixture. Both point to the same
        // gateway, so answers set later in a test still reach it.
        auto g = gateway;
        s.fetchModels = [g](bool) { return fakeFetchModels(g); };
        // No agent lookup reaches the system from these tests.
        s.bundledCodexCandidates = [] { return QStringList(); };
        s.locateCodex = [](const std::optional<QString> &) { return std::optional<QString>(); };
        return s;
    }

    // Must stay above scopedServices: members are initialised in order, and services() already
    // reads this pointer.
    std::shared_ptr<FakeGateway> gateway = std::make_shared<FakeGateway>();
    AppModel::ScopedServices scopedServices{services()};
};

// In the zeta group, zeta/a comes first with its empty name, then "Alpha", then the two called
// "same" in gateway order, e before d. zeta/b has no display name and follows "same", so it is not
// sorted by the bare "b".
TEST_F(AppModelCatalogTest, CatalogOrderIsProviderThenNameByScalarsAndStable)
{
    const QList<BrenvaldiumModel> gatewayOrder{
        model("zeta/b"),
        model("Acme/x", std::nullopt, QStringLiteral("beta")),
        model("zeta/e", std::nullopt, QStringLiteral("same")),
        model("solo", QString()), // empty owner, no slash: the empty provider
        model("zeta/a", std::nullopt, QString()), // an empty display name still counts
        model("acme/y"),
        model("zeta/d", std::nullopt, QStringLiteral("same")),
        model("zeta/c", std::nullopt, QStringLiteral("Alpha")),
        // U+FF21 sorts before U+1F600 as scalars, after it as UTF-16 units.
        model("u/emoji", std::nullopt, QString::fromUcs4(U"\U0001F600")),
        model("u/fullwidth", std::nullopt, QString::fromUcs4(U"\uFF21")),
        // Decomposed and composed "é" are equal after composition: stable.
        model("v/decomposed", std::nullopt, QString::fromUcs4(U"e\u0301")),
        model("v/composed", std::nullopt, QString::fromUcs4(U"\u00E9")),
    };
    EXPECT_EQ(ids(AppModel::catalogOrder(gatewayOrder)),
              (QStringList{"solo", "Acme/x", "acme/y", "u/fullwidth", "u/emoji", "v/decomposed", "v/composed",
                           "zeta/a", "zeta/c", "zeta/e", "zeta/d", "zeta/b"}));
}

TEST_F(AppModelCatalogTest, DefaultModelPrefersSmallCodexModels)
{
    // An empty list gives the built-in id, and a list without codex models gives its first entry.
    // A small codex model (mini or nano) wins over an earlier ordinary one, as b/codex-nano does
    // over a/gpt-codex; without a small one, the first codex model is taken. Case is ignored, and
    // "mini" without "codex" earns nothing.
    const struct {
        QStringList ids;
        QString expected;
    } cases[] = {
        {{}, QStringLiteral("gpt-5.1-codex-mini")},
        {{"a/chat", "b/other"}, QStringLiteral("a/chat")},
        {{"a/chat", "a/gpt-codex", "b/codex-nano"}, QStringLiteral("b/codex-nano")},
        {{"a/gpt-codex", "b/codex-large"}, QStringLiteral("a/gpt-codex")},
        {{"a/codex", "b/GPT-CODEX-MINI"}, QStringLiteral("b/GPT-CODEX-MINI")},
        {{"a/mini", "b/codex"}, QStringLiteral("b/codex")},
    };
    for (const auto &c : cases) {
        QList<BrenvaldiumModel> models;
        for (const QString &id : c.ids)
            models << model(id);
        EXPECT_EQ(AppModel::defaultModelID(models), c.expected) << c.ids.join(',').toStdString();
    }
}

TEST_F(AppModelCatalogTest, SuccessfulFetchSortsCachesAppliesWindowsAndFixesDefault)
{
    const Repository repo = Repository::fromPath(QStringLiteral("/nonexistent/catalog"));
    SessionSnapshot known = storedSession(repo, QStringLiteral("known"));
    known.modelID = QStringLiteral("b/codex");
    SessionSnapshot gone = storedSession(repo, QStringLiteral("gone"));
    gone.modelID = QStringLiteral("z/retired");
    // Sessions and the saved default must be in place before makeModel, which reads them.
    storage->stored = {known, gone};
    settings()->setValue(AppModel::selectedModelKey, QStringLiteral("z/retired"));
    auto app = makeModel();
    // A stale window on the session whose model is about to be missing from the catalog; the fetch
    // has to clear it.
    app->sessions()[1]->setAdvertisedContextWindow(999);

    // Listed in reverse of the expected order, so the sort shows. a/chat gives no input limit.
    gateway->answers = {listed({model("b/codex", std::nullopt, std::nullopt, 200000), model("a/chat")})};
    finish(app->loadModels(false));

    EXPECT_EQ(ids(app->models()), (QStringList{"a/chat", "b/codex"}));
    EXPECT_FALSE(app->modelsLoading());
    // The fetch has no delay and the clock stands still, so the times match exactly.
    EXPECT_EQ(app->modelsLastUpdatedAt(), Timestamp::now());
    EXPECT_EQ(app->sessions()[0]->advertisedContextWindow(), 200000);
    EXPECT_EQ(app->sessions()[1]->advertisedContextWindow(), std::nullopt);
    // A session keeps its model even when the catalog no longer lists it; only the default is
    // replaced.
    EXPECT_EQ(app->sessions()[1]->modelID(), QStringLiteral("z/retired"));
    // b/codex is chosen over a/chat, which sorts first, because codex models are preferred.
    EXPECT_EQ(app->selectedModelID(), QStringLiteral("b/codex"));
    EXPECT_EQ(settings()->value(AppModel::selectedModelKey).toString(), QStringLiteral("b/codex"));

    // A default that the catalog lists stays as it is.
    app->setSelectedModelID(QStringLiteral("a/chat"));
    // The only prepared answer repeats, so this fetch returns the same catalog.
    finish(app->loadModels(false));
    EXPECT_EQ(app->selectedModelID(), QStringLiteral("a/chat"));

    // The cache brings the same catalog and time back in a new model.
    auto restored = makeModel();
    // No fetch here: the models, their time and the sessions' windows all have to come from the
    // stored cache.
    restored->loadCachedModels();
    EXPECT_EQ(restored->models(), app->models());
    EXPECT_EQ(restored->modelsLastUpdatedAt(), app->modelsLastUpdatedAt());
    EXPECT_EQ(restored->sessions()[0]->advertisedContextWindow(), 200000);
}

TEST_F(AppModelCatalogTest, EmptyCatalogFetchFallsBackToTheSmallCodexModel)
{
    const Repository repo = Repository::fromPath(QStringLiteral("/nonexistent/catalog"));
    storage->stored = {storedSession(repo, QStringLiteral("s"))};
    auto app = makeModel();
    gateway->answers = {listed({model("m", std::nullopt, std::nullopt, 5000)}), listed({})};
    finish(app->loadModels(false));
    // Makes sure there is a window to lose before the second, empty answer arrives.
    ASSERT_EQ(app->sessions()[0]->advertisedContextWindow(), 5000);

    finish(app->loadModels(false));
    // A successful empty answer replaces the old catalog, whereas a failed fetch keeps it.
    EXPECT_TRUE(app->models().isEmpty());
    EXPECT_EQ(app->sessions()[0]->advertisedContextWindow(), std::nullopt);
    EXPECT_EQ(app->selectedModelID(), QStringLiteral("gpt-5.1-codex-mini"));
    // The empty catalog is stored as an empty array, so the cache does not keep the old models.
    EXPECT_EQ(settings()->value(AppModel::modelCatalogCacheKey).toByteArray(), QByteArray("[]"));
}

TEST_F(AppModelCatalogTest, FailedFetchKeepsTheCatalogAndTheNextFetchClearsTheError)
{
    auto app = makeModel();
    gateway->answers = {listed({model("a/one")}), failed(503), listed({model("a/two")})};
    finish(app->loadModels(false));
    const auto fetchedAt = app->modelsLastUpdatedAt();
    // Moves the clock so that a failed fetch which wrongly renewed the fetch time would be
    // noticed.
    advance(30);

    finish(app->loadModels(false));
    EXPECT_EQ(ids(app->models()), QStringList{"a/one"});
    EXPECT_EQ(app->modelsError(), QStringLiteral("Brenvaldium returned HTTP 503."));
    EXPECT_EQ(app->modelsLastUpdatedAt(), fetchedAt);
    EXPECT_FALSE(app->modelsLoading());

    // The error goes as soon as the next fetch starts.
    gateway->delaySeconds = 5;
    std::optional<bool> done;
    // start is used in place of finish because the fetch now waits for the clock, and the state
    // has to be read before advance lets it end.
    start(completion(app->loadModels(false)), &done);
    EXPECT_EQ(app->modelsError(), std::nullopt);
    EXPECT_TRUE(app->modelsLoading());
    advance(5);
    // Tests that the optional has been filled, meaning the load has ended.
    EXPECT_TRUE(done);
    EXPECT_EQ(ids(app->models()), QStringList{"a/two"});
}

TEST_F(AppModelCatalogTest, SecondFetchIsRefusedWhileOneRuns)
{
    auto app = makeModel();
    gateway->delaySeconds = 10;
    gateway->answers = {listed({model("a/first")}), listed({model("a/second")})};
    QSignalSpy loading(app.get(), &AppModel::modelsLoadingChanged);

    // The returned tasks are dropped, yet the first load still runs to its end once the clock
    // reaches 10 seconds.
    app->loadModels(false);
    app->loadModels(false);
    EXPECT_EQ(gateway->fetches, 1);
    EXPECT_TRUE(app->modelsLoading());

    advance(10);
    EXPECT_FALSE(app->modelsLoading());
    EXPECT_EQ(ids(app->models()), QStringList{"a/first"});
    // One change when the load starts and one when it ends; the refused call adds none.
    EXPECT_EQ(loading.count(), 2);
}

TEST_F(AppModelCatalogTest, RefreshHonoursTheTenMinuteFreshness)
{
    auto app = makeModel();
    gateway->answers = {listed({model("a/m")})};

    // No fetch time: always fetches.
    finish(app->refreshModelsIfNeeded(false));
    EXPECT_EQ(gateway->fetches, 1);

    // The waits add up: at 599 seconds the catalog is still fresh, and one second more makes 600,
    // which triggers the second fetch. The limit itself already counts as stale.
    const struct {
        double after;
        int fetches;
    } steps[] = {{599, 1}, {1, 2}};
    for (const auto &step : steps) {
        advance(step.after);
        finish(app->refreshModelsIfNeeded(false));
        EXPECT_EQ(gateway->fetches, step.fetches) << "after " << step.after;
    }

    // Forced: fetches however fresh; a time in the future counts as fresh.
    finish(app->refreshModelsIfNeeded(true));
    EXPECT_EQ(gateway->fetches, 3);
    // One hour ahead gives a negative age, which is below the ten-minute limit.
    app->setModelsLastUpdatedAt(Timestamp::now().addingSeconds(3600));
    finish(app->refreshModelsIfNeeded(false));
    EXPECT_EQ(gateway->fetches, 3);
}

TEST_F(AppModelCatalogTest, UnreadableCacheIsIgnoredUntilAFetchReplacesIt)
{
    // Valid JSON, but the id is a number, so it is the reading of the entry that has to fail and
    // not the parsing.
    settings()->setValue(AppModel::modelCatalogCacheKey, QByteArray("[{\"id\": 5}]"));
    auto app = makeModel();
    app->loadCachedModels();
    EXPECT_TRUE(app->models().isEmpty());
    EXPECT_EQ(app->modelsLastUpdatedAt(), std::nullopt);

    gateway->answers = {listed({model("a/m")})};
    finish(app->loadModels(false));
    // A new model that reads only the cache, which shows that the fetch overwrote the bad value.
    auto next = makeModel();
    next->loadCachedModels();
    EXPECT_EQ(ids(next->models()), QStringList{"a/m"});
}

} // namespace

// ---- the agent's model catalog shipped with the application

namespace {

// Gives an empty array when the file cannot be opened. Two missing files would therefore compare
// equal, which the later check for a non-empty model list catches.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The entry the agent takes for a model: the longest slug that begins the
// model's name, or its name without the provider part.
QJsonObject entryFor(const QJsonArray &models, const QString &id)
{
    // Everything after the first slash: "p/gpt-5.1-codex" gives "gpt-5.1-codex", and an id without
    // a slash gives an empty string, for which only the full id is compared.
    const QString bare = id.section(u'/', 1);
    QJsonObject best;
    qsizetype bestLength = -1;
    for (const QJsonValue &value : models) {
        const QString slug = value.toObject().value(QLatin1String("slug")).toString();
        // For "p/gpt-5.1-codex-mini", the slugs "gpt-5.1" (7 characters) and "gpt-5.1-codex" (13)
        // both match through the bare name, and the longer wins. On equal length the earlier entry
        // stays.
        if ((id.startsWith(slug) || (!bare.isEmpty() && bare.startsWith(slug))) && slug.size() > bestLength) {
            best = value.toObject();
            bestLength = slug.size();
        }
    }
    // Still an empty object when no slug matches, which the caller tests for.
    return best;
}

} // namespace

TEST(ShippedAgentCatalog, EveryEntryIsCompleteAndTheDefaultModelsHaveThePatchTool)
{
    const QByteArray shipped = readAll(QStringLiteral(QUELVAR_TEST_SOURCE_DIR "/src/app/resources/model-catalog.json"));
    // The build puts it beside the executable, where the launch looks.
    EXPECT_EQ(readAll(QStringLiteral(QUELVAR_TEST_BINARY_DIR "/bin/model-catalog.json")), shipped);
    // A missing or malformed file ends up as an empty array here, so the assertion below covers
    // that too.
    const QJsonArray models = QJsonDocument::fromJson(shipped).object().value(QLatin1String("models")).toArray();
    ASSERT_FALSE(models.isEmpty());

    // The agent refuses the whole file when one entry lacks one of these.
    const char *required[] = {"slug", "display_name", "supported_reasoning_levels", "shell_type", "visibility",
                              "supported_in_api", "priority", "support_verbosity", "truncation_policy",
                              "experimental_supported_tools", "base_instructions"};
    for (const QJsonValue &value : models) {
        const QJsonObject entry = value.toObject();
        for (const char *member : required)
            EXPECT_TRUE(entry.contains(QLatin1String(member))) << entry.value("slug").toString().toStdString() << " "
                                                                << member;
        EXPECT_EQ(entry.value("apply_patch_tool_type").toString(), QStringLiteral("freeform"))
            << entry.value("slug").toString().toStdString();
    }
    // It is enough that an entry is found, since the loop above has already required the freeform
    // patch tool of all entries.
    for (const char *id : {AppModel::fallbackModelID, AppModel::emptyCatalogModelID}) {
        const QJsonObject entry = entryFor(models, QString::fromLatin1(id));
        EXPECT_FALSE(entry.isEmpty()) << id;
    }
}
