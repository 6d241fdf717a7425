#include "Tour.h"

#include "core/Clock.h"
#include "core/ModelCatalog.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "support/FakeAgent.h"
#include "views/shell/MainWindow.h"
#include "views/chat/ChatBanners.h"
#include "views/chat/ChatStrips.h"
#include "views/chat/ChatView.h"

#include <QApplication>
#include <QMenu>
#include <QPushButton>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

constexpr int windowWidth = 1200;
constexpr int windowHeight = 780;

// The agent found, once the model's own search (which finds none here) has
// ended.
void readyAgent(TourContext &c)
{
    c.settle();
    c.app().setResolvedCodexPath(test::FakeAgent::executable());
    c.app().setRuntimeStatus(AppModel::RuntimeStatus::ready);
}

// A ready-made session of `kind` in an application with a key and an agent.
std::shared_ptr<ChatSession> readySession(TourContext &c, TourContext::SessionKind kind)
{
    auto session = c.session(kind);
    readyAgent(c);
    return session;
}

// The main window on the selected session.
QWidget *chatWindow(TourContext &c)
{
    auto *window = new MainWindow(c.app(), &c.updater());
    window->resize(windowWidth, windowHeight);
    window->show();
    QApplication::processEvents();
    return window;
}

// The failed session (a capacity failure), its automatic retry cancelled.
std::shared_ptr<ChatSession> failedSession(TourContext &c)
{
    auto session = readySession(c, TourContext::SessionKind::failed);
    if (session)
        session->cancelAutomaticRecovery();
    return session;
}

} // namespace

QUELVAR_TOUR_SCREEN("chat", "banner-runtime", windowWidth, windowHeight, [](TourContext &c) -> QWidget * {
    readySession(c, TourContext::SessionKind::replied);
    c.app().setRuntimeStatus(AppModel::RuntimeStatus::unavailable);
    return chatWindow(c);
});

QUELVAR_TOUR_SCREEN("chat", "banner-api-key", windowWidth, windowHeight, [](TourContext &c) -> QWidget * {
    // A first session before any key was saved.
    auto session = c.app().createSession(c.app().repositories().first(), false, true);
    c.app().setSelectedSessionID(session->id());
    readyAgent(c);
    return chatWindow(c);
});

QUELVAR_TOUR_SCREEN("chat", "banner-countdown", windowWidth, windowHeight, [](TourContext &c) -> QWidget * {
    auto session = failedSession(c);
    if (session) {
        // The first automatic retry, due in two seconds.
        session->mutateRetryState([](RetryState &state) {
            state.phase = RetryState::Phase::waiting;
            state.automaticAttempts = 1;
            state.nextRetryAt = Timestamp::now().addingSeconds(1.6);
        });
    }
    return chatWindow(c);
});

QUELVAR_TOUR_SCREEN("chat", "banner-recovery-more", windowWidth, windowHeight, [](TourContext &c) -> QWidget * {
    auto session = failedSession(c);
    // The model failed for capacity twice: degraded, so a fork is offered.
    if (session) {
        for (int i = 0; i < 2 && !c.app().isModelDegraded(session->modelID()); ++i)
            c.app().recordCapacityFailure(session->modelID());
    }
    QWidget *window = chatWindow(c);
    auto *banners = window->findChild<ChatBanners *>();
    auto *more = banners ? banners->findChild<QPushButton *>(QStringLiteral("banner.more")) : nullptr;
    if (more && more->isVisible()) {
        // The menu drawn in place as it drops down from its button (a real
        // popup is a window of its own).
        QMenu *menu = banners->moreMenu();
        emit menu->aboutToShow();
        menu->setParent(window, Qt::Widget);
        menu->adjustSize();
        const QPoint below = more->mapTo(window, QPoint(more->width() - menu->width(), more->height() + 2));
        menu->move(below.x(), std::min(below.y(), window->height() - menu->height() - 8));
        menu->show();
        menu->raise();
    }
    return window;
});

QUELVAR_TOUR_SCREEN("chat", "banner-recovery-lines", windowWidth, windowHeight, [](TourContext &c) -> QWidget * {
    // A provider's error of three lines: the first two show, the second
    // ending in "…".
    auto session = failedSession(c);
    if (session) {
        session->setLastError(QStringLiteral("stream error: upstream_connect_failed while reading the response\n"
                                             "request_id=req_8f2a_91bd retry_after=30s\n"
                                             "see the provider's status page"));
    }
    return chatWindow(c);
});

QUELVAR_TOUR_SCREEN("chat", "banner-recovery-blank-lines", windowWidth, windowHeight,
                    [](TourContext &c) -> QWidget * {
    // An error that opens with blank lines and parts its reason from its
    // first line by one, with Windows line ends: both lines show.
    auto session = failedSession(c);
    if (session) {
        session->setLastError(QStringLiteral("\r\n\r\nRequest failed.\r\n\r\n"
                                             "The provider said: rate limit reached for requests, retry after 30s"));
    }
    return chatWindow(c);
});

QUELVAR_TOUR_SCREEN("chat", "banner-budget", windowWidth, windowHeight, [](TourContext &c) -> QWidget * {
    auto session = readySession(c, TourContext::SessionKind::replied);
    if (session) {
        c.app().setPricing({{session->modelID(), ModelPricing{3.0, 15.0, std::nullopt}}});
        c.app().setSessionBudget(0.01);
    }
    return chatWindow(c);
});
