/*
 * Drives the background-activity button and list against a live app model and compares what both
 * display with the state of the sessions. Each case creates sessions and subagent runs, builds the
 * two views with show(), lets the event loop turn, and then reads the count, tooltip and rows.
 * Clicks and key presses go through the row buttons, and the effects are read back from the app,
 * the runs and two callback counters. Most cases set statuses by hand; one runs a fake agent
 * process so that stopping is exercised on a real turn.
 */
#include "AppModelFixture.h"

#include "state/SubagentRun.h"
#include "support/FakeAgent.h"
#include "support/Wait.h"
#include "views/activity/BackgroundActivityButton.h"
#include "views/activity/BackgroundActivityList.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>

namespace quelvar::test {
namespace {

class BackgroundActivityViewTest : public AppModelFixture {
protected:
    // Teardown order matters. Opening the gate lets an agent script that is still held run on, so
    // shutting the sessions down does not have to deal with a waiting script. The views go last
    // here but still before the base fixture, because they were built with a reference to its app.
    ~BackgroundActivityViewTest() override
    {
        agent.openGate(QStringLiteral("go"));
        for (const auto &session : app->sessions())
            session->shutdown();
        list.reset();
        button.reset();
    }

public: // the cases' arrangements use these
    // The first call adds the folder and later calls reuse it, so the sessions of one case share a
    // repository. Leaving out the branch means there is none, which is distinct from passing an
    // empty string; the row test covers both.
    std::shared_ptr<ChatSession> session(const QString &title, SessionStatus status = SessionStatus::idle,
                                         std::optional<QString> branch = std::nullopt)
    {
        if (!repo)
            repo = addFolder(QStringLiteral("demo"));
        auto s = app->createSession(*repo, false, false);
        // The new session reads its branch from the folder first; the
        // case's branch is set after that.
        drainBackgroundWork();
        s->setTitle(title);
        s->setStatus(status);
        s->setBranch(branch);
        return s;
    }
    // The run belongs to no session yet. It shows up in the views once a test hands it to
    // setActiveSubagents() on a session.
    static std::shared_ptr<SubagentRun> run(const QString &profile, SubagentStatus status,
                                            const QString &task = QStringLiteral("Read the logs"))
    {
        auto r = std::make_shared<SubagentRun>(profile, task);
        r->setStatus(status);
        return r;
    }
    // Call this after arranging the sessions. A second call replaces both views and sets the
    // counters back to zero, so a loop over cases can read each one afresh.
    void show()
    {
        presented = 0;
        closed = 0;
        button = std::make_unique<BackgroundActivityButton>(*app, [this] { ++presented; });
        list = std::make_unique<BackgroundActivityList>(*app, [this] { ++closed; });
        button->show();
        list->show();
    }
    // Lets the one change of this event-loop turn through.
    static void settle()
    {
        // The second pass gives work that was scheduled during the first, such as a zero timer,
        // its chance to run.
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }
    // Titles come out in row order, so comparing the result with a list checks the sorting as well
    // as the content.
    QStringList titles() const
    {
        QStringList out;
        for (ActivityRow *row : list->rows())
            out << row->content().title;
        return out;
    }

    // Empty until session() first needs a folder; resetting it makes the next call add a new one.
    std::optional<Repository> repo;
    FakeAgent agent;
    std::unique_ptr<BackgroundActivityButton> button;
    std::unique_ptr<BackgroundActivityList> list;
    int presented = 0;
    int closed = 0;
};

TEST_F(BackgroundActivityViewTest, ButtonAndListShowTheRunningWork)
{
    // One arrangement with what both views must then show. The arrangement takes the fixture as an
    // argument, which is why the helpers above are public.
    struct Case {
        const char *name;
        std::function<void(BackgroundActivityViewTest &)> arrange;
        int count;
        QString tooltip;
        QStringList titles;
    };
    const Case cases[] = {
        {"no sessions", [](BackgroundActivityViewTest &) {}, 0, "Background activity", {}},
        {"one running turn", [](BackgroundActivityViewTest &t) { t.session("Fix the lexer", SessionStatus::running); },
         1, "1 background task running", {"Fix the lexer"}},
        {"two running turns, one idle",
         [](BackgroundActivityViewTest &t) {
             // Newer is created last and expected first, so turns are listed newest first. The
             // idle session between them adds neither a row nor a count.
             t.session("Older", SessionStatus::running);
             t.session("Idle");
             t.session("Newer", SessionStatus::running);
         },
         2, "2 background tasks running", {"Newer", "Older"}},
        {"a failed session's live subagents; finished runs are left out",
         [](BackgroundActivityViewTest &t) {
             // The failed parent gets no row of its own, yet its runs are still looked at: of the
             // five, the running and the queued one remain, which gives a count of 2.
             auto s = t.session("Parent", SessionStatus::failed);
             s->setActiveSubagents({run("reviewer", SubagentStatus::running), run("tester", SubagentStatus::queued),
                                    run("done", SubagentStatus::completed), run("broke", SubagentStatus::failed),
                                    run("halted", SubagentStatus::stopped)});
         },
         2, "2 background tasks running", {"Subagent · reviewer", "Subagent · tester"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The loop walks a copy because deleteSession() changes the app's own list. From the
        // second case on, the views of the previous case still exist here and see their sessions
        // disappear.
        for (const auto &s : QList(app->sessions()))
            app->deleteSession(s);
        repo.reset();
        c.arrange(*this);
        show();
        settle();
        EXPECT_EQ(button->shownCount(), c.count);
        EXPECT_EQ(button->toolTip(), c.tooltip);
        // The label is looked up by object name, so renaming it in the button breaks this lookup.
        auto *count = button->findChild<QLabel *>(QStringLiteral("background-activity.count"));
        EXPECT_EQ(!count->isHidden(), c.count > 0);
        EXPECT_EQ(count->isHidden() ? QString() : count->text(), c.count ? QString::number(c.count) : QString());
        // Number and icon exclude each other: with a count of 2 the icon is null, and with 0 the
        // icon is back and the label hidden.
        EXPECT_EQ(button->icon().isNull(), c.count > 0);
        EXPECT_EQ(titles(), c.titles);
        EXPECT_EQ(list->showsEmptyState(), c.titles.isEmpty());
    }
}

TEST_F(BackgroundActivityViewTest, RowsShowSpinnerBadgeAndSubtitleOnlyWhenTheyApply)
{
    session("No branch", SessionStatus::running);
    session("Empty branch", SessionStatus::running, QString());
    session("On a branch", SessionStatus::running, QStringLiteral("feature/lexer"));
    // The parent stays idle, so it appears just as the badge on its subagents' rows and never as a
    // row itself.
    auto parent = session("Parent");
    // The empty task leaves the reviewer without a subtitle, while the tester falls back on the
    // default task of run().
    parent->setActiveSubagents({run("reviewer", SubagentStatus::running, QString()),
                                run("tester", SubagentStatus::queued)});
    show();
    settle();

    struct Expected {
        QString title;
        bool spinner, badge, subtitle;
        QString badgeText, subtitleText;
    };
    // The three turns come first, in reverse order of creation, followed by the subagents in the
    // order they were given. A turn's badge is its branch; a subagent's badge is its parent's
    // title.
    const QList<Expected> expected = {
        {"On a branch", true, true, true, "feature/lexer", "Working…"},
        {"Empty branch", true, false, true, "", "Working…"},
        {"No branch", true, false, true, "", "Working…"},
        {"Subagent · reviewer", true, true, false, "Parent", ""},
        {"Subagent · tester", false, true, true, "Parent", "Read the logs"},
    };
    const auto rows = list->rows();
    // Has to stop the test on a mismatch, since the loop below uses one index for both lists.
    ASSERT_EQ(rows.size(), expected.size());
    for (int i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(expected[i].title.toStdString());
        EXPECT_EQ(rows[i]->content().title, expected[i].title);
        EXPECT_EQ(rows[i]->showsSpinner(), expected[i].spinner);
        EXPECT_EQ(rows[i]->showsBadge(), expected[i].badge);
        EXPECT_EQ(rows[i]->showsSubtitle(), expected[i].subtitle);
        if (expected[i].badge)
            EXPECT_EQ(rows[i]->content().badge, expected[i].badgeText);
        if (expected[i].subtitle)
            EXPECT_EQ(rows[i]->content().subtitle, expected[i].subtitleText);
        // Both buttons carry the row's title in their accessible names, so a screen reader can
        // tell the rows apart; the Tab test reads the same names.
        EXPECT_EQ(rows[i]->revealButton()->accessibleName(), expected[i].title);
        EXPECT_EQ(rows[i]->stopButton()->accessibleName(), QStringLiteral("Stop ") + expected[i].title);
    }
}

TEST_F(BackgroundActivityViewTest, RevealSelectsTheOwningSessionAndClosesTheList)
{
    // Both sessions are idle, so the reviewer run is the single row, and revealing it must lead to
    // the session that owns the run.
    auto owner = session("Owner");
    session("Other");
    owner->setActiveSubagents({run("reviewer", SubagentStatus::running)});
    show();
    settle();
    ASSERT_EQ(list->rows().size(), 1);

    QTest::mouseClick(list->rows().first()->revealButton(), Qt::LeftButton);
    EXPECT_EQ(app->selectedSessionID(), std::optional(owner->id()));
    EXPECT_EQ(closed, 1);
    QTest::mouseClick(button.get(), Qt::LeftButton);
    EXPECT_EQ(presented, 1);
}

TEST_F(BackgroundActivityViewTest, StopOnAQueuedSubagentRemovesItsRowAndTheListStays)
{
    auto owner = session("Owner");
    // Kept in a local so that its status can still be read after the list has dropped the row.
    auto queued = run("tester", SubagentStatus::queued);
    owner->setActiveSubagents({queued});
    show();
    settle();
    ASSERT_EQ(list->rows().size(), 1);

    QTest::mouseClick(list->rows().first()->stopButton(), Qt::LeftButton);
    settle();
    EXPECT_EQ(queued->status(), SubagentStatus::stopped);
    EXPECT_TRUE(list->rows().isEmpty());
    EXPECT_TRUE(list->showsEmptyState());
    // Stopping must leave the list open, unlike revealing, which asks for it to be closed.
    EXPECT_EQ(closed, 0);
    EXPECT_EQ(button->shownCount(), 0);
}

TEST_F(BackgroundActivityViewTest, StopOnARealTurnEndsTheAgentAndItsRow)
{
    // The script waits at the gate and this test never opens it, so the turn cannot complete by
    // itself and the Stop click is what ends it.
    agent.setScenario(QByteArray(R"({"exec": [
        {"out": {"type": "thread.started", "thread_id": "t1"}},
        {"gate": "go"},
        {"out": {"type": "turn.completed", "usage": {"input_tokens": 1, "output_tokens": 1}}}]})"));
    auto s = session("Long turn");
    s->setEngineKind(EngineKind::exec);
    s->setSandbox(SandboxMode::readOnly);
    show();
    s->send(QStringLiteral("work"), {}, QStringLiteral("bv-key"), FakeAgent::executable());
    ASSERT_TRUE(agent.waitForRuns(1));
    ASSERT_TRUE(waitUntil([&] { return list->rows().size() == 1; }));
    EXPECT_EQ(button->shownCount(), 1);
    EXPECT_TRUE(list->rows().first()->showsSpinner());

    QTest::mouseClick(list->rows().first()->stopButton(), Qt::LeftButton);
    ASSERT_TRUE(waitUntil([&] { return s->status() != SessionStatus::running; }, quelvar::test::waitCeilingMs));
    // A second wait, because the session's status can change before the two views have caught up
    // with it.
    EXPECT_TRUE(waitUntil([&] { return list->rows().isEmpty() && button->shownCount() == 0; }));
    EXPECT_EQ(closed, 0);
    EXPECT_TRUE(list->isVisible());
    drainBackgroundWork();
}

TEST_F(BackgroundActivityViewTest, TabReachesEachRowsRevealAndStop)
{
    session("First", SessionStatus::running);
    session("Second", SessionStatus::running);
    show();
    settle();
    list->activateWindow();
    // Without an active window there is no focus widget, and the loop below would call through a
    // null pointer.
    QApplication::setActiveWindow(list.get());
    const auto rows = list->rows();
    ASSERT_EQ(rows.size(), 2);
    rows[0]->revealButton()->setFocus();
    QStringList reached;
    // Two rows with two buttons each make four stops. The name is noted before Tab is pressed, so
    // the first entry is the button focused above.
    for (int i = 0; i < 4; ++i) {
        reached << QApplication::focusWidget()->accessibleName();
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    }
    EXPECT_EQ(reached, (QStringList{"Second", "Stop Second", "First", "Stop First"}));

    // Space on the focused reveal selects that session.
    rows[1]->revealButton()->setFocus();
    QTest::keyClick(rows[1]->revealButton(), Qt::Key_Space);
    // The second row is the older session, First, and the app's own list is newest first too, so
    // that session is the last one in it.
    EXPECT_EQ(app->selectedSessionID(), std::optional(app->sessions().last()->id()));
    EXPECT_EQ(closed, 1);
}

} // namespace
} // namespace quelvar::test
