#pragma once

#include "AppModelFixture.h"

#include "core/Clock.h"
#include "core/TimelineEntries.h"
#include "support/RecordingFileManager.h"
#include "support/FakeAgent.h"
#include "support/Wait.h"
#include "views/shell/SessionListing.h"
#include "views/shell/SidebarListModel.h"
#include "views/shell/SidebarView.h"

#include <QAbstractItemView>
#include <QElapsedTimer>
#include <QMenu>
#include <QToolButton>
#include <QTest>

namespace quelvar::test {

// Installed before the application model, so every timer of the model, its
// sessions and the sidebar runs on it.
struct ManualClockHolder {
    ManualClock clock;
    ScopedClock scopedClock{&clock};
};

// A sidebar over a real application model on a manual clock, with sessions
// whose inbox states come from real turns of the fake agent.
class SidebarFixture : public ManualClockHolder, public AppModelFixture {
protected:
    // The folders here are no Git repositories, where a writable turn's
    // review never settles; read-only turns leave the inbox state to the
    // turn alone.
    SidebarFixture() { app->setSandbox(SandboxMode::readOnly); }
    ~SidebarFixture() override
    {
        agent.openGate(QStringLiteral("hold"));
        agent.openGate(QStringLiteral("end"));
        for (const auto &session : app->sessions())
            session->shutdown();
        view.reset();
    }

    SidebarView &sidebar()
    {
        if (!view) {
            view = std::make_unique<SidebarView>(*app, updater.get(), nullptr);
            view->resize(300, 900);
            view->show();
        }
        return *view;
    }

    // Runs the event loop until `done` holds, moving the manual clock on at
    // about the pace of real time, so the agent's replies arrive well within
    // the session's own time limits.
    bool settleUntil(const std::function<bool()> &done, int timeoutMs = 15000)
    {
        QElapsedTimer real;
        real.start();
        qint64 moved = 0;
        return waitUntil(
            [&] {
                const qint64 due = real.elapsed() - moved;
                if (due > 0) {
                    clock.advance(std::chrono::milliseconds(due));
                    moved += due;
                }
                return done();
            },
            timeoutMs);
    }
    // Lets the sidebar's coalesced updates through. A session reports a new
    // inbox state from a queued check, so that check runs first: otherwise
    // the gathering delay starts after the clock has already moved on.
    void settle()
    {
        QCoreApplication::processEvents();
        clock.advance(std::chrono::milliseconds(SidebarView::coalesceMilliseconds + 1));
        QCoreApplication::processEvents();
    }

    // A session of `repository` titled `title`, made `minutes` after the
    // previous one.
    std::shared_ptr<ChatSession> session(const Repository &repository, const QString &title, int minutes = 1)
    {
        clock.advance(std::chrono::minutes(minutes));
        auto made = app->createSession(repository, false, true);
        made->setTitle(title);
        return made;
    }

    // Sends a prompt to the fake agent running `scenario` and waits until
    // the session's inbox state is `until`. The agent reads its scenario
    // anew, so a test runs its turns that end before those that stay open.
    void runTurn(const std::shared_ptr<ChatSession> &s, const QByteArray &scenario, SessionInboxState until)
    {
        agent.setScenario(scenario);
        const int before = static_cast<int>(agent.runs().size());
        s->send(QStringLiteral("go"), {}, QStringLiteral("key"), FakeAgent::executable());
        ASSERT_TRUE(agent.waitForRuns(before + 1));
        ASSERT_TRUE(settleUntil([&] { return s->inboxState() == until; })) << "state never reached";
    }
    static QByteArray heldTurn()
    {
        return R"({"requests": {"turn/start": {"async": true,
            "result": {"turn": {"id": "fake-turn-1"}},
            "after": [
              {"out": {"method": "turn/started", "params": {"turn": {"id": "fake-turn-1"}}}},
              {"gate": "hold"},
              {"out": {"method": "turn/completed", "params": {"turn": {"id": "fake-turn-1"}}}}]}}})";
    }
    static QByteArray approvalTurn()
    {
        return R"({"requests": {"turn/start": {"async": true,
            "result": {"turn": {"id": "fake-turn-1"}},
            "after": [
              {"out": {"method": "turn/started", "params": {"turn": {"id": "fake-turn-1"}}}},
              {"out": {"id": 50, "method": "item/commandExecution/requestApproval",
                       "params": {"itemId": "c1", "command": "rm -rf build", "reason": "clean"}}},
              {"waitFor": {"id": 50}},
              {"gate": "end"},
              {"out": {"method": "turn/completed", "params": {"turn": {"id": "fake-turn-1"}}}}]}}})";
    }
    static QByteArray failingTurn()
    {
        return R"({"requests": {"turn/start": {
            "result": {"turn": {"id": "fake-turn-1"}},
            "after": [
              {"out": {"method": "turn/started", "params": {"turn": {"id": "fake-turn-1"}}}},
              {"out": {"method": "turn/completed", "params": {"turn": {"id": "fake-turn-1", "status": "failed",
                       "error": {"message": "The patch did not apply"}}}}}]}}})";
    }
    static QByteArray finishedTurn() { return "{}"; }

    // What the list shows, one line a row: "v name 2" / "> name" for a
    // repository (open or closed, its count when above 0), "  title" or
    // "  title | snippet" for a session, "  +" for the new-session row.
    QStringList shown()
    {
        QStringList out;
        SidebarListModel *model = sidebar().listModel();
        for (int i = 0; i < model->rowCount(); ++i) {
            const QModelIndex index = model->index(i);
            const auto kind = static_cast<SessionListingRow::Kind>(index.data(SidebarListModel::KindRole).toInt());
            const QString text = index.data(Qt::DisplayRole).toString();
            switch (kind) {
            case SessionListingRow::Kind::repository: {
                const int count = index.data(SidebarListModel::CountRole).toInt();
                out << (index.data(SidebarListModel::CollapsedRole).toBool() ? QStringLiteral("> ")
                                                                              : QStringLiteral("v ")) +
                           text + (count > 0 ? QStringLiteral(" %1").arg(count) : QString());
                break;
            }
            case SessionListingRow::Kind::session: {
                const QVariant snippet = index.data(SidebarListModel::SnippetRole);
                out << QStringLiteral("  ") + text +
                           (snippet.isNull() ? QString() : QStringLiteral(" | ") + snippet.toString());
                break;
            }
            case SessionListingRow::Kind::newSession:
                out << QStringLiteral("  +");
                break;
            }
        }
        return out;
    }

    // The centre of row `row` in the list's viewport.
    QPoint rowCenter(int row)
    {
        QAbstractItemView *list = sidebar().listView();
        return list->visualRect(list->model()->index(row, 0)).center();
    }
    int rowOf(const QString &line) { return static_cast<int>(shown().indexOf(line)); }
    void clickRow(const QString &line)
    {
        const int row = rowOf(line);
        ASSERT_GE(row, 0) << line.toStdString();
        QTest::mouseClick(sidebar().listView()->viewport(), Qt::LeftButton, {}, rowCenter(row));
    }
    void chooseFilter(SessionInboxFilter filter)
    {
        for (QAction *action : sidebar().filterButton()->menu()->actions()) {
            if (action->text() == filterTitle(filter))
                action->trigger();
        }
    }

    FakeAgent agent;
    std::unique_ptr<SidebarView> view;
};

} // namespace quelvar::test
