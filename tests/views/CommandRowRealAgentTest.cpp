// The row of a command that the agent leaves running after its turn, drawn
// from a session of the real agent's pinned release with a scripted model
// server (see support/RealAgentFixture.h).

#include "core/Repository.h"
#include "core/TimelineEntries.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "support/FakeModelServer.h"
#include "support/RealAgentFixture.h"
#include "support/Wait.h"
#include "views/transcript/CommandRow.h"

#include <QDir>
#include <QLabel>
#include <QScopeGuard>

#include <gtest/gtest.h>

namespace quelvar {
namespace {

using test::FakeModelServer;
using test::waitUntil;

// The texts of the open panel's labels on screen, one a line.
QString panelTexts(const QWidget &row)
{
    const QWidget *panel = row.findChild<QWidget *>(QStringLiteral("command.panel"));
    if (!panel)
        return {};
    QStringList texts;
    for (const QLabel *label : panel->findChildren<QLabel *>()) {
        if (label->isVisible() && !label->text().isEmpty())
            texts << label->text();
    }
    return texts.join(u'\n');
}

using RealAgentCommandRow = test::RealAgentFixture;

// The release hands the model what the command printed within its yield
// time, but reports to its client only what the command prints once it runs
// on: a line printed at once reaches the row only with the command's end.
// The open row shows what was reported, and only its command line while
// nothing was.
TEST_F(RealAgentCommandRow, ACommandLeftRunningShowsItsReportedOutputOrOnlyItsCommandLine)
{
    REAL_AGENT_INSIDE_ONLY();
    const struct Case {
        const char *name;
        QString command;
        QString output; // what the row shows while the command runs, when known
    } cases[] = {
        {"prints at once", QStringLiteral("echo started; exec sleep 120"), QString()},
        {"prints a moment later", QStringLiteral("sleep 0.3; echo started; exec sleep 120"),
         QStringLiteral("started\n")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        m_model.setHandler([&c](const FakeModelServer::Request &request) {
            if (request.lastInputType() == QLatin1String("function_call_output"))
                return FakeModelServer::Reply::text(QStringLiteral("It is still running in the background."));
            return FakeModelServer::Reply::commandLeftRunning(c.command, QStringLiteral("call_bg_1"), 1000);
        });
        auto session = std::make_unique<ChatSession>(Repository::fromPath(QDir(m_repo.path()).canonicalPath()),
                                                QLatin1String(AppModel::fallbackModelID), SandboxMode::workspaceWrite,
                                                WireAPI::providerDefault, ApprovalPolicy::onRequest,
                                                EngineKind::appServer, std::nullopt);
        // The agent, and the command with it, end with each case.
        const auto shutdown = qScopeGuard([&session] { session->shutdown(); });
        session->send(QStringLiteral("Start it."), {}, QStringLiteral("bv-real-agent-test-key"), agent());
        ASSERT_TRUE(waitUntil([&] { return session->status() != SessionStatus::running; }, 60000))
            << "the turn did not end";
        std::shared_ptr<CommandEntry> entry;
        for (const TimelineEntry &e : session->entries()) {
            if (e.as<CommandEntry>())
                entry = e.shared<CommandEntry>();
        }
        ASSERT_NE(entry, nullptr) << "no command row";
        ASSERT_TRUE(entry->isRunning()) << entry->status().toStdString();

        TranscriptContext context;
        CommandRow row(entry, &context);
        row.resize(600, 300);
        row.show();
        row.setExpanded(true);
        EXPECT_EQ(row.statusMark(), QStringLiteral("spinner"));
        if (!c.output.isEmpty()) {
            // The release's report may come after the turn's end.
            EXPECT_TRUE(waitUntil([&] { return row.shownOutput() == c.output; }, 30000))
                << "shown: " << row.shownOutput().toStdString();
        } else {
            // Given time to report, the release sent nothing for it (in every
            // run seen); should it report the line, the row shows it.
            waitUntil([&] { return !entry->output().isEmpty(); }, 5000);
            EXPECT_EQ(row.shownOutput(), entry->output());
            if (entry->output().isEmpty()) {
                EXPECT_EQ(panelTexts(row), QStringLiteral("$ ") + entry->command());
            }
        }
        EXPECT_TRUE(entry->isRunning());
    }
}

} // namespace
} // namespace quelvar
