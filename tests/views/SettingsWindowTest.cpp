/*
 * Drives a real SettingsWindow, built on the fixture's app model, with mouse clicks and key
 * presses, then checks label texts, rendered pixels, stored settings and requests sent. Outside
 * effects are replaced: key checks go to a local HTTP stub, notification status comes from a
 * manual backend, and opened links and agent detection are recorded. A test prepares the model,
 * environment or backend first, then opens a tab, because the pages show what they find at that
 * moment. Results that arrive asynchronously are awaited with waitUntil before the labels are
 * read. The key cache and the colour scheme outlive a single test, so the fixture resets them.
 */
#include "views/settings/SettingsWindow.h"

#include "AppModelFixture.h"
#include "ColourChecks.h"
#include "core/Clock.h"
#include "platform/NotificationBackend.h"
#include "services/Keychain.h"
#include "state/AppModelTest.h"
#include "state/Notifier.h"
#include "support/FakeAgent.h"
#include "support/HttpStub.h"
#include "support/Wait.h"
#include "theme/ThemeController.h"
#include "views/components/ExternalLinks.h"
#include "views/settings/AccountSettings.h"
#include "views/settings/AgentSettings.h"
#include "views/settings/GeneralSettings.h"
#include "views/settings/SettingsForm.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QStyleOptionButton>
#include <QWindow>

#include <cmath>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTest>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// Members are built in declaration order and destroyed in reverse. The gateway must therefore come
// before the variable that publishes its address, and the notifier before the window that refers
// to it.
class SettingsWindowTest : public AppModelFixture {
protected:
    SettingsWindowTest()
    {
        Keychain::resetCacheForTesting();
        auto manual = std::make_unique<ManualNotificationBackend>();
        // Taken before the move, which leaves `manual` empty. The notifier owns the backend from
        // then on, so this pointer is valid only as long as the notifier.
        backend = manual.get();
        notifier = std::make_unique<Notifier>(std::move(manual), &activation);
    }
    ~SettingsWindowTest() override
    {
        // Members are destroyed only after this body has run. Without this reset the window would
        // still be alive while the key cache is cleared and the scheme changes.
        window.reset();
        Keychain::resetCacheForTesting();
        // Some tests leave the dark scheme applied, and it is not tied to any object of the
        // fixture. Going back to light gives the next test a known start.
        Theme::setScheme(ColorScheme::light);
    }

    // Selects the tab before showing the window, so the wanted page is the first one shown. The
    // returned reference dies with the next open() or window.reset(). If a window is already open,
    // the new one is built before the old one is destroyed; reset first where two at once would
    // matter.
    SettingsWindow &open(int tab)
    {
        window = std::make_unique<SettingsWindow>(*app, *notifier);
        window->tabs()->setCurrentIndex(tab);
        window->show();
        return *window;
    }
    // With no name, findChild matches on type alone and gives the first such child. The result is
    // null when nothing matches.
    template <typename T>
    T *find(const QString &name = {}) const
    {
        return window->findChild<T *>(name);
    }
    // Searches the whole window, not just the current tab, and wants the exact text. ADD_FAILURE
    // doesn't end the test, so the null result still reaches the caller.
    QPushButton *button(const QString &text) const
    {
        for (auto *b : window->findChildren<QPushButton *>())
            if (b->text() == text)
                return b;
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }
    // The texts of every visible label of the current tab.
    QStringList shownTexts() const
    {
        QStringList texts;
        // isVisibleTo() asks whether the label would be visible if the window were, so explicitly
        // hidden rows are left out whether or not the window is on screen. Texts on buttons and in
        // fields are not collected.
        for (auto *label : window->tabs()->currentWidget()->findChildren<QLabel *>())
            if (label->isVisibleTo(window.get()) && !label->text().isEmpty())
                texts << label->text();
        return texts;
    }
    // Matches a label's whole text, not a part of it. Compare prefixes over shownTexts() when only
    // the start is known.
    bool shows(const QString &text) const { return shownTexts().contains(text); }
    // Answers key checks with `status`; hangs when `hang` is set.
    void answerChecks(int status, bool hang = false)
    {
        // Captures by value because the stub calls the handler long after this method has
        // returned. Setting a new handler affects later requests; one that already hangs stays
        // unanswered.
        gateway.setHandler([status, hang](const HttpStub::Request &) {
            HttpStub::Response r = HttpStub::json(status, "{}");
            r.hang = hang;
            return r;
        });
    }
    QList<HttpStub::Request> keyChecks() const
    {
        QList<HttpStub::Request> checks;
        // The stub's list keeps growing over a test and may hold other requests, so only those for
        // the checking endpoint are kept, in order of arrival.
        for (const auto &r : gateway.requests())
            if (r.target.startsWith("/v1/responses"))
                checks << r;
        return checks;
    }
    AccountSettings *accountPage() const { return find<AccountSettings>(); }
    // Needs an open window, since the account page is looked up in it and dereferenced.
    bool checking() const { return accountPage()->status().check.is(KeyStatus::Case::checking); }

    // Unsets the variable for the length of a test, so a key in the developer's own environment
    // can't make the "no key" cases fail.
    ScopedEnv noEnvironmentKey{AppModel::apiKeyVariable, std::nullopt};
    HttpStub gateway;
    // Reads the stub's address while being initialised, so it has to stay below `gateway`.
    ScopedEnv gatewayAddress{"BRENVALDIUM_BASE_URL", gateway.baseUrl().toString().toUtf8()};
    ManualNotificationBackend *backend = nullptr;
    std::unique_ptr<Notifier> notifier;
    std::unique_ptr<SettingsWindow> window;
};

// The values are used as tab indices, from general = 0 to defaults = 4, so they must keep the
// order in which the window adds its tabs. The first test checks that order by name.
enum Tab { general, account, usage, agent, defaults };

} // namespace

// ---- the window

TEST_F(SettingsWindowTest, FiveTabsWithTheirSymbolsAndEscapeOrCtrlWCloses)
{
    SettingsWindow &w = open(general);
    EXPECT_EQ(w.size(), QSize(560, 470));
    QStringList names;
    for (int i = 0; i < w.tabs()->count(); ++i) {
        names << w.tabs()->tabText(i);
        EXPECT_FALSE(w.tabs()->tabIcon(i).isNull());
    }
    EXPECT_EQ(names, (QStringList{QStringLiteral("General"), QStringLiteral("Account"), QStringLiteral("Usage"),
                                  QStringLiteral("Agent"), QStringLiteral("Defaults")}));
    QStringList symbols;
    for (int i = 0; i < w.tabs()->count(); ++i)
        symbols << w.tabs()->widget(i)->property("quelvarTabSymbol").toString();
    EXPECT_EQ(symbols, (QStringList{QStringLiteral("gearshape"), QStringLiteral("person.crop.circle"),
                                    QStringLiteral("chart.bar.xaxis"), QStringLiteral("wand.and.rays"),
                                    QStringLiteral("slider.horizontal.3")}));

    // Has no parent here; putting it into the tab widget hands over ownership, so the test doesn't
    // delete it.
    auto *extra = new QWidget;
    w.addTab(extra, QStringLiteral("gearshape"), QStringLiteral("Later"));
    // The five built-in tabs take indices 0 to 4, so an added one lands at 5.
    EXPECT_EQ(w.tabs()->indexOf(extra), 5);

    for (const QKeySequence &keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        SCOPED_TRACE(keys.toString().toStdString());
        // Closing only hides the window, which the fixture still owns, so the same object is shown
        // again for the second key sequence.
        w.show();
        QApplication::setActiveWindow(&w);
        // Shortcuts are delivered to the active window only; a key sent before activation could be
        // lost.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
        QTest::keySequence(&w, keys);
        EXPECT_FALSE(w.isVisible());
    }
}

TEST_F(SettingsWindowTest, OpensNearTheMainWindowInsideTheAvailableArea)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    QWidget main;
    main.resize(700, 500);
    // The main window is 700 by 500, so subtracting (350, 250) centres it. In the last case it
    // starts at (-300, -200) from the area's corner, which puts its centre at (50, 50). A settings
    // window 560 wide centred there would begin at 50 - 280 = -230, outside the area, so it has to
    // be shifted and can't share the centre.
    const struct {
        const char *name;
        QPoint mainAt;
        bool centredOnMain;
    } cases[] = {
        {"main window in the middle", area.center() - QPoint(350, 250), true},
        {"main window reaching past the bottom right", area.bottomRight() - QPoint(200, 150), false},
        {"main window reaching past the top left", area.topLeft() - QPoint(300, 200), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        main.move(c.mainAt);
        main.show();
        // Each case needs a fresh window, because one that is already open keeps its place when
        // showNear() is called again.
        window = std::make_unique<SettingsWindow>(*app, *notifier);
        window->showNear(&main);
        // The native window handle and the frame's final geometry can be relied on only once the
        // window is exposed.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        EXPECT_EQ(window->windowHandle()->transientParent(), main.windowHandle()) << "a child of the main window";
        EXPECT_TRUE(area.contains(window->frameGeometry())) << "inside the available area";
        if (c.centredOnMain)
            EXPECT_EQ(window->frameGeometry().center(), main.frameGeometry().center());
        else
            EXPECT_TRUE(window->frameGeometry().intersects(main.frameGeometry())) << "near the main window";
    }

    // Shown again while open, it stays where the user put it.
    window->move(area.topLeft() + QPoint(10, 10));
    // Read back after the move rather than assumed, so the comparison holds even if the window
    // system adjusted the position.
    const QPoint placed = window->pos();
    window->showNear(&main);
    EXPECT_EQ(window->pos(), placed);
}

// ---- General

// How far apart two colours lie in RGB, from 0 to about 441.
double distance(const QColor &a, const QColor &b)
{
    // Black against white gives the greatest value: the square root of 3 × 255², about 441.7.
    return std::hypot(a.red() - b.red(), a.green() - b.green(), a.blue() - b.blue());
}

// Judges the rendered picture instead of style values: it grabs the window, samples single pixels
// and compares them. The offsets below are therefore tied to how the controls are drawn, and a
// change to padding, borders or ring width can move a sample off its target.
TEST_F(SettingsWindowTest, ChosenCheckedAndFocusedControlsStandOutInBothSchemes)
{
    // The least contrast of a control's edge or ring against what is next to
    // it, and the least difference of a chosen control's colour from the others'.
    constexpr double plain = 3.0;
    constexpr double otherColour = 100.0;
    SettingsWindow &w = open(general);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    const QList<QPushButton *> segments =
        find<QWidget>(QStringLiteral("settings.appearance"))->findChildren<QPushButton *>();
    // Must hold before the indexing below. The segments come in child order, with System first and
    // Dark last.
    ASSERT_EQ(segments.size(), 3);
    QPushButton *system = segments.at(0);
    QPushButton *dark = segments.at(2);
    QTest::mouseClick(dark, Qt::LeftButton);
    ASSERT_TRUE(dark->isChecked());
    auto *telemetry = find<QCheckBox>(QStringLiteral("settings.reliability-telemetry"));
    // Left unchecked so that no tick covers the middle of the box, which is sampled below as its
    // inside.
    telemetry->setChecked(false);

    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        // Applies the scheme directly, without the picker. The Dark segment stays chosen in both
        // rounds, so its highlight is measured in light as well.
        ThemeController::apply(scheme);
        const auto shot = [&] { return w.grab().toImage(); };
        const auto pixel = [&](const QImage &image, QWidget *in, QPoint at) {
            // The grabbed image is in device pixels while widget positions are logical. A point
            // that maps to (106, 60) in the window is read at (212, 120) when the ratio is 2.
            return image.pixelColor(in->mapTo(&w, at) * image.devicePixelRatio());
        };
        QImage image = shot();
        const int middle = system->height() / 2;
        // Both segments are sampled at the same offset, so the difference comes from their fill
        // and not from where the sample lies.
        EXPECT_GE(distance(pixel(image, dark, {6, middle}), pixel(image, system, {6, middle})), otherColour)
            << "the chosen appearance against the others";

        // The empty box's edge against its inside or its surroundings.
        QStyleOptionButton option;
        option.initFrom(telemetry);
        const QRect box = telemetry->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, telemetry);
        // QRect::right() is the last column inside the box, so + 2 leaves one column free. For a
        // box from 0 to 15 the sample is at 17.
        const QColor outside = pixel(image, telemetry, {box.right() + 2, box.center().y()});
        const QColor inside = pixel(image, telemetry, box.center());
        double edge = 0;
        // Walks the middle row from the left edge to the centre and keeps the strongest contrast
        // found, so the border's exact column and width needn't be known. The last step compares
        // the inside itself with the outside, so a box whose fill alone stands out passes too.
        for (int x = box.left(); x <= box.center().x(); ++x) {
            const QColor c = pixel(image, telemetry, {x, box.center().y()});
            edge = std::max({edge, contrast(c, outside), contrast(c, inside)});
        }
        EXPECT_GE(edge, plain) << "the check box's edge";

        // Focused from the keyboard: the chosen segment (the one Tab reaches in
        // the group) and the check box.
        QApplication::setActiveWindow(&w);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&w));
        // Starts from the window and presses Tab on whatever has the focus, at most 20 times, so
        // an unreachable control gives false instead of an endless loop. Calling setFocus() on the
        // target would not show that the keyboard can get there.
        const auto tabTo = [&](QWidget *target) {
            w.setFocus();
            for (int i = 0; i < 20 && !target->hasFocus(); ++i)
                QTest::keyClick(QApplication::focusWidget() ? QApplication::focusWidget() : &w, Qt::Key_Tab);
            return target->hasFocus();
        };
        ASSERT_TRUE(tabTo(dark));
        image = shot();
        // Compares the ring, 3 pixels in from the left, with the segment's fill at 7 pixels.
        EXPECT_GE(contrast(pixel(image, dark, {3, middle}), pixel(image, dark, {7, middle})), plain)
            << "the focus ring on the chosen segment";
        ASSERT_TRUE(tabTo(telemetry));
        image = shot();
        const QRect label = telemetry->style()->subElementRect(QStyle::SE_CheckBoxFocusRect, &option, telemetry);
        // Compares the top line of the focus rectangle with the surface 3 pixels above it, at the
        // middle of the label.
        EXPECT_GE(contrast(pixel(image, telemetry, {label.center().x(), label.top()}),
                           pixel(image, telemetry, {label.center().x(), label.top() - 3})),
                  plain)
            << "the focus ring around the check box's label";
        // Otherwise the next round would measure the box's plain edge while the focus ring is
        // still drawn.
        telemetry->clearFocus();
    }
}

TEST_F(SettingsWindowTest, ChoosingDarkTurnsBothWindowsDarkAndSurvivesARestart)
{
    // A known start other than dark, so that the click below is a real change.
    app->setAppearance(Appearance::light);
    ThemeController controller(*app, nullptr);
    QWidget main;
    main.show();
    open(general);
    auto *segments = find<QWidget>(QStringLiteral("settings.appearance"));
    ASSERT_TRUE(segments);
    QPushButton *dark = button(QStringLiteral("Dark"));
    EXPECT_TRUE(button(QStringLiteral("Light"))->isChecked());
    QTest::mouseClick(dark, Qt::LeftButton);

    EXPECT_EQ(app->appearance(), Appearance::dark);
    // `main` has no tie to the settings window, so its new palette shows that the scheme reaches
    // the whole application.
    for (QWidget *w : {&main, static_cast<QWidget *>(window.get())})
        EXPECT_EQ(w->palette().color(QPalette::Window), Theme::color(ColorRole::canvas, ColorScheme::dark));

    // The model changed elsewhere moves the picker.
    app->setAppearance(Appearance::system);
    EXPECT_TRUE(button(QStringLiteral("System"))->isChecked());
    // The picker check above left `system` stored; dark has to be stored again before the second
    // model reads it.
    app->setAppearance(Appearance::dark);

    // A second model on the same storage stands in for a restart. The other ports do nothing, so
    // the storage is the only way the choice can reach it.
    AppModelPorts ports;
    ports.runMigration = [] {};
    ports.startReliabilityMonitor = [] {};
    ports.markCleanExit = [] {};
    ports.setTelemetryEnabled = [](bool) {};
    ports.onTermination = [](std::function<void()>) {};
    ports.storage = storage;
    AppModel restarted(std::move(ports));
    EXPECT_EQ(restarted.appearance(), Appearance::dark);
}

TEST_F(SettingsWindowTest, AlertsRowFollowsTheNotificationStatusReadWhenShown)
{
    const QString alerts = QStringLiteral("Alerts you when an agent turn finishes while Quelvar isn't the active app.");
    struct Case {
        NotificationAuthorization status;
        QString value; // empty: the settings button instead
        QString footerStart;
    };
    const Case cases[] = {
        {NotificationAuthorization::notDetermined, QStringLiteral("Not yet requested"), alerts},
        {NotificationAuthorization::authorized, QStringLiteral("On"), alerts},
        {NotificationAuthorization::denied, {}, QStringLiteral("Notifications are turned off")},
        {NotificationAuthorization::unavailable, QStringLiteral("Unavailable"),
         QStringLiteral("No notification service is running on this desktop")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.status));
        // Set before the window opens, because the page asks for the status when it is shown.
        backend->status = c.status;
        window.reset();
        open(general);
        auto *page = find<GeneralSettings>();
        // The status arrives asynchronously and the optional stays empty until then; labels read
        // earlier could miss it.
        ASSERT_TRUE(waitUntil([&] { return page->notificationStatus().has_value(); }));
        QPushButton *openSettings = button(QStringLiteral("Open Notification Settings…"));
        // The button exists in every case and is only hidden when a value is shown, which is why
        // button() finds it each time.
        EXPECT_EQ(openSettings->isVisibleTo(window.get()), c.value.isEmpty());
        if (c.value.isEmpty()) {
            EXPECT_FALSE(shows(QStringLiteral("Not yet requested")));
            QTest::mouseClick(openSettings, Qt::LeftButton);
            // The count is 1 because `denied` is the only case with an empty value, and so the
            // only one that clicks.
            EXPECT_EQ(backend->settingsOpened, 1);
        } else {
            EXPECT_TRUE(shows(c.value)) << shownTexts().join(u'|').toStdString();
        }
        bool footer = false;
        for (const QString &text : shownTexts())
            footer = footer || text.startsWith(c.footerStart);
        EXPECT_TRUE(footer);
    }

    // Read again each time the tab is shown: a change made meanwhile shows.
    backend->status = NotificationAuthorization::notDetermined;
    // The loop ended on `unavailable`, so the expected text can appear only if returning to the
    // tab reads the status anew.
    window->tabs()->setCurrentIndex(account);
    window->tabs()->setCurrentIndex(general);
    ASSERT_TRUE(waitUntil([&] { return shows(QStringLiteral("Not yet requested")); }));
}

TEST_F(SettingsWindowTest, TelemetryToggleWritesTheModelAtOnce)
{
    // Starts from off, so the click must turn it on and the Space key off again.
    app->setTelemetryEnabled(false);
    open(general);
    auto *toggle = find<QCheckBox>(QStringLiteral("settings.reliability-telemetry"));
    ASSERT_TRUE(toggle);
    // On the box itself: the row stretches the toggle past its text.
    QTest::mouseClick(toggle, Qt::LeftButton, {}, QPoint(8, toggle->height() / 2));
    EXPECT_TRUE(app->telemetryEnabled());
    toggle->setFocus();
    QTest::keyClick(toggle, Qt::Key_Space);
    EXPECT_FALSE(app->telemetryEnabled());
}

// ---- Account

TEST_F(SettingsWindowTest, WithoutAKeyOnlySaveIsOfferedOnceTheFieldHoldsACharacter)
{
    open(account);
    EXPECT_TRUE(shows(QStringLiteral("Not set")));
    EXPECT_FALSE(button(QStringLiteral("Verify current key"))->isEnabled());
    EXPECT_FALSE(button(QStringLiteral("Sign out"))->isEnabled());
    QPushButton *save = button(QStringLiteral("Save"));
    EXPECT_FALSE(save->isEnabled());
    auto *field = find<QLineEdit>(QStringLiteral("settings.new-key"));
    EXPECT_EQ(field->echoMode(), QLineEdit::Password);
    EXPECT_EQ(field->placeholderText(), QStringLiteral("Paste a new bv key"));
    // A single space is enough: Save goes by whether the field is empty, not by whether the text
    // would make a usable key.
    QTest::keyClicks(field, QStringLiteral(" "));
    EXPECT_TRUE(save->isEnabled());

    // Only blanks: nothing is stored and the failure is told.
    QTest::keyClicks(field, QStringLiteral("  "));
    QTest::mouseClick(save, Qt::LeftButton);
    EXPECT_TRUE(shows(QStringLiteral("The key couldn't be saved to Quelvar's credential store.")));
    // One blank from before and two more make three. The failed save leaves the input as typed.
    EXPECT_EQ(field->text(), QStringLiteral("   "));
    EXPECT_FALSE(app->hasKey());
}

TEST_F(SettingsWindowTest, AGoodSaveStoresTheKeyWithoutACheckAndLeavesOnboarding)
{
    app->setRoute(AppModel::Route::onboarding);
    open(account);
    auto *field = find<QLineEdit>(QStringLiteral("settings.new-key"));
    // The blanks around the key are typed on purpose: the stored key checked below has none.
    QTest::keyClicks(field, QStringLiteral("  bv-new-key  "));
    QTest::keyClick(field, Qt::Key_Return);

    EXPECT_TRUE(field->text().isEmpty());
    EXPECT_TRUE(shows(QStringLiteral("Saved")));
    EXPECT_FALSE(shows(QStringLiteral("Verified")));
    EXPECT_EQ(app->route(), AppModel::Route::main);
    EXPECT_EQ(app->apiKey(), QStringLiteral("bv-new-key"));
    EXPECT_TRUE(shows(QStringLiteral("Stored in Quelvar's credential store")));
    EXPECT_TRUE(button(QStringLiteral("Verify current key"))->isEnabled());
    EXPECT_TRUE(button(QStringLiteral("Sign out"))->isEnabled());
    // Gives a check that was merely queued the chance to go out, so the empty list below means
    // that none was started.
    QCoreApplication::processEvents();
    EXPECT_TRUE(keyChecks().isEmpty());
}

TEST_F(SettingsWindowTest, VerifyShowsTheGatewaysAnswer)
{
    ASSERT_TRUE(app->saveAPIKey(QStringLiteral("bv-stored"), true));
    open(account);
    struct Case {
        int status;
        QString shown;
    };
    // A 403 is shown with the same text as a 401, number included.
    const Case cases[] = {
        {200, QStringLiteral("Verified")},
        {401, QStringLiteral("Rejected (401)")},
        {403, QStringLiteral("Rejected (401)")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.status);
        answerChecks(c.status);
        QTest::mouseClick(button(QStringLiteral("Verify current key")), Qt::LeftButton);
        // Read straight after the click, before waitUntil() lets the stub's answer arrive.
        EXPECT_TRUE(shows(QStringLiteral("Verifying…")));
        ASSERT_TRUE(waitUntil([&] { return !checking(); }));
        EXPECT_TRUE(shows(c.shown)) << shownTexts().join(u'|').toStdString();
    }
    // One request for each of the three cases; the stub keeps them when its handler is replaced.
    ASSERT_EQ(keyChecks().size(), 3);
    EXPECT_EQ(keyChecks().last().header("authorization"), QByteArray("Bearer bv-stored"));
}

TEST_F(SettingsWindowTest, OnlyTheNewestCheckIsShownAndATimeOutIsTold)
{
    ASSERT_TRUE(app->saveAPIKey(QStringLiteral("bv-stored"), true));
    // Installed before the page starts a check, so that the timeouts run on this clock and pass
    // without real waiting.
    ManualClock clock;
    ScopedClock useClock(&clock);
    open(account);

    // The first check hangs; the second is answered; the first then times out.
    answerChecks(200, true);
    QTest::mouseClick(button(QStringLiteral("Verify current key")), Qt::LeftButton);
    // The first request must have reached the stub before the handler changes, or it would be
    // answered like the second.
    ASSERT_TRUE(waitUntil([&] { return keyChecks().size() == 1; }));
    answerChecks(200);
    QTest::mouseClick(button(QStringLiteral("Verify current key")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !checking(); }));
    EXPECT_TRUE(shows(QStringLiteral("Verified")));
    // Enough to time out the first check, which still hangs. Its late failure must not replace the
    // result of the newer one.
    clock.advance(std::chrono::seconds(30));
    QCoreApplication::processEvents();
    EXPECT_TRUE(shows(QStringLiteral("Verified")));

    // A check of its own that times out shows the client's sentence.
    answerChecks(200, true);
    QTest::mouseClick(button(QStringLiteral("Verify current key")), Qt::LeftButton);
    // The third request overall, after the hanging one and the answered one. Time moves only once
    // it is out, so that its own timeout has begun to run.
    ASSERT_TRUE(waitUntil([&] { return keyChecks().size() == 3; }));
    clock.advance(std::chrono::seconds(30));
    ASSERT_TRUE(waitUntil([&] { return !checking(); }));
    EXPECT_TRUE(shows(QStringLiteral("Request timed out — try again.")));
}

TEST_F(SettingsWindowTest, AKeyFromTheEnvironmentSaysSoAndIsTheOneChecked)
{
    // Overrides the fixture's unset variable for this test only, and must be in place before the
    // page is opened.
    ScopedEnv environmentKey(AppModel::apiKeyVariable, QByteArray("bv-from-environment"));
    answerChecks(200);
    open(account);
    EXPECT_TRUE(shows(QStringLiteral("From the BRENVALDIUM_API_KEY environment variable")));
    QTest::mouseClick(button(QStringLiteral("Verify current key")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return !checking(); }));
    ASSERT_EQ(keyChecks().size(), 1);
    EXPECT_EQ(keyChecks().first().header("authorization"), QByteArray("Bearer bv-from-environment"));
}

TEST_F(SettingsWindowTest, BillingOpensTheWebSite)
{
    QList<QUrl> opened;
    // Returns true to report the link as handled, and no browser starts. `opened` is declared
    // first because the opener writes to it by reference.
    ExternalLinks::ScopedOpener recorder([&](const QUrl &url) {
        opened << url;
        return true;
    });
    open(account);
    QTest::mouseClick(find<QPushButton>(QStringLiteral("settings.manage-billing")), Qt::LeftButton);
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QStringLiteral("https://brenvaldium.com"))});
}

TEST_F(SettingsWindowTest, SignOutAsksFirstOnlyWhileATurnRuns)
{
    ASSERT_TRUE(app->saveAPIKey(QStringLiteral("bv-stored"), true));
    open(account);
    QTest::mouseClick(button(QStringLiteral("Sign out")), Qt::LeftButton);
    EXPECT_EQ(app->route(), AppModel::Route::onboarding);
    EXPECT_FALSE(app->hasKey());
    // With no turn running the click signs out at once, so no question box exists.
    EXPECT_FALSE(accountPage()->signOutQuestion());
    EXPECT_TRUE(shows(QStringLiteral("Not set")));

    // Again, with a session whose turn is running.
    ASSERT_TRUE(app->saveAPIKey(QStringLiteral("bv-stored"), true));
    FakeAgent agent;
    // The agent accepts the turn, announces that it has started and then hangs. The turn therefore
    // never finishes by itself, and the session is still running for both clicks on Sign out.
    agent.setScenario(QByteArray(R"({"requests": {"turn/start": {"result": {"turn": {"id": "t1"}}, "after": [
        {"out": {"method": "turn/started", "params": {"turn": {"id": "t1"}}}}, {"hang": true}]}}})"));
    auto session = app->createSession(addFolder(QStringLiteral("repo")), false, true);
    session->send(QStringLiteral("Work"), {}, QStringLiteral("bv-stored"), FakeAgent::executable());
    ASSERT_TRUE(waitUntil([&] { return session->status() == SessionStatus::running; }));

    QTest::mouseClick(button(QStringLiteral("Sign out")), Qt::LeftButton);
    QMessageBox *question = accountPage()->signOutQuestion();
    ASSERT_TRUE(question);
    EXPECT_TRUE(question->isVisible());
    QTest::mouseClick(question->button(QMessageBox::Cancel), Qt::LeftButton);
    // Lets anything queued by the Cancel click run first, so the checks below would also catch a
    // delayed sign-out.
    QCoreApplication::processEvents();
    EXPECT_EQ(session->status(), SessionStatus::running);
    EXPECT_TRUE(app->hasKey());
    EXPECT_EQ(app->sessions().size(), 1);
    EXPECT_EQ(app->route(), AppModel::Route::main);

    QTest::mouseClick(button(QStringLiteral("Sign out")), Qt::LeftButton);
    // Asked for again, since the box from the cancelled attempt needn't be the one shown now.
    question = accountPage()->signOutQuestion();
    ASSERT_TRUE(question);
    QAbstractButton *confirm = nullptr;
    // Looks for the button by its role, so its text can be checked separately afterwards.
    for (QAbstractButton *b : question->buttons())
        if (question->buttonRole(b) == QMessageBox::DestructiveRole)
            confirm = b;
    ASSERT_TRUE(confirm);
    EXPECT_EQ(confirm->text(), QStringLiteral("Sign out"));
    QTest::mouseClick(confirm, Qt::LeftButton);
    EXPECT_EQ(app->route(), AppModel::Route::onboarding);
    EXPECT_TRUE(app->sessions().isEmpty());
}

// ---- Agent

TEST_F(SettingsWindowTest, RuntimeRowFollowsDetectionAndThePathIsStoredWithoutOne)
{
    // Shared with the lambda, which the app model keeps after this test's locals are gone.
    auto searches = std::make_shared<QList<std::optional<QString>>>();
    AppModel::Services services;
    services.bundledCodexCandidates = [] { return QStringList(); };
    // Records each search with the override it was given. An override is tried alone, without
    // falling back: "/nowhere/codex" is not executable and gives nothing, while no override gives
    // the fake agent.
    services.locateCodex = [searches](const std::optional<QString> &overridePath) -> std::optional<QString> {
        searches->append(overridePath);
        if (overridePath)
            return QFileInfo(*overridePath).isExecutable() ? overridePath : std::nullopt;
        return FakeAgent::executable();
    };
    services.codexVersion = [](const QString &) { return QStringLiteral("codex-cli 0.1.0"); };
    app->setServices(services);
    app->setCodexPathOverride({});
    app->resolveCodex();
    // The first detection has to finish before the searches are counted below, or a late one would
    // look as if typing had caused it.
    ASSERT_TRUE(waitUntil([&] { return app->codexAvailable(); }));
    const auto settled = [&] { return app->runtimeStatus() != AppModel::RuntimeStatus::checking; };

    open(agent);
    EXPECT_TRUE(shows(QStringLiteral("Ready")));
    auto *path = find<QLineEdit>(QStringLiteral("settings.codex-path"));
    const qsizetype before = searches->size();
    QTest::keyClicks(path, QStringLiteral("/nowhere/codex"));
    EXPECT_EQ(app->codexPathOverride(), QStringLiteral("/nowhere/codex"));
    EXPECT_EQ(app->defaults().value(QLatin1String(AppModel::codexPathOverrideKey)).toString(),
              QStringLiteral("/nowhere/codex"));
    QCoreApplication::processEvents();
    // Typing stores the path but starts no search, so the row still says Ready for the runtime
    // found earlier.
    EXPECT_EQ(searches->size(), before);
    EXPECT_TRUE(shows(QStringLiteral("Ready")));

    QTest::mouseClick(button(QStringLiteral("Re-detect runtime")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil(settled));
    EXPECT_TRUE(shows(QStringLiteral("Not found")));

    path->selectAll();
    QTest::keyClick(path, Qt::Key_Backspace);
    EXPECT_TRUE(app->codexPathOverride().isEmpty());
    QTest::mouseClick(button(QStringLiteral("Re-detect runtime")), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return settled() && app->codexAvailable(); }));
    EXPECT_TRUE(shows(QStringLiteral("Ready")));
    // A cleared field reaches the search as no override at all, not as an empty path.
    EXPECT_EQ(searches->last(), std::nullopt);
}

TEST_F(SettingsWindowTest, WireProtocolPickerStoresTheRawValueAndNamesTheGateway)
{
    app->setWireAPI(WireAPI::responses);
    open(agent);
    auto *picker = find<QComboBox>(QStringLiteral("settings.wire-protocol"));
    EXPECT_EQ(picker->currentText(), QStringLiteral("Responses API"));
    picker->setFocus();
    // End picks the last entry and Home the first, so these checks depend on the order of the
    // picker's entries.
    QTest::keyClick(picker, Qt::Key_End);
    EXPECT_EQ(picker->currentText(), QStringLiteral("Chat Completions"));
    EXPECT_EQ(app->wireAPI(), WireAPI::chat);
    EXPECT_EQ(app->defaults().value(QLatin1String(AppModel::wireAPIKey)).toString(), QStringLiteral("chat"));
    QTest::keyClick(picker, Qt::Key_Home);
    EXPECT_EQ(app->defaults().value(QLatin1String(AppModel::wireAPIKey)).toString(),
              QStringLiteral("providerDefault"));

    // The trailing slash is stripped because "/v1" brings its own; a base ending in a slash would
    // otherwise give "//v1".
    EXPECT_TRUE(shows(QStringLiteral("Connected to ") + gateway.baseUrl().toString(QUrl::StripTrailingSlash) +
                      QStringLiteral("/v1")));
}
