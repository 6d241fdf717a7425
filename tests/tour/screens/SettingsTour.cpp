#include "Tour.h"

#include "platform/NotificationBackend.h"
#include "state/AppModel.h"
#include "state/Notifier.h"
#include "support/HttpStub.h"
#include "views/settings/AccountSettings.h"
#include "views/settings/SettingsWindow.h"

#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

constexpr int W = SettingsWindow::windowWidth;
constexpr int H = SettingsWindow::windowHeight;

enum Tab { general, account, usage, agent, defaults };

// A settings window on `tab`, its notifier answering `alerts`.
SettingsWindow *window(TourContext &c, Tab tab,
                       NotificationAuthorization alerts = NotificationAuthorization::authorized)
{
    auto backend = std::make_unique<ManualNotificationBackend>();
    backend->status = alerts;
    auto *notifier = new Notifier(std::move(backend), nullptr);
    auto *w = new SettingsWindow(c.app(), *notifier);
    notifier->setParent(w);
    w->tabs()->setCurrentIndex(tab);
    return w;
}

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
    c.app().saveAPIKey(QStringLiteral("bv-tour-key"), true);
    auto *w = window(c, account);
    auto *stub = new test::HttpStub(w);
    stub->setHandler([status](const test::HttpStub::Request &) {
        test::HttpStub::Response r = test::HttpStub::json(status < 0 ? 200 : status, "{}");
        r.hang = status < 0;
        return r;
    });
    const QByteArray previous = qgetenv("BRENVALDIUM_BASE_URL");
    qputenv("BRENVALDIUM_BASE_URL", stub->baseUrl().toString().toUtf8());
    auto *page = w->findChild<AccountSettings *>();
    button(w, QStringLiteral("Verify current key"))->click();
    qputenv("BRENVALDIUM_BASE_URL", previous);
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
    c.app().setRoute(AppModel::Route::main);
    return window(c, account);
});
QUELVAR_TOUR_SCREEN("settings", "account-stored", W, H, [](TourContext &c) -> QWidget * {
    c.app().saveAPIKey(QStringLiteral("bv-tour-key"), true);
    return window(c, account);
});
QUELVAR_TOUR_SCREEN("settings", "account-environment", W, H, [](TourContext &c) -> QWidget * {
    const QByteArray previous = qgetenv(AppModel::apiKeyVariable);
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
    w->findChild<QLineEdit *>(QStringLiteral("settings.new-key"))->setText(QStringLiteral("bv-new-key"));
    button(w, QStringLiteral("Save"))->click();
    return w;
});
QUELVAR_TOUR_SCREEN("settings", "account-sign-out-question", 420, 200, [](TourContext &c) -> QWidget * {
    c.app().saveAPIKey(QStringLiteral("bv-tour-key"), true);
    c.session(TourContext::SessionKind::working);
    auto *w = window(c, account);
    button(w, QStringLiteral("Sign out"))->click();
    // The question becomes the picture's top-level window and owns the
    // settings window behind it.
    QMessageBox *question = w->findChild<AccountSettings *>()->signOutQuestion();
    question->setParent(nullptr, Qt::Dialog);
    w->setParent(question, Qt::Window);
    return question;
});

QUELVAR_TOUR_SCREEN("settings", "agent-ready", W, H, [](TourContext &c) -> QWidget * {
    c.settle();
    return window(c, agent);
});
QUELVAR_TOUR_SCREEN("settings", "agent-not-found", W, H, [](TourContext &c) -> QWidget * {
    c.app().setCodexPathOverride(QStringLiteral("/opt/missing/codex"));
    c.app().resolveCodex();
    c.waitFor([&c] { return c.app().runtimeStatus() != AppModel::RuntimeStatus::checking; });
    return window(c, agent);
});
