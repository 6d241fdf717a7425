/*
 * Builds the chat screens of the tour: empty, selected and running sessions, the rename dialog,
 * the context meter in its tints, the usage panel and the toolbar. Most of them set up a session's
 * state first and then open a main window on it, so the views start from that state. The usage
 * panel also has a late form, where the data changes under a panel that is already open. The meter
 * and toolbar screens need no main window: they stack widgets in a plain column, one session for
 * each tint.
 */
#include "Tour.h"

#include "state/AppModel.h"
#include "core/AgentQuestion.h"
#include "core/ModelCatalog.h"
#include "state/ChatSession.h"
#include "views/shell/MainWindow.h"
#include "views/chat/ChatView.h"
#include "views/chat/ContextMeter.h"
#include "views/chat/RenameDialog.h"
#include "views/chat/TranscriptSelectionView.h"
#include "views/components/SelectableTranscriptText.h"
#include "views/shell/ChatDetailView.h"
#include "views/shell/MainView.h"
#include "views/shell/RootView.h"

#include <QApplication>
#include <QToolBar>
#include <QVBoxLayout>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

constexpr int windowWidth = 1200;
constexpr int windowHeight = 780;

// The main window on the selected session, and its chat screen.
std::pair<MainWindow *, ChatView *> chatWindow(TourContext &c)
{
    auto *window = new MainWindow(c.app(), &c.updater());
    window->resize(windowWidth, windowHeight);
    window->show();
    QApplication::processEvents();
    // Null when the window has no chat view, so a caller that uses the second value checks it
    // first.
    ChatView *chat = window->findChild<ChatView *>();
    return {window, chat};
}

enum class MeterTint { normal, nearlyFull, overBudget };
// The over-budget tint stays last: the toolbar screen gives its changed files to the session made
// last, and opens the changes panel for this tint.
constexpr MeterTint meterTints[] = {MeterTint::normal, MeterTint::nearlyFull, MeterTint::overBudget};

// A session whose context meter shows `tint`: 45K or 110K of a 128K window,
// or a cumulative usage whose estimate is above the budget.
std::shared_ptr<ChatSession> meteredSession(TourContext &c, MeterTint tint)
{
    auto session = c.app().createSession(c.app().repositories().first(), false, false);
    TokenUsage context;
    // Of the 128000 window, 45200 is about 35% and 110000 about 86%. The over-budget session fills
    // only about 16%, so its tint can't come from a nearly full context.
    context.totalTokens = tint == MeterTint::nearlyFull ? 110000 : tint == MeterTint::normal ? 45200 : 20000;
    session->setContextUsage(context);
    session->setReportedContextWindow(128000);
    if (tint == MeterTint::overBudget) {
        TokenUsage total;
        total.totalTokens = 2'500'000;
        total.inputTokens = 2'000'000;
        total.outputTokens = 500'000;
        session->setUsage(total);
        // Prices and budget are set on the application, not on the session, so the sessions made
        // earlier for the same screen come under them too. Those were given no cumulative usage
        // here, only a context.
        c.app().setPricing({{session->modelID(), ModelPricing{1.0, 4.0, std::nullopt}}});
        c.app().setSessionBudget(1.0);
    }
    return session;
}

} // namespace

QUELVAR_TOUR_SCREEN("chat", "empty-session", windowWidth, windowHeight, [](TourContext &c) -> QWidget * {
    auto session = c.app().createSession(c.app().repositories().first(), false, true);
    c.app().setSelectedSessionID(session->id());
    return chatWindow(c).first;
});

// A narrow window on a repository whose name wraps: the title shows it
// whole.
QUELVAR_TOUR_SCREEN("chat", "empty-session-long-name", 980, 640, [](TourContext &c) -> QWidget * {
    const Repository repo =
        c.app().addRepository(c.repositoryPath(QStringLiteral("My Project's alpha beta gamma delta epsilon zeta eta theta iota kappa")));
    // Takes the repository just added, where the other screens take the first one in the list.
    auto session = c.app().createSession(repo, false, true);
    c.app().setSelectedSessionID(session->id());
    auto *window = new MainWindow(c.app(), &c.updater());
    window->resize(980, 640);
    window->show();
    QApplication::processEvents();
    return window;
});

QUELVAR_TOUR_SCREEN("chat", "selection-view", windowWidth, windowHeight, [](TourContext &c) -> QWidget * {
    c.session(TourContext::SessionKind::replied);
    auto [window, chat] = chatWindow(c);
    if (chat) {
        chat->selectWholeTranscript();
        // The selection view may not be there as soon as the call returns, so this waits until it
        // exists and its text has a selection. The order of the test matters, since the text is
        // reached through the view.
        c.waitFor([chat] {
            return chat->selectionView() && chat->selectionView()->text()->textCursor().hasSelection();
        });
    }
    return window;
});

QUELVAR_TOUR_SCREEN("chat", "rename-dialog", 420, 160, [](TourContext &) -> QWidget * {
    return new RenameDialog(QStringLiteral("Tighten the README introduction"));
});

QUELVAR_TOUR_SCREEN("chat", "running-with-strips", windowWidth, windowHeight, [](TourContext &c) -> QWidget * {
    auto session = c.session(TourContext::SessionKind::working);
    session->setGoal(QStringLiteral("Every settings tab has an object name and the settings tests find them by it"));
    AgentQuestion question;
    question.id = QStringLiteral("pick");
    question.prompt = QStringLiteral("The settings window has two tab builders. Should I change both, or only the "
                                     "one the preferences menu uses?");
    // One option has a description and the other has none, so the strip shows both forms.
    question.options = {{QStringLiteral("both"), QStringLiteral("Both"), QStringLiteral("Change both builders")},
                        {QStringLiteral("menu"), QStringLiteral("Only the menu's"), std::nullopt}};
    session->setPendingQuestions({question});
    // Two messages wait in the queue, one without attachments and one with two.
    session->enqueue(QStringLiteral("Then add a test that opens every tab by its object name"), {});
    session->enqueue(QStringLiteral("Also check the screenshots of the settings window"),
                     {QUrl::fromLocalFile(QStringLiteral("/tmp/general.png")),
                      QUrl::fromLocalFile(QStringLiteral("/tmp/account.png"))});
    return chatWindow(c).first;
});

QUELVAR_TOUR_SCREEN("chat", "context-meter", 360, 150, [](TourContext &c) -> QWidget * {
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setSpacing(8);
    for (const MeterTint tint : meterTints) {
        auto session = meteredSession(c, tint);
        layout->addWidget(new ContextMeterButton(c.app(), *session, [](std::optional<qreal>) {}), 0, Qt::AlignLeft);
    }
    return page(column, 16);
});

namespace {

// The chat screen with its usage panel open. With `late` the panel opens on
// the current context alone, and the usage and the prices arrive after it.
QWidget *usagePanel(TourContext &c, bool late)
{
    auto session = c.session(TourContext::SessionKind::replied);
    TokenUsage context;
    context.totalTokens = 45200;
    session->setContextUsage(context);
    session->setReportedContextWindow(128000);
    // Captures by reference, which holds because it is called only inside this function, once:
    // before the window is built or after the panel has opened.
    const auto arrive = [&] {
        TokenUsage total;
        total.inputTokens = 182'400;
        total.cachedInputTokens = 96'000;
        total.outputTokens = 12'850;
        session->setUsage(total);
        c.app().setPricing({{session->modelID(), ModelPricing{1.25, 10.0, std::nullopt}}});
        c.app().setSessionBudget(2.0);
    };
    if (!late)
        arrive();
    auto [window, chat] = chatWindow(c);
    if (chat) {
        if (auto *meter = chat->toolbar()->findChild<ContextMeterButton *>(QStringLiteral("toolbar.token-usage")))
            meter->click();
    }
    if (late) {
        // Settles before the data arrives so that the panel is first built from the context alone,
        // and again afterwards so that the change reaches the open panel before the picture.
        c.settle();
        arrive();
        c.settle();
    }
    return window;
}

} // namespace

QUELVAR_TOUR_SCREEN("chat", "usage-panel", windowWidth, windowHeight,
                    [](TourContext &c) { return usagePanel(c, false); });
QUELVAR_TOUR_SCREEN("chat", "usage-panel-late", windowWidth, windowHeight,
                    [](TourContext &c) { return usagePanel(c, true); });

QUELVAR_TOUR_SCREEN("chat", "toolbar", 900, 170, [](TourContext &c) -> QWidget * {
    // The chat screen's toolbar with the meter in each tint; the last with
    // changed files and the changes panel open (the two-colour glyph).
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setSpacing(10);
    std::vector<std::shared_ptr<ChatSession>> sessions;
    for (const MeterTint tint : meterTints) {
        auto session = meteredSession(c, tint);
        // The screen stays hidden: only its toolbar is shown, in the column.
        auto *chat = new ChatView(session, c.app(), column);
        chat->hide();
        if (tint == MeterTint::overBudget)
            chat->set(ChatView::Flag::showChanges, true);
        // Adding the toolbar to the layout moves it from the hidden chat view to the column. Left
        // under its hidden parent, it would not show.
        layout->addWidget(chat->toolbar());
        // Kept in the order of the tints, so the last one is the over-budget session whose changes
        // panel is open.
        sessions.push_back(session);
    }
    // After the sessions' own reads of their (clean) working trees.
    c.settle();
    // Set earlier, this count could be overwritten when those reads finish.
    sessions.back()->setChangedFileCount(3);
    return page(column, 12);
});
