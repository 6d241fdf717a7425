/*
 * Sets up the transcript pictures of the tour: a running conversation, very long text in several
 * forms, an empty session, a prompt's actions and the restore dialog. The conversation screens
 * share one path: sessionIn makes a session in the tour's repository, entries are put into it
 * where the screen needs them, and a ConversationView is built over the session, the app and the
 * tour's clock. The turn-actions screen reuses the sample conversation but builds only its first
 * bubble and that bubble's menu. The texts are fixed or computed from loop counters, so their
 * content is the same on each run.
 */
#include "Tour.h"

#include "core/Clock.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "views/transcript/ConversationView.h"
#include "views/transcript/TurnView.h"

#include <QEnterEvent>
#include <QMenu>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

// Looks the repository up by its stored path, so that path and the tour's must be equal as
// strings, not merely lead to the same folder. Gives null when none matches; the screens
// dereference the result at once, so the repository has to be registered beforehand.
std::shared_ptr<ChatSession> sessionIn(TourContext &c)
{
    const QString path = c.repositoryPath(QStringLiteral("quelvar"));
    for (const Repository &repo : c.app().repositories())
        if (repo.path == path)
            return c.app().createSession(repo, false, true);
    return nullptr;
}

// Two turns: a prompt with a reply holding code and a link, steps between,
// then a second prompt whose turn still runs.
void fillConversation(ChatSession &session)
{
    auto prompt = std::make_shared<UserEntry>(QStringLiteral("Why does the settings page flicker when it opens?"));
    prompt->setSnapshotSHA(QStringLiteral("4f2a91c0d3b5e6f7a8b9c0d1e2f3a4b5c6d7e8f9"));
    // The prompt has to stay the first entry: the turn-actions screen takes entries().first() as a
    // UserEntry.
    QList<TimelineEntry> entries{TimelineEntry(prompt)};
    entries << TimelineEntry(std::make_shared<ReasoningEntry>(QStringLiteral("r1"), QStringLiteral("Reading"), false));
    entries << TimelineEntry(std::make_shared<CommandEntry>(QStringLiteral("c1"),
                                                            QStringLiteral("rg -n \"opacity\" src/settings"),
                                                            QStringLiteral("src/settings/Page.ts:12"),
                                                            QStringLiteral("completed")));
    entries << TimelineEntry(std::make_shared<AssistantEntry>(
        QStringLiteral("a1"),
        QStringLiteral("The page fades in twice: once from its own animation and once from the router.\n\n"
                       "```ts\nexport function show(page: Page) {\n  page.animate({ opacity: 1 });\n}\n```\n\n"
                       "I removed the page's own fade in src/settings/Page.ts#L12."),
        false));
    auto second = std::make_shared<UserEntry>(QStringLiteral("Good. Now add a test for it, please."));
    entries << TimelineEntry(second);
    session.setEntries(entries);
    // No reply follows the second prompt, so the status and the phase are what mark its turn as
    // waiting for the model.
    session.setStatus(SessionStatus::running);
    session.setTurnPhase(ChatSession::TurnPhase::waitingForModel);
}

} // namespace

QUELVAR_TOUR_SCREEN("transcript", "conversation", 900, 720, [](TourContext &c) -> QWidget * {
    auto session = sessionIn(c);
    fillConversation(*session);
    auto *view = new ConversationView(session.get(), &c.app(), nullptr, &c.clock());
    // The clock moves on after the view is built, so the view is shown 17 seconds past its
    // creation by the tour's clock.
    c.clock().advance(std::chrono::seconds(17));
    return view;
});

// A reply of one word of 300,000 characters, shown from its end as a
// session opens.
QUELVAR_TOUR_SCREEN("transcript", "long-word", 900, 560, [](TourContext &c) -> QWidget * {
    auto session = sessionIn(c);
    // "Ab" repeated 150,000 times gives the 300,000 characters. The blank lines on both sides keep
    // the word a paragraph of its own, with a short line after it at the very end.
    session->setEntries({
        TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("Print the longest word you know."))),
        TimelineEntry(std::make_shared<AssistantEntry>(
            QStringLiteral("a1"),
            QStringLiteral("Here it is:\n\n") + QStringLiteral("Ab").repeated(150'000) + QStringLiteral("\n\nThat was all of it."),
            false)),
    });
    return new ConversationView(session.get(), &c.app(), nullptr, &c.clock());
});

// A prompt with a long address and a reply with a long base64 run among
// ordinary words: only the runs break anywhere.
QUELVAR_TOUR_SCREEN("transcript", "long-run-in-words", 900, 560, [](TourContext &c) -> QWidget * {
    auto session = sessionIn(c);
    QString address = QStringLiteral("https://example.org/builds/artifacts?ids=");
    // The base has 41 characters and each four-digit number with its comma adds 5, so the loop
    // ends after 76 numbers, 1000 to 3775, at 421 characters.
    for (int n = 0; address.size() < 420; ++n)
        address += QStringLiteral("%1,").arg(1000 + n * 37);
    QString blob;
    static const QString alphabet =
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    // The step of 7 shares no factor with the 64 letters, so each block of 64 uses every letter
    // once, and i / 64 shifts the next block by one. The run begins A, H, O (0, 7, 14), and i = 64
    // gives 449 % 64 = 1, a B.
    for (int i = 0; i < 900; ++i)
        blob += alphabet[(i * 7 + i / 64) % alphabet.size()];
    session->setEntries({
        TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("Why does the download from ") + address +
                                                  QStringLiteral(" fail before the last build finishes?"))),
        TimelineEntry(std::make_shared<AssistantEntry>(
            QStringLiteral("a1"),
            QStringLiteral("The request carries the whole list in its query. The server answers with this token, "
                           "which the client then sends back unchanged: ") +
                blob + QStringLiteral(" and it rejects the second request because the token expired before the "
                                      "last build was done. Shorten the list or ask for a longer-lived token."),
            false)),
    });
    return new ConversationView(session.get(), &c.app(), nullptr, &c.clock());
});

// A prompt of about 200,000 characters of ordinary words, scrolled to its end:
// the bubble holds its last line.
QUELVAR_TOUR_SCREEN("transcript", "long-prompt-end", 900, 560, [](TourContext &c) -> QWidget * {
    auto session = sessionIn(c);
    const QString end = QStringLiteral("and this is the prompt's end.");
    QString prompt;
    // A word with its blank adds at most 7 characters, and the last one is added at a total of
    // 199,991 or less, so the finished prompt stays between 199,992 and 199,998 characters.
    for (int n = 0; prompt.size() + end.size() < 200'000 - 8; ++n)
        prompt += QStringLiteral("word%1 ").arg(n % 97);
    prompt += end;
    session->setEntries({TimelineEntry(std::make_shared<UserEntry>(prompt))});
    auto *view = new ConversationView(session.get(), &c.app(), nullptr, &c.clock());
    // The range grows as the long text is laid out, so a single jump to the end made now could
    // fall short. Following each change of range keeps the view at the current maximum.
    QObject::connect(view->scrollArea()->verticalScrollBar(), &QScrollBar::rangeChanged, view,
                     [bar = view->scrollArea()->verticalScrollBar()](int, int maximum) { bar->setValue(maximum); });
    return view;
});

QUELVAR_TOUR_SCREEN("transcript", "empty", 900, 560, [](TourContext &c) -> QWidget * {
    auto session = sessionIn(c);
    return new ConversationView(session.get(), &c.app(), nullptr, &c.clock());
});

QUELVAR_TOUR_SCREEN("transcript", "turn-actions", 640, 220, [](TourContext &c) -> QWidget * {
    auto session = sessionIn(c);
    fillConversation(*session);
    // fillConversation leaves the session running; this screen shows the prompt's actions with the
    // session at rest.
    session->setStatus(SessionStatus::idle);
    auto *content = new QWidget;
    auto *column = new QVBoxLayout(content);
    // Static because the bubble is given its address and is still to be drawn after this function
    // has returned.
    static TranscriptContext context;
    context.session = session.get();
    context.app = &c.app();
    auto *bubble = new UserBubble(session->entries().first().shared<UserEntry>(), &context, content);
    column->addWidget(bubble);
    // Stands in for the pointer moving onto the bubble, as no real mouse takes part. sendEvent
    // delivers at once, so the event may live on the stack.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(bubble, &enter);
    // The menu drawn in place, as it opens under the button.
    QMenu *menu = bubble->buildMenu(content);
    // A QMenu is a popup window of its own by default. As a plain child widget it takes a place in
    // the column and is drawn into the same picture.
    menu->setWindowFlags(Qt::Widget);
    column->addWidget(menu, 0, Qt::AlignRight);
    column->addStretch(1);
    return page(content, 16);
});

QUELVAR_TOUR_SCREEN("transcript", "restore-confirmation", 520, 240, [](TourContext &) -> QWidget * {
    return UserBubble::makeConfirmation(QStringLiteral("quelvar"), nullptr);
});
