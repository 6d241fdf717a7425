/*
 * Pictures the settings window tab by tab, in states such as no key, a rejected key, a missing
 * agent, unpriced usage and an empty catalog. Each screen first puts the AppModel into the state
 * it needs, through setters, replaced services or an environment variable, and then opens the
 * window on one tab. Where the state comes from asynchronous work, the builder waits for it to end
 * before returning. The account screens press the real buttons, with a local stub in place of the
 * gateway.
 */
#include "Tour.h"

#include "platform/NotificationBackend.h"
#include "state/AppModel.h"
#include "state/Notifier.h"
#include "state/ChatSession.h"
#include "support/FakeAgent.h"
#include "support/HttpStub.h"
#include "views/settings/AccountSettings.h"
#include "views/settings/SettingsWindow.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QTabWidget>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

// The picture size comes from the window's own constants, so the pictures follow when the window
// changes size.
constexpr int W = SettingsWindow::windowWidth;
constexpr int H = SettingsWindow::windowHeight;

// The values are passed as tab indexes, so their order must match the order of the tabs in the
// window: usage is 2, for example.
enum Tab { general, account, usage, agent, defaults };

// A settings window on `tab`, its notifier answering `alerts`.
SettingsWindow *window(TourContext &c, Tab tab,
                       NotificationAuthorization alerts = NotificationAuthorization::authorized)
{
    auto backend = std::make_unique<ManualNotificationBackend>();
    // The status is set before the move, because the pointer is empty afterwards.
    backend->status = alerts;
    auto *notifier = new Notifier(std::move(backend), nullptr);
    auto *w = new SettingsWindow(c.app(), *notifier);
    // The window holds the notifier by reference. As its child, the notifier lives as long as the
    // window and is deleted with it.
    notifier->setParent(w);
    w->tabs()->setCurrentIndex(tab);
    return w;
}

// Finds a button by its exact visible text and returns the first match, or null. The callers click
// the result directly, so a changed label in the settings views must be changed here as well.
QPushButton *button(QWidget *w, const QString &text)
{
    for (auto *b : w->findChildren<QPushButton *>())
        if (b->text() == text)
            return b;
    return nullptr;
}

// Presses "Verify current key" against a stub gateway answering `status`
// (never, for -1), and waits for the status line when an answer comes.
SettingsWindow *verified(TourContext &c, int status)
{
    // The key is saved before the window is built, so the tab has a current key to verify.
    c.app().saveAPIKey(QStringLiteral("bv-tour-key"), true);
    auto *w = window(c, account);
    // The stub is a child of the window, so it goes on serving after this function has returned.
    // The unanswered request needs that.
    auto *stub = new test::HttpStub(w);
    stub->setHandler([status](const test::HttpStub::Request &) {
        // For 401 the stub replies 401 with an empty JSON object. For -1 the code becomes 200,
        // since a response needs a valid one, but the hang flag holds the reply back.
        test::HttpStub::Response r = test::HttpStub::json(status < 0 ? 200 : status, "{}");
        r.hang = status < 0;
        return r;
    });
    const QByteArray previous = qgetenv("BRENVALDIUM_BASE_URL");
    // The variable points at the stub only around the click, so the address must be read while
    // click() runs. The old value is put back before any waiting, which keeps the change from
    // reaching other screens.
    qputenv("BRENVALDIUM_BASE_URL", stub->baseUrl().toString().toUtf8());
    auto *page = w->findChild<AccountSettings *>();
    button(w, QStringLiteral("Verify current key"))->click();
    qputenv("BRENVALDIUM_BASE_URL", previous);
    // With a hanging reply the status would stay at checking and this wait could not be met, so it
    // is skipped and the picture shows the check in progress.
    if (status >= 0)
        c.waitFor([page] { return !page->status().check.is(KeyStatus::Case::checking); });
    return w;
}

} // namespace

QUELVAR_TOUR_SCREEN("settings", "general", W, H, [](TourContext &c) -> QWidget * {
    auto *w = window(c, general);
    c.settle();
    return w;
});
// This screen and the two after it differ from the first only in the answer the notifier's backend
// gives about permission.
QUELVAR_TOUR_SCREEN("settings", "general-alerts-not-requested", W, H, [](TourContext &c) -> QWidget * {
    auto *w = window(c, general, NotificationAuthorization::notDetermined);
    c.settle();
    return w;
});
QUELVAR_TOUR_SCREEN("settings", "general-alerts-denied", W, H, [](TourContext &c) -> QWidget * {
    auto *w = window(c, general, NotificationAuthorization::denied);
    c.settle();
    return w;
});
QUELVAR_TOUR_SCREEN("settings", "general-alerts-unavailable", W, H, [](TourContext &c) -> QWidget * {
    auto *w = window(c, general, NotificationAuthorization::unavailable);
    c.settle();
    return w;
});

QUELVAR_TOUR_SCREEN("settings", "account-no-key", W, H, [](TourContext &c) -> QWidget * {
    c.app().signOut();
    // The route is set after signing out, so it is main whatever route the sign-out left behind.
    c.app().setRoute(AppModel::Route::main);
    return window(c, account);
});
QUELVAR_TOUR_SCREEN("settings", "account-stored", W, H, [](TourContext &c) -> QWidget * {
    c.app().saveAPIKey(QStringLiteral("bv-tour-key"), true);
    return window(c, account);
});
QUELVAR_TOUR_SCREEN("settings", "account-environment", W, H, [](TourContext &c) -> QWidget * {
    const QByteArray previous = qgetenv(AppModel::apiKeyVariable);
    // The key is in the environment only while the window is built, so the Account tab must read
    // it during construction. Later reads see the restored value.
    qputenv(AppModel::apiKeyVariable, "bv-from-environment");
    auto *w = window(c, account);
    qputenv(AppModel::apiKeyVariable, previous);
    return w;
});
QUELVAR_TOUR_SCREEN("settings", "account-verifying", W, H,
                    [](TourContext &c) -> QWidget * { return verified(c, -1); });
QUELVAR_TOUR_SCREEN("settings", "account-rejected", W, H,
                    [](TourContext &c) -> QWidget * { return verified(c, 401); });
QUELVAR_TOUR_SCREEN("settings", "account-saved", W, H, [](TourContext &c) -> QWidget * {
    auto *w = window(c, account);
    // The field is found by its object name, which must stay the same in the view. The text must
    // be in place before Save is pressed.
    w->findChild<QLineEdit *>(QStringLiteral("settings.new-key"))->setText(QStringLiteral("bv-new-key"));
    button(w, QStringLiteral("Save"))->click();
    return w;
});
QUELVAR_TOUR_SCREEN("settings", "account-sign-out-question", 420, 200, [](TourContext &c) -> QWidget * {
    c.app().saveAPIKey(QStringLiteral("bv-tour-key"), true);
    // A working session exists before Sign out is pressed, so the question is asked while work is
    // going on.
    c.session(TourContext::SessionKind::working);
    auto *w = window(c, account);
    button(w, QStringLiteral("Sign out"))->click();
    // The question becomes the picture's top-level window and owns the
    // settings window behind it.
    QMessageBox *question = w->findChild<AccountSettings *>()->signOutQuestion();
    // The question must leave the settings window before that window is placed under it, or each
    // would be the other's parent. From then on, deleting the question deletes the settings window
    // too. setParent also hides a widget, so it has to be shown again for the picture.
    question->setParent(nullptr, Qt::Dialog);
    w->setParent(question, Qt::Window);
    return question;
});

QUELVAR_TOUR_SCREEN("settings", "agent-ready", W, H, [](TourContext &c) -> QWidget * {
    AppModel::Services services;
    // The three replaced services decide the result: no bundled program is offered, the search
    // finds the fake agent, and the version text is fixed. An agent installed on the machine
    // therefore does not change the picture. They must be set before resolveCodex is called.
    services.bundledCodexCandidates = [] { return QStringList(); };
    services.locateCodex = [](const std::optional<QString> &) { return std::optional(test::FakeAgent::executable()); };
    services.codexVersion = [](const QString &) { return std::optional(QStringLiteral("codex-cli 0.63.0")); };
    c.app().setServices(services);
    c.app().resolveCodex();
    c.waitFor([&c] { return c.app().codexAvailable(); });
    return window(c, agent);
});
QUELVAR_TOUR_SCREEN("settings", "agent-not-found", W, H, [](TourContext &c) -> QWidget * {
    c.app().setCodexPathOverride(QStringLiteral("/opt/missing/codex"));
    c.app().resolveCodex();
    // The wait ends on any status other than checking, so it does not depend on how the failed
    // search is reported.
    c.waitFor([&c] { return c.app().runtimeStatus() != AppModel::RuntimeStatus::checking; });
    return window(c, agent);
});

namespace {

// Sessions with usage on three models, two of them priced.
void addUsage(TourContext &c)
{
    // The returned path is not used. The next line needs at least one repository in the list.
    c.repositoryPath(QStringLiteral("quelvar"));
    const Repository repo = c.app().repositories().first();
    struct Made {
        const char *title;
        const char *model;
        qint64 input, output;
    };
    // Two models appear twice, so the tab has something to add up. Together the
    // openai/gpt-5.3-codex sessions have 1,130,000 input and 105,000 output tokens, and the
    // anthropic/claude-sonnet-4.5 ones 1,545,000 and 129,000.
    const Made made[] = {
        {"Fix the flaky sidebar test", "openai/gpt-5.3-codex", 820'000, 64'000},
        {"Refactor the theme controller", "anthropic/claude-sonnet-4.5", 1'450'000, 122'000},
        {"Add the usage tab", "openai/gpt-5.3-codex", 310'000, 41'000},
        {"Explain the session store", "meta/llama-4-maverick", 2'100'000, 90'000},
        {"Tidy the build scripts", "anthropic/claude-sonnet-4.5", 95'000, 7'000},
    };
    for (const Made &m : made) {
        auto session = c.app().createSession(repo, false, true);
        session->setTitle(QString::fromUtf8(m.title));
        session->setModelID(QString::fromLatin1(m.model));
        TokenUsage usage;
        usage.inputTokens = m.input;
        usage.outputTokens = m.output;
        session->setUsage(usage);
    }
    // The meta/llama-4-maverick model is left out on purpose of the screen's name: its 2,100,000
    // input and 90,000 output tokens have no price.
    c.app().setPricing({{QStringLiteral("openai/gpt-5.3-codex"), ModelPricing{1.25, 10.0, 0.125}},
                        {QStringLiteral("anthropic/claude-sonnet-4.5"), ModelPricing{3.0, 15.0, 0.3}}});
}

QList<BrenvaldiumModel> tourCatalog()
{
    QList<BrenvaldiumModel> models;
    // std::pair stores both literals as const char pointers, so the three elements have one type
    // despite their different lengths, as a braced list in a loop requires.
    for (const auto &[id, name] : {std::pair{"anthropic/claude-sonnet-4.5", "Claude Sonnet 4.5"},
                                   std::pair{"openai/gpt-5.3-codex", "GPT-5.3 Codex"},
                                   std::pair{"openai/gpt-5.1-codex-mini", "GPT-5.1 Codex Mini"}}) {
        BrenvaldiumModel m;
        m.id = QString::fromLatin1(id);
        m.displayName = QString::fromLatin1(name);
        models << m;
    }
    return models;
}

QCoro::Task<BrenvaldiumAPI::FetchModelsResult> fetchCatalog(bool withModels)
{
    BrenvaldiumAPI::FetchModelsResult result;
    if (withModels) {
        // The list is kept in a local because begin() and end() must come from the same object;
        // two calls to tourCatalog() would give iterators into two lists.
        const QList<BrenvaldiumModel> models = tourCatalog();
        result.models.assign(models.begin(), models.end());
    }
    co_return result;
}

// The Defaults tab over a fetched catalog, once the fetch its showing
// starts has ended.
SettingsWindow *defaultsSettled(TourContext &c, bool withModels)
{
    // The service is replaced first, so the load below and the one started by showing the tab both
    // get this catalog.
    AppModel::Services services;
    services.fetchModels = [withModels](bool) { return fetchCatalog(withModels); };
    c.app().setServices(services);
    const auto idle = [&c] { return !c.app().modelsLoading(); };
    // Lets a load that is already under way end first, so that its result cannot arrive after the
    // one requested next.
    c.waitFor(idle);
    c.app().loadModels(false);
    c.waitFor(idle);
    auto *w = window(c, defaults);
    w->show();
    c.waitFor(idle);
    return w;
}

} // namespace

QUELVAR_TOUR_SCREEN("settings", "usage-empty", W, H, [](TourContext &c) -> QWidget * {
    return window(c, usage);
});
QUELVAR_TOUR_SCREEN("settings", "usage-priced-and-unpriced", W, H, [](TourContext &c) -> QWidget * {
    addUsage(c);
    return window(c, usage);
});
QUELVAR_TOUR_SCREEN("settings", "usage-budget", W, H, [](TourContext &c) -> QWidget * {
    addUsage(c);
    c.app().setSessionBudget(2.5);
    auto *w = window(c, usage);
    // Scrolled down to the budget.
    w->show();
    // The window must be shown and laid out before scrolling, because the scroll area needs the
    // final positions to bring the budget into view.
    c.settle();
    auto *budget = w->findChild<QWidget *>(QStringLiteral("usage.budget"));
    // Climbs from the budget widget to the nearest scroll area around it and stops there. If the
    // widget is not found, the loop does not run and the tab stays at the top.
    for (QWidget *p = budget; p; p = p->parentWidget())
        if (auto *area = qobject_cast<QScrollArea *>(p)) {
            area->ensureWidgetVisible(budget);
            break;
        }
    return w;
});
QUELVAR_TOUR_SCREEN("settings", "defaults-catalog", W, H, [](TourContext &c) -> QWidget * {
    auto *w = defaultsSettled(c, true);
    // The selection is made after the last load has ended, so none of those loads can replace it.
    c.app().setSelectedModelID(QStringLiteral("openai/gpt-5.3-codex"));
    return w;
});
QUELVAR_TOUR_SCREEN("settings", "defaults-empty-catalog", W, H, [](TourContext &c) -> QWidget * {
    auto *w = defaultsSettled(c, false);
    c.app().setSelectedModelID({});
    return w;
});
QUELVAR_TOUR_SCREEN("settings", "defaults-loading", W, H, [](TourContext &c) -> QWidget * {
    c.app().setModels(tourCatalog());
    // The catalog is filled and the loading flag is set by hand, so the state holds without any
    // fetch running.
    c.app().setModelsLoading(true);
    return window(c, defaults);
});
