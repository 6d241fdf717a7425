/*
 * Registers five pictures of the chat composer in different states: a goal draft, a running
 * session, a long scrolled draft, and the slash and mention menus. Each builder takes or makes a
 * session, sets its draft and wraps a ComposerView in a page. The two menu screens make their
 * controllers themselves, because the menu and the composer must share the same ones. They fill
 * the controller, build the widgets and only then pass it the draft.
 */
#include "Tour.h"

#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "views/chat/composer/CompletionMenus.h"
#include "views/chat/composer/ComposerInput.h"
#include "views/chat/composer/ComposerView.h"
#include "views/chat/composer/MentionController.h"
#include "views/chat/composer/SlashController.h"

#include <QScrollBar>
#include <QVBoxLayout>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

std::shared_ptr<ChatSession> sessionIn(TourContext &c)
{
    // first() needs a non-empty list, so the fixture must hold a repository before a screen asks
    // for a session.
    return c.app().createSession(c.app().repositories().first(), false, true);
}

// A composer over `session` with controllers of its own, on the canvas.
QWidget *composerPage(TourContext &c, ChatSession &session)
{
    auto *slash = new SlashController;
    auto *mention = new MentionController;
    auto *composer = new ComposerView(session, c.app(), *slash, *mention);
    // The composer holds the controllers by reference, so they become its children and live as
    // long as it does. Qt deletes children after the parent's own destructor body has run, so the
    // references stay valid there too.
    slash->setParent(composer);
    mention->setParent(composer);
    return page(composer, 16);
}

// A menu above the composer, as the chat screen stacks them.
QWidget *menuPage(TourContext &c, ChatSession &session, SlashController *slash, MentionController *mention,
                  CompletionMenu *menu)
{
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    // The stretch takes the spare height and pushes the menu and the composer to the bottom, where
    // the menu sits 6 pixels above the input.
    layout->addStretch(1);
    layout->addWidget(menu, 0, Qt::AlignLeft);
    auto *composer = new ComposerView(session, c.app(), *slash, *mention);
    layout->addWidget(composer);
    // Here the menu refers to a controller as well, so the column owns both controllers. They are
    // added after the two widgets, and Qt deletes children in that order, so the widgets go first.
    slash->setParent(column);
    mention->setParent(column);
    return page(column, 16);
}

} // namespace

QUELVAR_TOUR_SCREEN("composer", "goal-chip", 640, 150, [](TourContext &c) -> QWidget * {
    auto session = sessionIn(c);
    session->setDraft(QStringLiteral("/goal "));
    return composerPage(c, *session);
});

QUELVAR_TOUR_SCREEN("composer", "running", 640, 150, [](TourContext &c) -> QWidget * {
    auto session = c.session(TourContext::SessionKind::working);
    session->setDraft(QString());
    return composerPage(c, *session);
});

QUELVAR_TOUR_SCREEN("composer", "long-draft", 640, 300, [](TourContext &c) -> QWidget * {
    auto session = sessionIn(c);
    QStringList lines;
    for (int i = 1; i <= 12; ++i)
        lines << QStringLiteral("Step %1: check the parser handles case %1 and report what changed.").arg(i);
    session->setDraft(lines.join(u'\n'));
    QWidget *shown = composerPage(c, *session);
    auto *input = shown->findChild<ComposerInput *>();
    input->verticalScrollBar()->setValue(input->verticalScrollBar()->maximum());
    return shown;
});

QUELVAR_TOUR_SCREEN("composer", "slash-menu", 640, 420, [](TourContext &c) -> QWidget * {
    auto session = sessionIn(c);
    auto *slash = new SlashController;
    auto *mention = new MentionController;
    slash->setCustomCommands({
        SlashCommand(QStringLiteral("release-notes"), QStringLiteral("Draft release notes from the changelog"),
                     QStringLiteral("doc.text"), SlashCommand::Custom{QStringLiteral("Draft notes.")},
                     SlashCommand::Source::codexPrompts),
        SlashCommand(QStringLiteral("triage"), QStringLiteral("Triage a bug report: $ARGUMENTS"),
                     QStringLiteral("doc.text"), SlashCommand::Custom{QStringLiteral("Triage $ARGUMENTS")},
                     SlashCommand::Source::claudeCommands),
    });
    auto *menu = new SlashMenu(*slash, nullptr);
    QWidget *shown = menuPage(c, *session, slash, mention, menu);
    session->setDraft(QStringLiteral("/re"));
    // The controller is handed the draft directly. Of the two custom commands only release-notes
    // begins with "re".
    slash->update(session->draft());
    return shown;
});

QUELVAR_TOUR_SCREEN("composer", "mention-menu", 640, 340, [](TourContext &c) -> QWidget * {
    auto session = sessionIn(c);
    auto *slash = new SlashController;
    auto *mention = new MentionController;
    mention->setFiles({
        QStringLiteral("src/views/chat/composer/ComposerView.cpp"),
        QStringLiteral("src/views/chat/composer/ComposerView.h"),
        QStringLiteral("tests/views/ComposerTest.cpp"),
        QStringLiteral("src/services/agent/engines/app-server/protocol/notifications/ComposerViewNotifications.cpp"),
    });
    auto *menu = new MentionMenu(*mention, nullptr);
    QWidget *shown = menuPage(c, *session, slash, mention, menu);
    session->setDraft(QStringLiteral("Tidy up @composerview"));
    // The query is lower case while the paths spell ComposerView: three of the four contain it
    // when case is ignored, and ComposerTest.cpp does not. The move comes after the update, so it
    // acts on the list for this query.
    mention->update(session->draft());
    mention->move(1);
    return shown;
});
