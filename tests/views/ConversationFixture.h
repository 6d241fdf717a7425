#pragma once

#include "core/BlockingWork.h"
#include "core/Repository.h"
#include "state/ChatSession.h"
#include "theme/Motion.h"
#include "views/transcript/ConversationView.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

namespace quelvar::test {

// A session on a scratch folder and a column showing it, 900 × 700, motion
// off. Entries are made here or by the fake agent.
class ConversationFixture : public ::testing::Test {
protected:
    ConversationFixture()
    {
        Motion::setEnabled(false);
        Repository repo;
        repo.id = QUuid::fromString(QStringLiteral("{11111111-2222-3333-4444-555555555555}"));
        repo.path = folder.path();
        repo.name = QStringLiteral("demo");
        session = std::make_unique<ChatSession>(repo, QStringLiteral("vendor/model-1"), SandboxMode::workspaceWrite,
                                                WireAPI::providerDefault, ApprovalPolicy::onRequest,
                                                EngineKind::exec, std::nullopt);
    }
    ~ConversationFixture() override
    {
        view.reset();
        session->shutdown();
        session.reset();
        for (int round = 0; round < 3; ++round) {
            BlockingWork::utilityQueue()->waitForDone(quelvar::test::waitCeilingMs);
            BlockingWork::promptQueue()->waitForDone(quelvar::test::waitCeilingMs);
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
    }

    ConversationView &show(QSize size = {900, 700}, Clock *clock = nullptr)
    {
        view = std::make_unique<ConversationView>(session.get(), nullptr, nullptr, clock);
        view->resize(size);
        view->show();
        QCoreApplication::processEvents();
        view->relayoutNow();
        return *view;
    }

    // Lets queued relayouts run.
    void settle()
    {
        for (int i = 0; i < 3; ++i)
            QCoreApplication::processEvents();
    }

    QScrollBar &bar() { return *view->scrollArea()->verticalScrollBar(); }
    bool atBottom() { return bar().value() == bar().maximum(); }

    static std::shared_ptr<AssistantEntry> reply(const QString &id, const QString &text, bool streaming = false)
    {
        return std::make_shared<AssistantEntry>(id, text, streaming);
    }
    // n turns of a prompt and a short reply each.
    static QList<TimelineEntry> turns(int n)
    {
        QList<TimelineEntry> entries;
        for (int i = 0; i < n; ++i) {
            entries << TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("prompt %1").arg(i)));
            entries << TimelineEntry(reply(QStringLiteral("a%1").arg(i), QStringLiteral("reply %1").arg(i)));
        }
        return entries;
    }

    QTemporaryDir folder;
    // For a column shown on it: the destructor drops the column first, so
    // no timer of the column's outlives the clock it runs on.
    ManualClock clock;
    std::unique_ptr<ChatSession> session;
    std::unique_ptr<ConversationView> view;
};

} // namespace quelvar::test
