#include "Tour.h"

#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "views/chat/composer/ComposerInput.h"
#include "views/chat/composer/ComposerView.h"
#include "views/chat/composer/MentionController.h"
#include "views/chat/composer/SlashController.h"

#include <QScrollBar>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

std::shared_ptr<ChatSession> sessionIn(TourContext &c)
{
    return c.app().createSession(c.app().repositories().first(), false, true);
}

// A composer over `session` with controllers of its own, on the canvas.
QWidget *composerPage(TourContext &c, ChatSession &session)
{
    auto *slash = new SlashController;
    auto *mention = new MentionController;
    auto *composer = new ComposerView(session, c.app(), *slash, *mention);
    slash->setParent(composer);
    mention->setParent(composer);
    return page(composer, 16);
}

} // namespace

QUELVAR_TOUR_SCREEN("composer", "goal-chip", 640, 110, [](TourContext &c) -> QWidget * {
    auto session = sessionIn(c);
    session->setDraft(QStringLiteral("/goal "));
    return composerPage(c, *session);
});

QUELVAR_TOUR_SCREEN("composer", "running", 640, 110, [](TourContext &c) -> QWidget * {
    auto session = c.session(TourContext::SessionKind::working);
    session->setDraft(QString());
    return composerPage(c, *session);
});

QUELVAR_TOUR_SCREEN("composer", "long-draft", 640, 260, [](TourContext &c) -> QWidget * {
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
