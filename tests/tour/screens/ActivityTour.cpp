/*
 * Registers the background activity button and list, each with nothing going on and with work
 * under way. The busy variants first fill the context's model through populate() and then build
 * the widget on that same model, while the idle ones use it as it comes. No agent runs here:
 * titles and statuses are set directly on the sessions.
 */
#include "Tour.h"

#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "state/SubagentRun.h"
#include "views/activity/BackgroundActivityButton.h"
#include "views/activity/BackgroundActivityList.h"

#include <QCoreApplication>
#include <QHBoxLayout>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

// Two running turns on the repository's branch and a session whose two subagents are
// running and queued.
void populate(TourContext &c)
{
    // repositoryPath() gives only a path; addRepository() is called for the Repository that
    // createSession() needs.
    const Repository repo = c.app().addRepository(c.repositoryPath(QStringLiteral("quelvar")));
    auto parent = c.app().createSession(repo, false, false);
    parent->setTitle(QStringLiteral("Audit the session store"));
    auto reviewer = std::make_shared<SubagentRun>(QStringLiteral("reviewer"),
                                                  QStringLiteral("Check every save path for a missing fsync"));
    reviewer->setStatus(SubagentStatus::running);
    auto tester = std::make_shared<SubagentRun>(QStringLiteral("tester"),
                                                QStringLiteral("Write a crash test for the backup rename"));
    tester->setStatus(SubagentStatus::queued);
    // The parent gets no running status of its own, so its activity lies in its subagents alone.
    parent->setActiveSubagents({reviewer, tester});

    auto lexer = c.app().createSession(repo, false, false);
    lexer->setTitle(QStringLiteral("Upgrade the lexer to the new grammar"));
    lexer->setStatus(SessionStatus::running);
    auto docs = c.app().createSession(repo, false, false);
    docs->setTitle(QStringLiteral("Explain the save debounce in the README"));
    docs->setStatus(SessionStatus::running);
    // Delivers events queued by these changes before a widget is built on the model.
    QCoreApplication::processEvents();
}

QWidget *buttons(TourContext &c, bool busy)
{
    if (busy)
        populate(c);
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->addWidget(new BackgroundActivityButton(c.app(), [] {}, row));
    // Takes the spare width, so the button keeps its natural size at the left.
    layout->addStretch(1);
    QCoreApplication::processEvents();
    return page(row, 12);
}

QWidget *list(TourContext &c, bool busy)
{
    if (busy)
        populate(c);
    auto *view = new BackgroundActivityList(c.app(), [] {});
    QCoreApplication::processEvents();
    return page(view, 16);
}

} // namespace

// The builder runs once per scheme, each time with a new context, so the busy variants are
// populated afresh for the light and the dark picture.
QUELVAR_TOUR_SCREEN("activity", "button-idle", 120, 60, [](TourContext &c) { return buttons(c, false); });
QUELVAR_TOUR_SCREEN("activity", "button-busy", 120, 60, [](TourContext &c) { return buttons(c, true); });
QUELVAR_TOUR_SCREEN("activity", "list-empty", 380, 220, [](TourContext &c) { return list(c, false); });
QUELVAR_TOUR_SCREEN("activity", "list-rows", 380, 380, [](TourContext &c) { return list(c, true); });
