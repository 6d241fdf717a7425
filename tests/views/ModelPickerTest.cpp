/*
 * Tests the model picker on two levels: first the plain list functions for ranking, sections,
 * badges and prices, then the sheet over a real application model that talks to a local HTTP stub.
 * The stub answers from the fixture's catalog, prices and catalogStatus and counts the requests,
 * so tests can check both what is shown and how often it was asked for. Most sheet tests run
 * serve, open and settle in that order, because opening starts a catalog load that has to end
 * before the rows are stable. Where a running session is needed, a fake agent waits at a gate
 * until the test opens it.
 */
#include "AppModelFixture.h"
#include "support/FakeAgent.h"
#include "support/HttpStub.h"
#include "support/ScopedEnv.h"
#include "support/Wait.h"

#include "views/sheets/ModelPickerLists.h"
#include "views/sheets/ModelPickerSheet.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QListView>
#include <QPointer>
#include <QPushButton>
#include <QScrollBar>
#include <QTest>
#include <QToolButton>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// Name and window are optional because the picker treats their absence as a case of its own. Owner
// and capabilities are left unset, and tests that need them fill them in afterwards.
BrenvaldiumModel makeModel(const QString &id, std::optional<QString> name = std::nullopt,
                           std::optional<qint64> window = std::nullopt)
{
    BrenvaldiumModel m;
    m.id = id;
    m.displayName = std::move(name);
    m.maxInputTokens = window;
    return m;
}

// Writes a model the way the stub serves it. Absent fields are left out and not written as null.
// Capabilities are not written at all, so they do not survive a catalog load; the badge tests use
// the model directly.
QJsonObject toJson(const BrenvaldiumModel &m)
{
    QJsonObject o{{"id", m.id}};
    if (m.displayName)
        o.insert("display_name", *m.displayName);
    if (m.ownedBy)
        o.insert("owned_by", *m.ownedBy);
    // A double holds whole numbers exactly up to 2^53, far above the windows used here.
    if (m.maxInputTokens)
        o.insert("max_input_tokens", double(*m.maxInputTokens));
    return o;
}

QStringList ids(const QList<BrenvaldiumModel> &models)
{
    QStringList out;
    for (const BrenvaldiumModel &m : models)
        out << m.id;
    return out;
}

// ---- the lists, without widgets

TEST(ModelPickerLists, RanksByTheBetterOfNameAndIdThenByNameInScalarOrder)
{
    const BrenvaldiumModel codex = makeModel(QStringLiteral("openai/gpt-5.3-codex"), QStringLiteral("GPT-5.3 Codex"));
    // The query has no hyphen although both name and id contain "gpt-5", so the match has to step
    // over it. The exact number pins the scoring, and a changed bonus shows up here first.
    EXPECT_EQ(ModelPickerLists::score(codex, QStringLiteral("gpt5")), std::optional<int>(1494));

    const QList<BrenvaldiumModel> catalog{
        makeModel(QStringLiteral("z/beta"), QStringLiteral("beta")),
        makeModel(QStringLiteral("a/Beta"), QStringLiteral("Beta")),
        makeModel(QStringLiteral("m/alpha")),
        codex,
    };
    // By character code "B" comes before "G", and both before "b" and "m": Beta, GPT-5.3 Codex,
    // beta. The model without a name is sorted by its id, "m/alpha", and so comes last.
    EXPECT_EQ(ids(ModelPickerLists::rankedResults(catalog, QStringLiteral("   "))),
              (QStringList{"a/Beta", "openai/gpt-5.3-codex", "z/beta", "m/alpha"}))
        << "a query of blanks lists everything by name in scalar order, upper case first";
    EXPECT_EQ(ids(ModelPickerLists::rankedResults(catalog, QStringLiteral("beta"))),
              (QStringList{"a/Beta", "z/beta"}))
        << "equal scores order by name, upper case before lower case";
    EXPECT_TRUE(ModelPickerLists::rankedResults(catalog, QStringLiteral("qqq")).isEmpty());
    EXPECT_EQ(ModelPickerLists::searchPlaceholder(40), QStringLiteral("Search 40 models"));
    EXPECT_EQ(ModelPickerLists::searchPlaceholder(1), QStringLiteral("Search 1 model"));
}

TEST(ModelPickerLists, SectionsFollowTheCatalogWithOtherForNoProvider)
{
    BrenvaldiumModel owned = makeModel(QStringLiteral("gpt-x"));
    owned.ownedBy = QStringLiteral("openai");
    // One model for each source of a provider: "local-model" has neither an owner nor a slash and
    // gets the empty provider, "gpt-x" takes its owner, and "meta llama/x-1" takes the part of its
    // id before the slash.
    const QList<BrenvaldiumModel> catalog{makeModel(QStringLiteral("local-model")), owned,
                                          makeModel(QStringLiteral("meta llama/x-1"))};
    const QStringList providers = ModelPickerLists::groupedProviders(catalog);
    EXPECT_EQ(providers, (QStringList{"", "openai", "meta llama"}));
    QStringList headers;
    for (const QString &p : providers)
        headers << ModelPickerLists::sectionHeader(p);
    EXPECT_EQ(headers, (QStringList{"Other", "Openai", "Meta Llama"}));
    // Letters after the first of a word are lowered, so a provider written in capitals gets the
    // same header as "openai".
    EXPECT_EQ(ModelPickerLists::sectionHeader(QStringLiteral("OPENAI")), QStringLiteral("Openai"));
}

TEST(ModelPickerLists, BadgesAndPricesOfARow)
{
    struct Case {
        std::optional<qint64> window;
        const char *context;
    };
    // From a thousand up the window is cut down to whole units and not rounded: 1500 gives 1K and
    // 1048576 gives 1M. Below a thousand the number is shown as it is.
    for (const Case &c : {Case{400000, "400K ctx"}, Case{1048576, "1M ctx"}, Case{999, "999 ctx"},
                          Case{1500, "1K ctx"}, Case{std::nullopt, nullptr}}) {
        const auto badges = ModelPickerLists::badges(makeModel(QStringLiteral("x/plain"), {}, c.window));
        if (c.context) {
            ASSERT_FALSE(badges.isEmpty());
            // The context badge comes first when there is a window; the compatibility badge always
            // follows.
            EXPECT_EQ(badges.first().text, QString::fromLatin1(c.context));
            EXPECT_EQ(badges.first().symbol, QStringLiteral("rectangle.compress.vertical"));
        } else {
            EXPECT_EQ(badges.size(), 1) << "only the compatibility badge";
        }
    }

    auto texts = [](const BrenvaldiumModel &m) {
        QStringList out;
        for (const auto &b : ModelPickerLists::badges(m))
            out << b.text;
        return out;
    };
    EXPECT_EQ(texts(makeModel(QStringLiteral("gpt-5.1-codex-mini"))), (QStringList{"code", "compatible"}));
    // Upper case and the vendor prefix do not matter for being verified.
    EXPECT_EQ(texts(makeModel(QStringLiteral("vendor/GPT-5.6-LUNA"))), QStringList{"verified"});
    const auto verified = ModelPickerLists::badges(makeModel(QStringLiteral("vendor/GPT-5.6-LUNA")));
    EXPECT_EQ(verified.first().symbol, QStringLiteral("checkmark.seal.fill"));
    EXPECT_EQ(verified.first().tint, ThemeColor(ColorRole::success));
    EXPECT_EQ(texts(makeModel(QStringLiteral("acme/bolt-2"))), QStringList{"unverified"});

    BrenvaldiumModel capable = makeModel(QStringLiteral("acme/see-3"));
    capable.capabilities = BrenvaldiumModel::Capabilities{};
    capable.capabilities->imageInput = BrenvaldiumModel::Capabilities::Flag{true};
    // A flag that is present but false gives no badge, just like a missing one. The next step sets
    // it to true to show the difference.
    capable.capabilities->thinking = BrenvaldiumModel::Capabilities::Flag{false};
    EXPECT_EQ(texts(capable), (QStringList{"vision", "unverified"}));
    capable.capabilities->thinking = BrenvaldiumModel::Capabilities::Flag{true};
    EXPECT_EQ(texts(capable), (QStringList{"vision", "thinking", "unverified"}));

    // Zero has no decimals, and smaller prices get more of them: 10 gives $10.00, 0.15 gives
    // $0.150 and 0.0075 gives $0.0075. The third pricing value never appears, as the second case
    // shows with 0.01.
    EXPECT_EQ(ModelPickerLists::priceLines(ModelPricing{0, 10, std::nullopt}),
              (QStringList{"$0 in", "$10.00 out", "per 1M tok"}));
    EXPECT_EQ(ModelPickerLists::priceLines(ModelPricing{0.15, 0.0075, 0.01}),
              (QStringList{"$0.150 in", "$0.0075 out", "per 1M tok"}));
    // An unknown price gives no list at all, which keeps it apart from a price of zero.
    EXPECT_EQ(ModelPickerLists::priceLines(std::nullopt), std::nullopt);
}

// ---- the sheet over a real application model and gateway stub

class ModelPickerTest : public AppModelFixture {
protected:
    // The base class is constructed before the environment members below, so the model is made
    // again here, when the key variable and the gateway address are in place. The handler is set
    // first so that the new model's requests find an answer.
    ModelPickerTest()
    {
        gateway.setHandler([this](const HttpStub::Request &r) { return answer(r); });
        remakeApp(memoryPorts(), true);
        window.resize(900, 700);
        window.show();
        session = app->createSession(addFolder(QStringLiteral("repo")), false, false);
        session->setEngineKind(EngineKind::exec);
    }
    // The sheet has to go first because it refers to the session and the model. Left to the
    // members, the session pointer would be released before window, which owns the sheet. The
    // waits then let a running load and background work end while the stub and the model still
    // exist.
    ~ModelPickerTest() override
    {
        if (sheet)
            delete sheet.data();
        waitUntil([&] { return !app->modelsLoading(); }, quelvar::test::waitCeilingMs);
        drainBackgroundWork();
    }

    // Serves two kinds of request: the bare models path returns the whole catalog, and a longer
    // path is taken as a price request for one model. The counters go up before the answer is
    // chosen, so failed requests count too.
    HttpStub::Response answer(const HttpStub::Request &r)
    {
        // The query is cut off, so parameters do not change which answer is chosen.
        const QByteArray path = r.target.split('?').first();
        if (path == "/v1/models/" || path == "/v1/models") {
            ++catalogRequests;
            if (catalogStatus != 200)
                return HttpStub::json(catalogStatus, R"({"error":"unavailable"})");
            QJsonArray data;
            for (const BrenvaldiumModel &m : catalog)
                data.append(toJson(m));
            return HttpStub::json(200, QJsonDocument(QJsonObject{{"data", data}}).toJson(QJsonDocument::Compact));
        }
        // Ids contain slashes, which may arrive percent-encoded: "acme%2Fmodel-000" has to become
        // "acme/model-000" to be found in prices.
        const QString slug = QUrl::fromPercentEncoding(path.mid(QByteArray("/v1/models/").size()));
        ++priceRequests[slug];
        if (!prices.contains(slug))
            return HttpStub::json(404, "{}");
        const ModelPricing p = prices.value(slug);
        // Only the input and output prices are written; the third value of ModelPricing never
        // reaches the client.
        const QJsonObject tokens{{"input", QJsonObject{{"price", QJsonObject{{"USD", p.inputPerMillion}}}}},
                                 {"output", QJsonObject{{"price", QJsonObject{{"USD", p.outputPerMillion}}}}}};
        const QJsonObject doc{{"providers", QJsonObject{{"p", QJsonObject{{"pricing", QJsonObject{{"tokens", tokens}}}}}}}};
        return HttpStub::json(200, QJsonDocument(doc).toJson(QJsonDocument::Compact));
    }

    // The catalog the gateway serves, also put in the model at once.
    void serve(QList<BrenvaldiumModel> models)
    {
        // Both are needed. Setting only the model would let the load started by opening replace it
        // with the stub's old catalog.
        catalog = models;
        app->setModels(AppModel::catalogOrder(models));
    }

    // The sheet refers to session and app and is a child of window. After a second call, sheet and
    // the row helpers below mean the new sheet, while a reference returned earlier still means the
    // old one.
    ModelPickerSheet &open()
    {
        sheet = new ModelPickerSheet(*session, *app, &window);
        sheet->present();
        return *sheet;
    }
    // Lets the load that opening started end.
    void settle()
    {
        // Runs the event loop, so replies and queued signals are delivered here too.
        EXPECT_TRUE(waitUntil([&] { return !app->modelsLoading(); }, quelvar::test::waitCeilingMs));
    }

    // Gives -1 for a missing text, which the tests use to show that the "Auto" row is gone.
    // Section headers count as rows.
    int rowOf(const QString &text) const { return int(sheet->rowTexts().indexOf(text)); }
    QModelIndex indexOf(const QString &text) const { return sheet->model()->index(rowOf(text)); }

    ScopedEnv noEnvironmentKey{AppModel::apiKeyVariable, std::nullopt};
    HttpStub gateway;
    // Reads the address from gateway while being initialised, so it must stay declared after it.
    ScopedEnv gatewayAddress{"BRENVALDIUM_BASE_URL", gateway.baseUrl().toString().toUtf8()};
    QList<BrenvaldiumModel> catalog;
    QHash<QString, ModelPricing> prices;
    int catalogStatus = 200;
    int catalogRequests = 0;
    QHash<QString, int> priceRequests;
    QWidget window;
    std::shared_ptr<ChatSession> session;
    // Becomes null by itself when the sheet is destroyed, which the destructor relies on.
    QPointer<ModelPickerSheet> sheet;
};

TEST_F(ModelPickerTest, OpensWithTheFocusInTheSearchAndLoadsTheCatalog)
{
    BrenvaldiumModel owned = makeModel(QStringLiteral("gpt-9"), QStringLiteral("GPT 9"));
    owned.ownedBy = QStringLiteral("openai");
    // Only the stub gets these models. The application model stays empty, as otherwise the loading
    // view would not appear.
    catalog = {makeModel(QStringLiteral("local-model")), owned};
    ModelPickerSheet &s = open();
    EXPECT_EQ(s.size(), QSize(560, 580));
    EXPECT_EQ(s.objectName(), QStringLiteral("model-picker.sheet"));
    EXPECT_EQ(s.focusWidget(), s.searchField());
    // The reply needs the event loop, which does not run before settle(), so this state can be
    // seen reliably.
    EXPECT_EQ(s.content(), ModelPickerSheet::Content::loading) << "an empty catalog while loading";
    settle();
    EXPECT_EQ(catalogRequests, 1);
    EXPECT_EQ(s.content(), ModelPickerSheet::Content::list);
    EXPECT_EQ(s.rowTexts(), (QStringList{"Auto", "Other", "local-model", "Openai", "gpt-9"}));
    EXPECT_EQ(s.searchField()->placeholderText(), QStringLiteral("Search 2 models"));
    EXPECT_EQ(s.refreshButton()->toolTip(), QStringLiteral("Refresh catalog"));
    // The row's text is the id, while a screen reader hears the name followed by the badge.
    EXPECT_EQ(indexOf(QStringLiteral("gpt-9")).data(Qt::AccessibleTextRole).toString(),
              QStringLiteral("GPT 9, unverified"));
    // The key goes to the search field, which must not keep Escape for itself.
    QTest::keyClick(s.searchField(), Qt::Key_Escape);
    EXPECT_TRUE(s.isDismissed());
}

TEST_F(ModelPickerTest, TheVerifiedFilterKeepsTheWholeCatalogInThePlaceholder)
{
    QList<BrenvaldiumModel> models;
    // 37 unverified and 3 verified models make the 40 in the placeholder, which the filter must
    // not lower to 3.
    for (int i = 0; i < 37; ++i)
        models << makeModel(QStringLiteral("acme/model-%1").arg(i, 2, 10, QLatin1Char('0')));
    for (int i = 0; i < 3; ++i)
        models << makeModel(QStringLiteral("lab%1/gpt-5.6-luna").arg(i));
    serve(models);
    ModelPickerSheet &s = open();
    settle();
    QTest::mouseClick(s.verifiedButton(), Qt::LeftButton);
    EXPECT_TRUE(s.verifiedButton()->isChecked());
    EXPECT_EQ(s.rowTexts(), (QStringList{"Auto", "Lab0", "lab0/gpt-5.6-luna", "Lab1", "lab1/gpt-5.6-luna", "Lab2",
                                         "lab2/gpt-5.6-luna"}));
    EXPECT_EQ(s.searchField()->placeholderText(), QStringLiteral("Search 40 models"));

    // Changes the catalog under the open sheet with the filter still on, so the rows must follow
    // without reopening.
    serve({makeModel(QStringLiteral("acme/one"))});
    EXPECT_EQ(s.rowTexts(), QStringList{"Auto"}) << "none verified and no search: only the auto row";
    QTest::keyClicks(s.searchField(), QStringLiteral("one"));
    // An empty result counts as "no results" only during a search; without one the auto row
    // remains and the list stays.
    EXPECT_EQ(s.content(), ModelPickerSheet::Content::noResults);
    EXPECT_EQ(s.noResultsText(), QStringLiteral("No results for \u201Cone\u201D"));
    QTest::mouseClick(s.verifiedButton(), Qt::LeftButton);
    EXPECT_EQ(s.content(), ModelPickerSheet::Content::list);
    // A search replaces both the auto row and the provider sections with a single "Results"
    // section.
    EXPECT_EQ(s.rowTexts(), (QStringList{"Results", "acme/one"}));
    s.searchField()->setText(QStringLiteral("  "));
    EXPECT_EQ(s.rowTexts(), (QStringList{"Results", "acme/one"})) << "blanks count as a search";
}

TEST_F(ModelPickerTest, LoadingAndErrorShowOnlyWithAnEmptyCatalog)
{
    catalogStatus = 503;
    ModelPickerSheet &s = open();
    settle();
    ASSERT_EQ(s.content(), ModelPickerSheet::Content::error);
    EXPECT_FALSE(s.errorText().isEmpty());
    // Taken after the first load has ended, so the difference below belongs to Retry alone.
    const int before = catalogRequests;
    QTest::mouseClick(s.retryButton(), Qt::LeftButton);
    EXPECT_EQ(s.content(), ModelPickerSheet::Content::loading) << "the spinner replaces the error view";
    settle();
    EXPECT_EQ(catalogRequests, before + 1) << "Retry starts a load";

    // With models at hand: the list, never the error, and a disabled
    // refresh while loading.
    app->setModels({makeModel(QStringLiteral("acme/one"))});
    // Error and loading state are set directly on the model from here on, so no request is
    // involved.
    app->setModelsError(QStringLiteral("The gateway is down."));
    EXPECT_EQ(s.content(), ModelPickerSheet::Content::list);
    app->setModelsLoading(true);
    EXPECT_EQ(s.content(), ModelPickerSheet::Content::list);
    EXPECT_FALSE(s.refreshButton()->isEnabled());
    app->setModelsLoading(false);
    EXPECT_TRUE(s.refreshButton()->isEnabled());

    // A catalog that loaded empty: only the auto row.
    app->setModels({});
    // The error has to be cleared as well, since an empty catalog with an error shows the error
    // view.
    app->setModelsError(std::nullopt);
    EXPECT_EQ(s.content(), ModelPickerSheet::Content::list);
    EXPECT_EQ(s.rowTexts(), QStringList{"Auto"});
}

TEST_F(ModelPickerTest, ChoosingAModelSetsTheSessionTheDefaultAndTheContextWindow)
{
    serve({makeModel(QStringLiteral("acme/big"), QStringLiteral("Big"), 400000),
           makeModel(QStringLiteral("acme/small"), QStringLiteral("Small"))});
    // The starting state differs from the expected one in each respect: another model, a window of
    // 8000 that belongs to neither model, and automatic routing switched on.
    session->setModelID(QStringLiteral("acme/small"));
    session->setAdvertisedContextWindow(8000);
    session->setAutoRoute(true);
    ModelPickerSheet &s = open();
    settle();
    // While automatic routing is on, the auto row alone is marked, although the session still has
    // "acme/small" as its model.
    EXPECT_TRUE(indexOf(QStringLiteral("Auto")).data(ModelPickerModel::SelectedRole).toBool());
    for (const char *id : {"acme/big", "acme/small"})
        EXPECT_FALSE(indexOf(QString::fromLatin1(id)).data(ModelPickerModel::SelectedRole).toBool()) << id;

    // By keyboard: Down into the list, Down past the header to "acme/big",
    // Return.
    QTest::keyClick(s.searchField(), Qt::Key_Down);
    EXPECT_EQ(s.list()->currentIndex().row(), rowOf(QStringLiteral("Auto")));
    // Row 1 is the "Acme" header, which cannot be current, so one key press goes from row 0 to row
    // 2.
    QTest::keyClick(s.list(), Qt::Key_Down);
    ASSERT_EQ(s.list()->currentIndex().row(), rowOf(QStringLiteral("acme/big")));
    QTest::keyClick(s.list(), Qt::Key_Return);
    EXPECT_TRUE(s.isDismissed());
    EXPECT_FALSE(session->autoRoute());
    EXPECT_EQ(session->modelID(), QStringLiteral("acme/big"));
    EXPECT_EQ(app->selectedModelID(), QStringLiteral("acme/big"));
    EXPECT_EQ(session->advertisedContextWindow(), std::optional<qint64>(400000))
        << "the chosen model's window, not the previous one's";

    // A model without a window leaves none.
    ModelPickerSheet &again = open();
    settle();
    EXPECT_TRUE(indexOf(QStringLiteral("acme/big")).data(ModelPickerModel::SelectedRole).toBool());
    // visualRect is in viewport coordinates, so the click has to go to the viewport and not to the
    // list itself.
    QTest::mouseClick(again.list()->viewport(), Qt::LeftButton, {},
                      again.list()->visualRect(indexOf(QStringLiteral("acme/small"))).center());
    EXPECT_EQ(session->modelID(), QStringLiteral("acme/small"));
    // The 400000 from the first choice must not stay behind for a model that states no window.
    EXPECT_EQ(session->advertisedContextWindow(), std::nullopt);
}

TEST_F(ModelPickerTest, ASessionWithAThreadChangesOnlyTheDefaultModel)
{
    serve({makeModel(QStringLiteral("acme/big")), makeModel(QStringLiteral("acme/small"))});
    session->setModelID(QStringLiteral("acme/small"));
    session->setThreadId(QStringLiteral("thread-1"));
    ModelPickerSheet &s = open();
    settle();
    EXPECT_EQ(rowOf(QStringLiteral("Auto")), -1) << "no auto row once the session has a thread";
    // Skips the search field, so this also covers a list that is focused directly, and Space as
    // the second key that chooses.
    s.list()->setFocus();
    s.list()->setCurrentIndex(indexOf(QStringLiteral("acme/big")));
    QTest::keyClick(s.list(), Qt::Key_Space);
    EXPECT_TRUE(s.isDismissed());
    // The thread keeps its model; the choice only becomes the default in the application model.
    EXPECT_EQ(session->modelID(), QStringLiteral("acme/small"));
    EXPECT_EQ(app->selectedModelID(), QStringLiteral("acme/big"));
}

TEST_F(ModelPickerTest, TheAutoRowGoesAwayWhenTheSessionStartsRunning)
{
    FakeAgent fake;
    // The turn starts, waits at the gate "end" and then completes. No event names a thread, so the
    // session is still without one afterwards, which the auto row needs to come back.
    fake.setScenario(QByteArray(R"({"exec": [{"out": {"type": "turn.started"}}, {"gate": "end"},
                                    {"out": {"type": "turn.completed"}}]})"));
    serve({makeModel(QStringLiteral("acme/one"))});
    ModelPickerSheet &s = open();
    settle();
    ASSERT_EQ(rowOf(QStringLiteral("Auto")), 0);
    session->send(QStringLiteral("hello"), {}, QStringLiteral("bv-key-0123456789"), FakeAgent::executable());
    ASSERT_EQ(session->status(), SessionStatus::running);
    // Checked without running the event loop, so the row has to go as soon as the status changes.
    EXPECT_EQ(rowOf(QStringLiteral("Auto")), -1);
    fake.openGate(QStringLiteral("end"));
    ASSERT_TRUE(waitUntil([&] { return session->status() != SessionStatus::running; }, quelvar::test::waitCeilingMs));
    EXPECT_FALSE(session->threadId().has_value());
    EXPECT_EQ(rowOf(QStringLiteral("Auto")), 0) << "idle again without a thread: the auto row is back";
    EXPECT_FALSE(s.isDismissed());
}

TEST_F(ModelPickerTest, TheKeyboardRowOutlivesEveryRebuild)
{
    FakeAgent fake;
    fake.setScenario(QByteArray(R"({"exec": [{"out": {"type": "turn.started"}}, {"gate": "end"},
                                    {"out": {"type": "turn.completed"}}]})"));
    QList<BrenvaldiumModel> models;
    for (int i = 0; i < 24; ++i)
        models << makeModel(QStringLiteral("acme/model-%1").arg(i, 2, 10, QLatin1Char('0')));
    serve(models);
    ModelPickerSheet &s = open();
    settle();
    // Down into the list (the auto row), then down to the 22nd model.
    QTest::keyClick(s.searchField(), Qt::Key_Down);
    // The first press skips the header and lands on model-00, and the other 21 lead to model-21.
    for (int i = 0; i < 22; ++i)
        QTest::keyClick(s.list(), Qt::Key_Down);
    // Compares the model id and not the row number, because the rows move up by one when the auto
    // row goes.
    const auto keyboardRow = [&] { return s.list()->currentIndex().data(ModelPickerModel::ModelIDRole).toString(); };
    ASSERT_EQ(keyboardRow(), QStringLiteral("acme/model-21"));

    // Starting and ending a load are checked separately, since each may rebuild the rows and lose
    // the current one.
    app->loadModels(false);
    EXPECT_EQ(keyboardRow(), QStringLiteral("acme/model-21")) << "a catalog load starting";
    settle();
    EXPECT_EQ(keyboardRow(), QStringLiteral("acme/model-21")) << "a catalog load ending";
    session->send(QStringLiteral("hello"), {}, QStringLiteral("bv-key-0123456789"), FakeAgent::executable());
    ASSERT_EQ(rowOf(QStringLiteral("Auto")), -1);
    EXPECT_EQ(keyboardRow(), QStringLiteral("acme/model-21")) << "a turn starting";
    fake.openGate(QStringLiteral("end"));
    ASSERT_TRUE(waitUntil([&] { return session->status() != SessionStatus::running; }, quelvar::test::waitCeilingMs));
    ASSERT_EQ(rowOf(QStringLiteral("Auto")), 0);
    EXPECT_EQ(keyboardRow(), QStringLiteral("acme/model-21")) << "a turn ending";

    // On the auto row when it goes, the keyboard stands on the row in its place.
    QTest::keyClick(s.list(), Qt::Key_Home);
    ASSERT_EQ(s.list()->currentIndex().row(), 0);
    session->setThreadId(QStringLiteral("thread-1"));
    // Row 0 is now the section header, which cannot be current, so the keyboard goes to the first
    // model below it.
    EXPECT_EQ(keyboardRow(), QStringLiteral("acme/model-00"));
    // The auto row returns above, but the keyboard stays on model-00, as the Return below proves.
    session->setThreadId(std::nullopt);

    QTest::keyClick(s.list(), Qt::Key_Return);
    EXPECT_TRUE(s.isDismissed());
    EXPECT_EQ(session->modelID(), QStringLiteral("acme/model-00"));
}

TEST_F(ModelPickerTest, APriceArrivesIntoItsRowAndEachShownModelIsAskedOnce)
{
    QList<BrenvaldiumModel> models;
    for (int i = 0; i < 300; ++i) {
        const QString id = QStringLiteral("acme/model-%1").arg(i, 3, 10, QLatin1Char('0'));
        models << makeModel(id);
        prices.insert(id, ModelPricing{0.15, 10, std::nullopt});
    }
    serve(models);
    ModelPickerSheet &s = open();
    settle();
    // A plain index is valid only while the rows are not rebuilt. It can be kept here because an
    // arriving price changes its row in place.
    const QModelIndex first = indexOf(QStringLiteral("acme/model-000"));
    const QStringList badgesBefore = first.data(ModelPickerModel::BadgesRole).toStringList();
    // Taken before the price arrives: a row that grew afterwards would shift the list under the
    // user.
    const QSize sizeBefore = s.list()->visualRect(first).size();
    ASSERT_TRUE(waitUntil([&] { return !first.data(ModelPickerModel::PriceRole).toStringList().isEmpty(); }));
    EXPECT_EQ(first.data(ModelPickerModel::PriceRole).toStringList(),
              (QStringList{"$0.150 in", "$10.00 out", "per 1M tok"}));
    EXPECT_EQ(first.data(ModelPickerModel::BadgesRole).toStringList(), badgesBefore);
    EXPECT_EQ(s.list()->visualRect(first).size(), sizeBefore) << "nothing else in the row changes";
    // Far fewer than the 300 models, so opening the sheet does not ask for the whole catalog.
    EXPECT_LT(priceRequests.size(), 30) << "only rows in view ask";

    // Scroll through the whole list, repainting as we go.
    QScrollBar *bar = s.list()->verticalScrollBar();
    // Steps of half a viewport overlap, so no row is jumped over. repaint() paints at once,
    // whereas update() would merge the steps, and processEvents lets requests and replies through.
    for (int v = 0; v <= bar->maximum(); v += s.list()->viewport()->height() / 2) {
        bar->setValue(v);
        s.list()->viewport()->repaint();
        QCoreApplication::processEvents();
    }
    // The steps may stop short of the maximum, which would leave the last rows unseen.
    bar->setValue(bar->maximum());
    // Waits for both sides: the stub has seen 300 different ids, and the model has stored 300
    // prices.
    ASSERT_TRUE(waitUntil(
        [&] { return priceRequests.size() == 300 && app->pricing().size() == 300; }, quelvar::test::waitCeilingMs));
    for (auto it = priceRequests.cbegin(); it != priceRequests.cend(); ++it)
        EXPECT_EQ(it.value(), 1) << it.key().toStdString();
    // Back at the top, rows that already have a price are painted again. A repeated request would
    // raise the total above 300.
    bar->setValue(0);
    s.list()->viewport()->repaint();
    QCoreApplication::processEvents();
    int total = 0;
    for (int n : priceRequests)
        total += n;
    EXPECT_EQ(total, 300) << "a priced model is not asked again";
}

} // namespace
