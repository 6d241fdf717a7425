/*
 * Drives the onboarding screen from key entry to model choice, alone or inside a RootView, with
 * the key check sent to a local HTTP stub and the catalog fetch held until the test answers it. A
 * typed key travels from the field through the controller to the stub, whose reply is looked up by
 * that key; the tests then compare the view's text and step, the stored key and the application's
 * route. Application, credential store and environment are shared by the cases within a test, so a
 * case that stored a key has to clear it and relaunch before the next one.
 */
#include "ShellFixture.h"

#include "LineSpacing.h"

#include "services/Diagnostics.h"
#include "services/Keychain.h"
#include "support/HttpStub.h"
#include "views/components/ExternalLinks.h"
#include "views/onboarding/OnboardingView.h"
#include "views/shell/RootView.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QLineEdit>
#include <QPointer>
#include <QPromise>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <qcoro/qcorofuture.h>

using namespace quelvar;
using Step = OnboardingController::Step;

namespace {

// Fills in only what the picker needs, the id and the name shown; the other fields keep their
// defaults.
BrenvaldiumModel model(const QString &id, const QString &name)
{
    BrenvaldiumModel m;
    m.id = id;
    m.displayName = name;
    return m;
}

// A catalog fetch that waits until the test answers it.
QCoro::Task<BrenvaldiumAPI::FetchModelsResult> awaitCatalog(QFuture<BrenvaldiumAPI::FetchModelsResult> answer)
{
    // The future is a by-value parameter, so it lives in the coroutine's frame and stays valid
    // while suspended, even after the caller's copy is gone.
    co_return co_await answer;
}

// The gateway's key check, noting when its answer is in.
QCoro::Task<KeyStatus> notedCheck(QString key, std::shared_ptr<int> answers)
{
    const KeyStatus status = co_await BrenvaldiumAPI::validateKey(std::move(key));
    // The count rises before the status is handed to whoever awaits it, so tests that wait on it
    // run the event loop once more before they look at the outcome. It is shared because a check
    // may outlast the view that began it.
    ++*answers;
    co_return status;
}

// A first launch: no key anywhere, the gateway at a local stub, the
// catalog answered by the test.
class OnboardingTest : public test::ShellFixture {
protected:
    // The members below are built before this body runs, so the key variable is already cleared
    // and the gateway already points at the stub. The base class, with its application, came
    // before them, so the route to onboarding is set here explicitly.
    OnboardingTest()
    {
        Keychain::resetCacheForTesting();
        stub.setHandler([this](const test::HttpStub::Request &r) { return answer(r); });
        gateCatalog();
        app->setRoute(AppModel::Route::onboarding);
    }
    ~OnboardingTest() override
    {
        // Nothing may spawn while the members put the environment back.
        drainBackgroundWork();
        // Finishes a fetch that is still pending, so that no coroutine stays suspended on a
        // promise the fixture is about to drop. With none pending it does nothing.
        answerCatalog({});
        Keychain::resetCacheForTesting();
    }

    // The caller owns the view. It is shown at once because the tests type into it and click its
    // buttons.
    std::unique_ptr<OnboardingView> makeView()
    {
        auto view = std::make_unique<OnboardingView>(*app);
        view->resize(900, 760);
        view->show();
        return view;
    }
    // Replaces the field's text rather than adding to it: typing "bv-older" and then "bv-newer"
    // leaves just "bv-newer". Keys go in one by one, so the view reacts as it does to a user.
    void type(OnboardingView &view, const QString &text)
    {
        view.keyField()->setFocus();
        view.keyField()->selectAll();
        QTest::keyClicks(view.keyField(), text);
    }
    // Catalog fetches wait for answerCatalog().
    void gateCatalog()
    {
        // Each fetch makes a new promise, and catalogAnswer keeps only the newest, so
        // answerCatalog() answers the latest fetch. The promise exists only once the application
        // has asked for the catalog.
        setFetch([this](bool) {
            catalogAnswer = std::make_shared<QPromise<BrenvaldiumAPI::FetchModelsResult>>();
            catalogAnswer->start();
            return awaitCatalog(catalogAnswer->future());
        });
    }
    // A new launch with no key stored.
    void relaunchWithoutKey()
    {
        // The order matters: the pending fetch ends while the old application is still there, and
        // both the stored key and its cached copy go before the relaunch, or the new application
        // could still find a key. The gate is then set again.
        answerCatalog({});
        Keychain::remove();
        Keychain::resetCacheForTesting();
        relaunch();
        gateCatalog();
    }
    // Returns only when the application has taken the result in, so callers can check the picker
    // straight away. A default-constructed result stands for an empty catalog.
    void answerCatalog(BrenvaldiumAPI::FetchModelsResult result)
    {
        if (!catalogAnswer)
            return;
        catalogAnswer->addResult(std::move(result));
        catalogAnswer->finish();
        // Dropping the promise marks the fetch as answered, so a second call, such as the one in
        // the destructor, returns early.
        catalogAnswer.reset();
        test::waitUntil([&] { return !app->modelsLoading(); });
    }
    // Asks the credential store and not the application; nullopt means that no key is stored.
    static std::optional<QString> storedKey() { return Keychain::readValue(QLatin1String(Keychain::apiKeyAccount)); }

    // The key check's answer, by the bearer credential sent.
    test::HttpStub::Response answer(const test::HttpStub::Request &r)
    {
        // Cuts off the seven characters of "Bearer ", so "Bearer bv-key" is looked up as "bv-key".
        // A key without an entry in statusFor gets a 200 and so passes the check; tests list only
        // the answers they care about.
        const QByteArray key = r.header("Authorization").mid(int(qstrlen("Bearer ")));
        return statusFor.contains(key) ? statusFor.value(key) : test::HttpStub::json(200, "{}");
    }

    test::ScopedEnv noKey{AppModel::apiKeyVariable, std::nullopt};
    // Declared before the gateway variable, which takes its address from it. Members are destroyed
    // in reverse order, so the variable is put back before the stub goes away.
    test::HttpStub stub;
    test::ScopedEnv gateway{"BRENVALDIUM_BASE_URL", stub.baseUrl().toString().toUtf8()};
    // Read when a request arrives, so a test may fill it at any point before it starts the check.
    QMap<QByteArray, test::HttpStub::Response> statusFor;
    // Null while no gated fetch is waiting for its answer.
    std::shared_ptr<QPromise<BrenvaldiumAPI::FetchModelsResult>> catalogAnswer;
};

} // namespace

TEST_F(OnboardingTest, AValidKeyIsStoredTrimmedAndLeadsToTheModelStep)
{
    auto view = makeView();
    EXPECT_EQ(view->controller().step(), Step::account);
    EXPECT_EQ(view->keyField()->objectName(), QStringLiteral("onboarding.api-key"));
    EXPECT_EQ(view->keyField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(view->keyField()->placeholderText(), QStringLiteral("bv-…"));
    // The footnote names the host of the gateway in use, which here is the stub's loopback
    // address.
    EXPECT_EQ(view->footnote(),
              QStringLiteral("Keys start with “bv”. Nothing is sent anywhere except 127.0.0.1."));

    // An empty field: Continue is off and Return sends nothing.
    EXPECT_FALSE(view->continueButton()->isEnabled());
    view->keyField()->setFocus();
    QTest::keyClick(view->keyField(), Qt::Key_Return);
    EXPECT_TRUE(stub.requests().isEmpty());
    // Blanks count as a key.
    type(*view, QStringLiteral("  "));
    EXPECT_TRUE(view->continueButton()->isEnabled());

    type(*view, QStringLiteral("  bv-good "));
    QTest::mouseClick(view->continueButton(), Qt::LeftButton);
    // Nothing is awaited between the click and these checks, so they see the view while the answer
    // is still out.
    EXPECT_EQ(view->continueButton()->text(), QStringLiteral("Verifying…"));
    EXPECT_FALSE(view->continueButton()->isEnabled());
    EXPECT_EQ(view->statusText(), QString());

    ASSERT_TRUE(test::waitUntil([&] { return view->controller().step() == Step::defaultModel; }));
    ASSERT_EQ(stub.requests().size(), 1);
    // As typed: the leading blanks go out (HTTP itself drops trailing ones).
    EXPECT_EQ(stub.requests().first().header("Authorization"), QByteArray("Bearer   bv-good"));
    EXPECT_TRUE(view->controller().status().is(KeyStatus::Case::valid));
    EXPECT_EQ(storedKey(), QStringLiteral("bv-good"));
    EXPECT_EQ(view->footnote(), QStringLiteral("You can change the default model at any time in Settings."));
    EXPECT_EQ(app->route(), AppModel::Route::onboarding) << "the model step is still to do";
}

// A refusal by the gateway (401, 403) is final and offers no way round it; a check that came to no
// verdict (500, no answer) lets the user save the key unchecked. In none of the four cases does
// the check itself store the key.
TEST_F(OnboardingTest, RejectedAndUndecidedChecks)
{
    struct Case {
        const char *name;
        test::HttpStub::Response response;
        QString status;
        bool offersSave;
    };
    test::HttpStub::Response hang;
    // The stub leaves this request unanswered, so only the clock can end the check.
    hang.hang = true;
    const QString undecided = QStringLiteral("Couldn't verify: ");
    const QString rejected = QStringLiteral("That key was rejected. Check it and try again.");
    const Case cases[] = {
        {"401", test::HttpStub::json(401, "{}"), rejected, false},
        {"403", test::HttpStub::json(403, "{}"), rejected, false},
        {"500", test::HttpStub::json(500, "{}"), undecided + QStringLiteral("Server returned HTTP 500."), true},
        {"time-out", hang, undecided + QStringLiteral("Request timed out — try again."), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A clock the test moves by hand, new for each row, so the time-out row needs no real
        // waiting.
        ManualClock clock;
        ScopedClock scoped(&clock);
        statusFor[QByteArrayLiteral("bv-key")] = c.response;
        auto view = makeView();
        type(*view, QStringLiteral("bv-key"));
        // The stub keeps its requests from row to row, so each row counts from where the last one
        // ended.
        const int requestsBefore = stub.requests().size();
        QTest::keyClick(view->keyField(), Qt::Key_Return);
        ASSERT_TRUE(test::waitUntil([&] { return stub.requests().size() == requestsBefore + 1; }));
        // The clock moves only after the request has reached the stub, so the check is surely
        // under way when its time runs out.
        if (c.response.hang)
            clock.advance(std::chrono::seconds(25));
        ASSERT_TRUE(test::waitUntil([&] { return !view->statusText().isEmpty(); }));
        EXPECT_EQ(view->statusText(), c.status);
        EXPECT_EQ(view->saveAnywayButton()->isVisibleTo(view.get()), c.offersSave);
        EXPECT_EQ(storedKey(), std::nullopt);
        EXPECT_EQ(view->continueButton()->text(), QStringLiteral("Continue"));

        // Editing the key keeps the line.
        QTest::keyClicks(view->keyField(), QStringLiteral("x"));
        EXPECT_EQ(view->statusText(), c.status);
        // The rejected rows have stored nothing, so the next row can start without a relaunch.
        if (!c.offersSave)
            continue;
        // Saved unchecked: no request, and on to the model step.
        type(*view, QStringLiteral("bv-unchecked"));
        QTest::mouseClick(view->saveAnywayButton(), Qt::LeftButton);
        EXPECT_EQ(stub.requests().size(), requestsBefore + 1);
        EXPECT_EQ(view->controller().step(), Step::defaultModel);
        EXPECT_EQ(storedKey(), QStringLiteral("bv-unchecked"));
        // This row left "bv-unchecked" in the store and the next one expects to find no key there.
        relaunchWithoutKey();
    }
}

// The stub accepts this key, so the only thing that can fail is writing it. The failure is shown
// like an undecided check, with the same opening words and the offer to save anyway.
TEST_F(OnboardingTest, AFailedSaveKeepsTheAccountStep)
{
    // Root ignores permission bits: a plain file where the credentials
    // folder belongs makes the write fail.
    const QString folder = Keychain::directory();
    QDir(folder).removeRecursively();
    // Makes the parent folder only: the folder's own path has to be free for the plain file that
    // takes its place.
    QDir().mkpath(QFileInfo(folder).path());
    QFile blocker(folder);
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();

    auto view = makeView();
    type(*view, QStringLiteral("bv-good"));
    QTest::mouseClick(view->continueButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return !view->statusText().isEmpty(); }));
    EXPECT_EQ(view->statusText(), QStringLiteral("Couldn't verify: ") + OnboardingController::saveFailedMessage());
    EXPECT_EQ(view->controller().step(), Step::account);
    EXPECT_TRUE(view->saveAnywayButton()->isVisibleTo(view.get()));
    // Takes the blocking file away again, so that the credentials folder can be made at this path
    // afterwards.
    QFile::remove(folder);
}

TEST_F(OnboardingTest, OnlyTheCheckedKeyOfTheNewestCheckIsStored)
{
    // Edited while its check runs: the checked key is the one stored.
    {
        auto view = makeView();
        type(*view, QStringLiteral("bv-first"));
        QTest::mouseClick(view->continueButton(), Qt::LeftButton);
        // Typed straight after the click, before the event loop is waited on, so the edit falls
        // within the running check.
        type(*view, QStringLiteral("bv-edited"));
        ASSERT_TRUE(test::waitUntil([&] { return view->controller().step() == Step::defaultModel; }));
        EXPECT_EQ(storedKey(), QStringLiteral("bv-first"));
        EXPECT_EQ(app->apiKey(), QStringLiteral("bv-first"));
    }
    // The first half stored a key; the second needs a store without one to show that nothing is
    // written.
    relaunchWithoutKey();

    // Two checks in a row: only the newer one's answer counts, whichever
    // comes first.
    statusFor[QByteArrayLiteral("bv-older")] = test::HttpStub::json(200, "{}");
    statusFor[QByteArrayLiteral("bv-newer")] = test::HttpStub::json(401, "{}");
    auto view = makeView();
    auto answers = std::make_shared<int>(0);
    view->controller().setKeyValidator([answers](QString key) { return notedCheck(std::move(key), answers); });
    type(*view, QStringLiteral("bv-older"));
    QTest::keyClick(view->keyField(), Qt::Key_Return);
    type(*view, QStringLiteral("bv-newer"));
    QTest::keyClick(view->keyField(), Qt::Key_Return);
    // Waits for both answers, because after the first alone the other could still arrive and
    // change the result unseen.
    ASSERT_TRUE(test::waitUntil([&] { return *answers == 2; }));
    // Lets the controller finish with the last answer before its state is read.
    QCoreApplication::processEvents();
    EXPECT_TRUE(view->controller().status().is(KeyStatus::Case::invalid));
    EXPECT_EQ(storedKey(), std::nullopt);
    EXPECT_EQ(view->controller().step(), Step::account);
}

TEST_F(OnboardingTest, AnAnswerAfterTheScreenWentAwayChangesNothing)
{
    RootView root(context());
    root.resize(900, 760);
    root.show();
    auto *view = qobject_cast<OnboardingView *>(root.screen());
    ASSERT_TRUE(view);
    auto answers = std::make_shared<int>(0);
    view->controller().setKeyValidator([answers](QString key) { return notedCheck(std::move(key), answers); });
    // The stub would accept this key, so an answer that still counted would replace the one saved
    // in the meantime.
    type(*view, QStringLiteral("bv-late"));
    QTest::mouseClick(view->continueButton(), Qt::LeftButton);

    // Meanwhile a key saved elsewhere (the settings window) ends onboarding.
    ASSERT_TRUE(app->saveAPIKey(QStringLiteral("bv-from-settings"), true));
    ASSERT_TRUE(root.mainView());
    // The root view destroys the screen it replaces, so the raw pointer must not be used from here
    // on; the QPointer turns null when that happens.
    QPointer<OnboardingView> gone(view);
    ASSERT_TRUE(test::waitUntil([&] { return *answers == 1 && gone.isNull(); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(app->route(), AppModel::Route::main);
    // The key saved elsewhere stays, although the check of "bv-late" came back valid after it.
    EXPECT_EQ(storedKey(), QStringLiteral("bv-from-settings"));
    EXPECT_TRUE(root.mainView());
}

// Pasting "  bv-pasted\n" over "typed" leaves exactly "bv-pasted", in the field and in the
// controller alike.
TEST_F(OnboardingTest, PasteTrimsAndReplacesAndTheEyeKeepsTheText)
{
    auto view = makeView();
    type(*view, QStringLiteral("typed"));
    QGuiApplication::clipboard()->setText(QStringLiteral("  bv-pasted\n"));
    QTest::mouseClick(view->pasteButton(), Qt::LeftButton);
    EXPECT_EQ(view->keyField()->text(), QStringLiteral("bv-pasted"));
    EXPECT_EQ(view->controller().key(), QStringLiteral("bv-pasted"));

    // With an empty clipboard the paste button leaves the field as it is and does not clear it.
    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(view->pasteButton(), Qt::LeftButton);
    EXPECT_EQ(view->keyField()->text(), QStringLiteral("bv-pasted"));

    EXPECT_EQ(view->eyeButton()->accessibleName(), QStringLiteral("Show key"));
    EXPECT_FALSE(view->pasteButton()->accessibleName().isEmpty());
    // The eye switches the echo mode and its own accessible name; the key itself must come through
    // both switches unchanged.
    QTest::mouseClick(view->eyeButton(), Qt::LeftButton);
    EXPECT_EQ(view->keyField()->echoMode(), QLineEdit::Normal);
    EXPECT_EQ(view->eyeButton()->accessibleName(), QStringLiteral("Hide key"));
    EXPECT_EQ(view->keyField()->text(), QStringLiteral("bv-pasted"));
    QTest::mouseClick(view->eyeButton(), Qt::LeftButton);
    EXPECT_EQ(view->keyField()->echoMode(), QLineEdit::Password);
    EXPECT_EQ(view->keyField()->text(), QStringLiteral("bv-pasted"));

    // "Get a key" opens the web site.
    QList<QUrl> opened;
    // Records the address instead of opening a browser, and returns true as if the link had
    // opened. Comparing whole lists below also proves that it was opened just once.
    ExternalLinks::ScopedOpener opener([&](const QUrl &url) {
        opened << url;
        return true;
    });
    QTest::mouseClick(view->getKeyButton(), Qt::LeftButton);
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QLatin1String(BrenvaldiumAPI::webSiteAddress))});
}

TEST_F(OnboardingTest, ThePickerFollowsTheCatalogUntilTheUserPicks)
{
    auto view = makeView();
    type(*view, QStringLiteral("bv-good"));
    QTest::mouseClick(view->continueButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return view->controller().step() == Step::defaultModel; }));
    QComboBox *picker = view->modelPicker();
    // Until the catalog arrives the picker holds one entry, the built-in default, and Start is
    // already enabled: a slow catalog does not hold the user up.
    ASSERT_EQ(picker->count(), 1);
    EXPECT_EQ(picker->itemText(0), QStringLiteral("gpt-5.3-codex"));
    EXPECT_EQ(view->catalogStatusText(), QStringLiteral("Loading available models…"));
    EXPECT_TRUE(view->startButton()->isEnabled());

    const QList<BrenvaldiumModel> catalog = {model(QStringLiteral("acme/alpha"), QStringLiteral("Alpha")),
                                             model(QStringLiteral("acme/beta"), QStringLiteral("Beta")),
                                             model(QStringLiteral("zeta/gamma"), QStringLiteral("Gamma"))};
    BrenvaldiumAPI::FetchModelsResult fetched;
    fetched.models.assign(catalog.begin(), catalog.end());
    answerCatalog(fetched);
    EXPECT_EQ(view->catalogStatusText(), QString());
    ASSERT_FALSE(app->selectedModelID().isEmpty());
    EXPECT_EQ(view->controller().selectedModelID(), app->selectedModelID()) << "the application's default";
    EXPECT_EQ(picker->currentData().toString(), app->selectedModelID());
    EXPECT_EQ(picker->count(), 3);

    // The user's pick (from the keyboard) survives catalog changes.
    picker->setFocus();
    // Setting the index only puts the picker on a known row. The Down key then makes the choice,
    // since the controller has to see a pick by the user and not a change made in code.
    picker->setCurrentIndex(picker->findData(QStringLiteral("acme/alpha")));
    QTest::keyClick(picker, Qt::Key_Down);
    const QString picked = picker->currentData().toString();
    EXPECT_EQ(view->controller().selectedModelID(), picked);
    EXPECT_TRUE(view->controller().userSelectedModel());
    // Drops the middle entry, the one picked, and then changes the application's own default too;
    // neither may move the user's pick.
    app->setModels({catalog[0], catalog[2]});
    app->setSelectedModelID(QStringLiteral("acme/alpha"));
    EXPECT_EQ(picker->currentData().toString(), picked);
    EXPECT_EQ(picker->itemData(0).toString(), picked) << "listed first when the catalog drops it";
    // The dropped model has no catalog entry to take a name from, so its text comes from the id:
    // "acme/beta" is shown as "beta", not "Beta".
    EXPECT_EQ(picker->itemText(0), QStringLiteral("beta"));
}

TEST_F(OnboardingTest, AFailedFetchWithoutACatalogWarns)
{
    // A key in store already: straight to the model step.
    ASSERT_TRUE(Keychain::save(QStringLiteral("bv-stored")));
    // The application has to start anew with the key in store for the view to open at the model
    // step.
    relaunch();
    EXPECT_EQ(app->route(), AppModel::Route::onboarding);
    // Takes the place of the gated fetch: the future is ready from the start and carries a 503 and
    // no models.
    setFetch([](bool) -> QCoro::Task<BrenvaldiumAPI::FetchModelsResult> {
        return awaitCatalog(QtFuture::makeReadyFuture(BrenvaldiumAPI::FetchModelsResult{
            {}, BrenvaldiumAPI::FetchError(BrenvaldiumAPI::APIError::badStatus(503))}));
    });
    auto view = makeView();
    EXPECT_EQ(view->controller().step(), Step::defaultModel);
    EXPECT_FALSE(view->accountCard()->isVisibleTo(view.get()));
    app->loadModels(false);
    test::waitUntil([&] { return !app->modelsLoading(); });
    // The reason for the failure follows the reassurance, and the picker stays on the built-in
    // default.
    EXPECT_EQ(view->catalogStatusText(),
              QStringLiteral("Using the recommended default. Models can be changed later in Settings. ") +
                  BrenvaldiumAPI::APIError::badStatus(503).description());
    EXPECT_EQ(view->modelPicker()->currentText(), QStringLiteral("gpt-5.3-codex"));
}

TEST_F(OnboardingTest, StartCompletesTheSetUpIntoAFreshMainScreen)
{
    // Turned on beforehand so that the test can tell whether Start writes the toggle's state; had
    // it been off already, the check after the click would prove nothing.
    app->setTelemetryEnabled(true);
    RootView root(context());
    root.resize(1100, 760);
    root.show();
    auto *view = qobject_cast<OnboardingView *>(root.screen());
    ASSERT_TRUE(view);
    type(*view, QStringLiteral("bv-good"));
    QTest::mouseClick(view->continueButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return view->controller().step() == Step::defaultModel; }));
    // An empty catalog still yields a default model, and that is the one Start has to keep.
    answerCatalog({});
    const QString chosen = view->controller().selectedModelID();
    EXPECT_EQ(chosen, app->selectedModelID()) << "the empty catalog's default";
    EXPECT_FALSE(view->telemetryToggle()->isChecked());
    EXPECT_EQ(view->telemetryToggle()->objectName(), QStringLiteral("onboarding.reliability-telemetry"));

    QTest::mouseClick(view->startButton(), Qt::LeftButton);
    EXPECT_FALSE(app->telemetryEnabled()) << "off as the toggle says, though it was on";
    EXPECT_EQ(app->route(), AppModel::Route::main);
    EXPECT_EQ(app->selectedModelID(), chosen);
    MainView *main = root.mainView();
    ASSERT_TRUE(main);
    EXPECT_TRUE(main->sidebarVisible());
    EXPECT_FALSE(main->paletteShown());
    EXPECT_TRUE(app->firstRunGuideActive()) << "an empty application gets the guide";
    EXPECT_TRUE(main->guide());
}

// The main screen needs both a stored key and a chosen model; a key alone leads to the model step,
// and no key to the account step.
TEST_F(OnboardingTest, TheLaunchRouteChoosesTheFirstScreen)
{
    struct Case {
        const char *name;
        bool key;
        bool chose;
        bool main;
        Step step;
    };
    const Case cases[] = {
        {"no key", false, false, false, Step::account},
        {"a key, no model chosen", true, false, false, Step::defaultModel},
        {"a key and a chosen model", true, true, true, Step::account},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Keychain::remove();
        Keychain::resetCacheForTesting();
        if (c.key) {
            ASSERT_TRUE(Keychain::save(QStringLiteral("bv-stored")));
        }
        auto settings = home.settings();
        settings->setValue(AppModel::didChooseDefaultModelKey, c.chose);
        settings->setValue(AppModel::selectedModelKey, c.chose ? QStringLiteral("acme/alpha") : QString());
        // Written out before the relaunch, so that the new application finds these values when it
        // starts.
        settings->sync();
        relaunch();
        RootView root(context());
        root.show();
        EXPECT_EQ(root.mainView() != nullptr, c.main);
        // Works both ways: no onboarding view may exist anywhere under the root when the main
        // screen is up, and there must be one when it is not.
        EXPECT_TRUE(root.findChildren<OnboardingView *>().isEmpty() == c.main) << "onboarding never built";
        if (auto *view = qobject_cast<OnboardingView *>(root.screen())) {
            EXPECT_EQ(view->controller().step(), c.step);
            EXPECT_EQ(view->accountCard()->isVisibleTo(view), c.step == Step::account);
        }
    }
}

TEST_F(OnboardingTest, LaunchInteractiveIsRecordedOnceAcrossARouteSwitch)
{
    // Loads the metrics afresh on each call, so it sees what has been recorded since the last one.
    const auto count = [] {
        return Diagnostics::loadMetrics().counts[Diagnostics::Metric::launchInteractive];
    };
    // Counts are compared with this starting value, so whatever was recorded earlier does not
    // matter.
    const auto before = count();
    RootView root(context());
    EXPECT_EQ(count(), before) << "not before it shows";
    root.show();
    EXPECT_EQ(count(), before + 1);
    ASSERT_TRUE(app->saveAPIKey(QStringLiteral("bv-good"), true));
    ASSERT_TRUE(root.mainView());
    // The saved key led to the main screen and signing out leads back, so the root has switched
    // screens twice while the count stays one above the start.
    app->signOut();
    ASSERT_FALSE(root.mainView());
    EXPECT_EQ(count(), before + 1);
}

TEST_F(OnboardingTest, TheAccountCardLeavesAtTheLeadingEdgeAndTheModelCardArrivesFromTheTrailingEdge)
{
    auto view = makeView();
    // Lets the layout settle first, so that the position noted next is where the card really
    // rests.
    QApplication::processEvents();
    const QPoint accountAt = view->accountCard()->pos();
    // The slide and fade run only while motion is on; it is turned off again once the old card has
    // gone.
    Motion::setEnabled(true);
    type(*view, QStringLiteral("bv-good"));
    QTest::mouseClick(view->continueButton(), Qt::LeftButton);
    ASSERT_TRUE(test::waitUntil([&] { return view->controller().step() == Step::defaultModel; }));

    // A picture of the account card moves off to the left, fading, then goes.
    QPointer<QWidget> leaving = view->findChild<QWidget *>(QStringLiteral("onboarding.leaving-card"));
    ASSERT_TRUE(leaving) << "the account card leaves on screen";
    EXPECT_FALSE(view->accountCard()->isVisible());
    EXPECT_TRUE(view->modelCard()->isVisible());
    // Null is tested first, both to avoid reading a deleted widget and because a slide that ends
    // between two looks counts as having moved.
    EXPECT_TRUE(test::waitUntil([&] { return leaving.isNull() || leaving->x() < accountAt.x(); }));
    EXPECT_TRUE(test::waitUntil([&] { return leaving.isNull(); }));
    Motion::setEnabled(false);
    QApplication::processEvents();
    // A fade effect left on the card would go on changing how it is drawn, so it has to be removed
    // at the end.
    EXPECT_FALSE(view->modelCard()->graphicsEffect()) << "the arriving card ends fully drawn";
}

// Each card's explanation under its title takes 2 px between its lines; the
// small print of the model card keeps the font's own.
TEST_F(OnboardingTest, TheCardsExplanationsTakeRoomBetweenTheirLines)
{
    auto view = makeView();
    const struct {
        const char *text;
        int extra;
    } cases[] = {{"Paste an API key from your Brenvaldium dashboard.", 2},
                 {"New sessions start with this model.", 2},
                 {"Optional and off by default.", 0}};
    for (const auto &c : cases) {
        QLabel *label = test::labelShowing(*view, QString::fromUtf8(c.text));
        ASSERT_TRUE(label) << c.text;
        // Compared as an optional, so a label whose spacing cannot be told fails even in the row
        // that expects 0.
        EXPECT_EQ(test::extraLineSpacing(*label), std::optional<int>(c.extra)) << c.text;
    }
}
