/*
 * Builds the step cards and rows of a transcript from hand-made entries and checks their texts,
 * folding, animation, colours and clipboard use. Entries are shared objects: a row keeps a pointer
 * to its entry and follows later changes to it, so many tests build a row first and then alter the
 * entry. Rows and cards are given a TranscriptContext, which carries the session and the
 * remembered open states. Approval rows also need an entry that the session itself holds, as their
 * buttons answer through it. Several tests change a process-wide setting, such as motion or the
 * outputs folder, and put it back at the end.
 */
#include "ColourChecks.h"
#include "ConversationFixture.h"

#include "services/OutputSpill.h"
#include "state/SubagentRun.h"
#include "views/components/ColoredTextLabel.h"
#include "views/components/Divider.h"
#include "views/components/GlossCache.h"
#include "views/components/SymbolIcon.h"
#include "views/sheets/DiffContainer.h"
#include "views/sheets/DiffSheets.h"
#include "views/transcript/ApprovalRow.h"
#include "views/transcript/CommandRow.h"
#include "views/transcript/LineBox.h"
#include "views/transcript/DisclosureHeader.h"
#include "views/transcript/ErrorRow.h"
#include "views/transcript/FileChangeRow.h"
#include "views/transcript/NoteRow.h"
#include "views/transcript/ReasoningRow.h"
#include "views/transcript/SubagentCard.h"
#include "views/transcript/TaskCard.h"
#include "support/Wait.h"
#include "theme/Fonts.h"
#include "theme/Motion.h"
#include "theme/Symbols.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QEnterEvent>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "state/ChatSessionTurnProbe.h"
#include <QPushButton>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QImage>
#include <QTextDocument>
#include <QVariantAnimation>
#include <QTest>
#include <QWheelEvent>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// Defaults to a command that has ended well, so a test names only what differs. An exit code of
// nullopt means that no code is known.
TimelineEntry command(const QString &id, const QString &line, QString status = QStringLiteral("completed"),
                      std::optional<std::int64_t> exitCode = 0, const QString &output = QString())
{
    auto entry = std::make_shared<CommandEntry>(id, line, output, std::move(status));
    entry->setExitCode(exitCode);
    return TimelineEntry(entry);
}

// The diff is optional in two ways: nullopt for none recorded and an empty string for an empty
// one. Zero paths gives a change that touches no file.
TimelineEntry fileChange(const QString &id, int paths, std::optional<QString> diff = std::nullopt)
{
    QList<FileChange> changes;
    for (int i = 0; i < paths; ++i)
        changes << FileChange{QStringLiteral("src/f%1.ts").arg(i), QStringLiteral("update")};
    return TimelineEntry(std::make_shared<FileChangeEntry>(id, changes, std::move(diff)));
}

TimelineEntry reasoning(const QString &id, bool streaming = false)
{
    return TimelineEntry(std::make_shared<ReasoningEntry>(id, QStringLiteral("thinking about it"), streaming));
}

// A subagent run with two command steps, for its card's disclosure.
std::shared_ptr<SubagentRun> subagentWithSteps()
{
    auto run = std::make_shared<SubagentRun>(QStringLiteral("explorer"), QStringLiteral("look around"));
    run->setStatus(SubagentStatus::running);
    run->setSteps({command("s1", "ls"), command("s2", "pwd")});
    return run;
}

TimelineEntry note(const QString &text) { return TimelineEntry(std::make_shared<NoteEntry>(text, QStringLiteral("info.circle"))); }

// The numbers 1 to the given count, one on each line. With the final feed, splitting at feeds
// gives one more, empty piece, which the tests of line limits rely on.
QString numbered(int lines, bool finalFeed)
{
    QStringList out;
    for (int i = 1; i <= lines; ++i)
        out << QString::number(i);
    return out.join(u'\n') + (finalFeed ? QStringLiteral("\n") : QString());
}

} // namespace

TEST(TaskCardSummary, CountsCommandsReadsAndEdits)
{
    // A command that reads or edits is counted twice, once as a command and once for what it did:
    // cat, ls and npm make three commands of which one is a read. The edit by sed and the file
    // changes add up as 1 + 2 + 3 = 6 files. Reasoning and notes show only when nothing else
    // counts.
    const struct {
        const char *name;
        QList<TimelineEntry> steps;
        const char *summary;
    } cases[] = {
        {"three commands, one read",
         {command("c1", "cat src/a.ts"), command("c2", "ls -la"), command("c3", "npm test")},
         "Ran 3 commands, read a file"},
        {"an edit command and file changes",
         {command("c1", "sed -i s/a/b/ src/a.ts"), fileChange("f1", 2), fileChange("f2", 3)},
         "Ran 1 command, edited 6 files"},
        {"two finished reasonings", {reasoning("r1"), reasoning("r2")}, "Thought for a moment"},
        {"a pathless file change beside reasoning", {fileChange("f1", 0), reasoning("r1")}, "Worked"},
        {"a live reasoning alone", {reasoning("r1", true)}, "Working…"},
        {"one file change", {fileChange("f1", 1)}, "Edited a file"},
        {"two reads", {command("c1", "cat a"), command("c2", "cat b")}, "Ran 2 commands, read 2 files"},
        {"notes count for nothing", {note("n"), reasoning("r1")}, "Thought for a moment"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(TaskCard::summary(c.steps).toStdString(), c.summary) << c.name;
    // The titles the table relies on.
    EXPECT_TRUE(GlossCache::summarize(QStringLiteral("cat src/a.ts")).title.startsWith(QStringLiteral("Read ")));
    // The counts above rest on these prefixes, so changed wording in the titles would turn up here
    // as the cause.
    EXPECT_TRUE(GlossCache::summarize(QStringLiteral("sed -i s/a/b/ src/a.ts")).title.startsWith(QStringLiteral("Edit ")));
}

TEST(CommandRowOutput, KeepsTheLast250LinesAnd50000Characters)
{
    const QString longLine(60'000, u'x');
    // 300 lines lose their first 50. 250 lines with a final feed are 251 pieces, so one is
    // dropped. The single line of 60,000 characters keeps its last 50,000 and counts as one elided
    // line although part of it shows.
    const struct {
        const char *name;
        QString output;
        int elided;
        qsizetype shownSize;
    } cases[] = {
        {"300 lines", numbered(300, false), 50, numbered(300, false).section(u'\n', 50).size()},
        {"250 lines", numbered(250, false), 0, numbered(250, false).size()},
        {"250 lines and a feed", numbered(250, true), 1, numbered(250, true).section(u'\n', 1).size()},
        {"one long line", longLine, 1, 50'000},
    };
    for (const auto &c : cases) {
        const CommandRow::DisplayOutput shown = CommandRow::displayOutput(c.output);
        EXPECT_EQ(shown.elidedLines, c.elided) << c.name;
        EXPECT_EQ(shown.text.size(), c.shownSize) << c.name;
        // What is shown must be the unchanged end of the output, with no mark put in where it was
        // cut.
        EXPECT_TRUE(c.output.endsWith(shown.text)) << c.name;
    }
}

using StepRowsTest = ConversationFixture;

TEST_F(StepRowsTest, CardHeaderFoldingAndOrder)
{
    TranscriptContext context;
    context.session = session.get();

    TaskCard single({command("c1", "ls")}, QStringLiteral("steps-c1"), &context);
    EXPECT_EQ(single.header(), nullptr) << "one step shows no header";
    EXPECT_EQ(single.rows().size(), 1);

    // Notes and errors are never folded, so two of them still give no header and both rows show at
    // once.
    TaskCard quiet({note("a note"), TimelineEntry(std::make_shared<ErrorEntry>(QStringLiteral("e1"), QStringLiteral("bad")))},
                   QStringLiteral("steps-n"), &context);
    EXPECT_EQ(quiet.header(), nullptr);
    EXPECT_EQ(quiet.rows().size(), 2);

    // A note between two commands is drawn after both.
    const TimelineEntry between = note("between");
    // Commands fold and the note does not. Closed, the card has one row, the note; opened, it has
    // c2, c3 and then the note, whatever the order of the steps.
    TaskCard ordered({command("c2", "ls"), between, command("c3", "pwd")}, QStringLiteral("steps-c2"), &context);
    ASSERT_NE(ordered.header(), nullptr);
    EXPECT_FALSE(ordered.foldListShown());
    EXPECT_EQ(ordered.rows().size(), 1) << "the folded rows wait for the header to open";
    QTest::mouseClick(ordered.header(), Qt::LeftButton);
    EXPECT_TRUE(ordered.foldListShown());
    ASSERT_EQ(ordered.rows().size(), 3);
    EXPECT_NE(qobject_cast<NoteRow *>(ordered.rows().last()), nullptr);

    // Growing from one step to two gains the header and keeps `expanded`.
    const TimelineEntry first = command("c4", "ls");
    TaskCard growing({first}, QStringLiteral("steps-c4"), &context);
    // The open state is kept in the context under the card's id. It is set after the card was
    // built and before it grows, so setSteps() has to look it up when the header first appears.
    context.expanded.insert(QStringLiteral("steps-c4"), true);
    growing.setSteps({first, command("c5", "pwd")});
    ASSERT_NE(growing.header(), nullptr);
    EXPECT_TRUE(growing.isExpanded());
    EXPECT_TRUE(growing.foldListShown());
}

TEST_F(StepRowsTest, LiveCardOpensItselfAndFoldsWhenTheStepEnds)
{
    TranscriptContext context;
    // Held apart from the card so that its status can change while the card watches it.
    auto live = std::make_shared<CommandEntry>(QStringLiteral("c2"), QStringLiteral("npm test"), QString(),
                                               QStringLiteral("running"));
    TaskCard card({command("c1", "ls"), TimelineEntry(live)}, QStringLiteral("steps-c1"), &context);
    ASSERT_NE(card.header(), nullptr);
    EXPECT_TRUE(card.foldListShown());
    EXPECT_TRUE(card.header()->isBusy());
    // No events are processed between the change and the checks: the card has to follow the
    // entry's signal at once.
    live->setStatus(QStringLiteral("completed"));
    EXPECT_FALSE(card.foldListShown());
    EXPECT_FALSE(card.header()->isBusy());

}

// Nothing runs a command of a session read back from its stored form: one
// stored while it ran comes back stopped, its card and row at rest.
TEST_F(StepRowsTest, ACommandStoredWhileRunningComesBackStopped)
{
    // The three spellings of a running state become stopped; a status that is already final is
    // kept as it was.
    const struct {
        const char *stored;
        const char *restored;
    } cases[] = {
        {"running", "stopped"},     {"inProgress", "stopped"}, {"in_progress", "stopped"},
        {"completed", "completed"}, {"failed", "failed"},       {"declined", "declined"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.stored);
        // A session of its own for each case, so that the fixture's session is left untouched and
        // the snapshot holds just these two entries.
        ChatSession live(session->repo(), session->modelID(), SandboxMode::workspaceWrite, WireAPI::providerDefault,
                         ApprovalPolicy::onRequest, EngineKind::exec, std::nullopt);
        live.appendEntry(command(QStringLiteral("c0"), QStringLiteral("ls")));
        // No exit code is set, as a command stored in the middle of its run has none.
        live.appendEntry(TimelineEntry(std::make_shared<CommandEntry>(
            QStringLiteral("c1"), QStringLiteral("npm test"), QStringLiteral("PASS"), QString::fromLatin1(c.stored))));

        ChatSession restored(live.snapshot(), nullptr, ChatSession::RepoMetaRead::byOwner);
        ASSERT_EQ(restored.entries().size(), 2);
        // The row below needs the entry as the restored session holds it, not the one that was
        // stored.
        std::shared_ptr<CommandEntry> entry = restored.entries().last().shared<CommandEntry>();
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->status(), QString::fromLatin1(c.restored));
        EXPECT_EQ(restored.status(), SessionStatus::idle);

        TranscriptContext context;
        context.session = &restored;
        TaskCard card(restored.entries(), QStringLiteral("steps-c0"), &context);
        // Two commands, so there is a header whose spinner can be checked.
        ASSERT_NE(card.header(), nullptr);
        EXPECT_FALSE(card.header()->isBusy());
        EXPECT_FALSE(TaskCard::isLive(restored.entries()));
        EXPECT_FALSE(ConversationView::hasStreamingTail(restored.entries()));
        CommandRow row(entry, &context);
        EXPECT_NE(row.statusMark(), QStringLiteral("spinner"));
        // Both sessions are shut down before they go out of scope at the end of the case.
        live.shutdown();
        restored.shutdown();
    }
}

TEST_F(StepRowsTest, AFailedCommandOpensItsCardAndRowEachTimeTheyComeOnScreen)
{
    TranscriptContext context;
    // The second command has the status completed but the exit code 1: the code is what makes it a
    // failure.
    const QList<TimelineEntry> steps = {command("c3", "ls"), command("c4", "false", "completed", 1)};
    // A parent widget plays the screen: hiding and showing it sends the card through the same show
    // and hide as a real change of view.
    QWidget screen;
    screen.resize(500, 400);
    auto *column = new QVBoxLayout(&screen);
    auto *card = new TaskCard(steps, QStringLiteral("steps-c3"), &context, &screen);
    column->addWidget(card);
    screen.show();
    // Showing the card opens it, and the failed row in it, without a click.
    EXPECT_TRUE(card->foldListShown());
    auto *row = qobject_cast<CommandRow *>(card->rows().constLast());
    ASSERT_NE(row, nullptr);
    EXPECT_TRUE(row->isExpanded());

    // Folded by the user, they stay folded while on screen, also as the card grows.
    QTest::mouseClick(card->header(), Qt::LeftButton);
    // The card is folded through its header and the row by itself, since each keeps an open state
    // of its own.
    row->setExpanded(false);
    card->setSteps(steps + QList<TimelineEntry>{command("c5", "pwd")});
    EXPECT_FALSE(card->foldListShown());

    // Off screen and back: both open again.
    screen.hide();
    screen.show();
    EXPECT_TRUE(card->foldListShown());
    EXPECT_TRUE(row->isExpanded());

    // Made anew, after scrolling away, with the user's fold remembered: open.
    QTest::mouseClick(card->header(), Qt::LeftButton);
    // Deleting the card leaves the context, where the fold just made is remembered under the
    // card's id. The new card uses the same id and must open in spite of it.
    delete card;
    TaskCard rebuilt(steps, QStringLiteral("steps-c3"), &context);
    rebuilt.show();
    EXPECT_TRUE(rebuilt.foldListShown());

    // A command that fails while its card is on screen opens nothing.
    auto running = std::make_shared<CommandEntry>(QStringLiteral("c6"), QStringLiteral("make"), QString(),
                                                  QStringLiteral("running"));
    TaskCard live({command("c7", "ls"), TimelineEntry(running)}, QStringLiteral("steps-c7"), &context);
    live.show();
    // The status comes first and the code after it, as two separate changes; neither may open a
    // card that is already showing. With no live step left, the card is folded.
    running->setStatus(QStringLiteral("failed"));
    running->setExitCode(2);
    EXPECT_FALSE(live.foldListShown());
}

// Puts three kinds of disclosure through the same steps, as they share one header class and have
// to answer to the same input.
TEST_F(StepRowsTest, OnlyThePrimaryButtonSpaceAndReturnToggleADisclosure)
{
    TranscriptContext context;
    TaskCard card({command("c1", "ls"), command("c2", "pwd")}, QStringLiteral("steps-c1"), &context);
    CommandRow commandRow(command("c3", "make").shared<CommandEntry>(), &context);
    ReasoningRow reasoningRow(reasoning("r1").shared<ReasoningEntry>(), &context);
    const struct {
        const char *name;
        DisclosureHeader *header;
    } headers[] = {
        {"task card", card.header()},
        {"command row", commandRow.findChild<DisclosureHeader *>()},
        {"reasoning row", reasoningRow.findChild<DisclosureHeader *>()},
    };
    for (const auto &h : headers) {
        SCOPED_TRACE(h.name);
        ASSERT_NE(h.header, nullptr);
        // Each card or row is a top-level window here and has to be shown before its header takes
        // clicks and keys.
        h.header->window()->show();
        for (const Qt::MouseButton other : {Qt::RightButton, Qt::MiddleButton}) {
            QTest::mouseClick(h.header, other);
            EXPECT_FALSE(h.header->isOpen()) << "button " << other;
        }
        // The steps build on each other: the click opens, Space closes and Return opens again. The
        // header is therefore open for the check of mixed buttons, where a false click would close
        // it.
        QTest::mouseClick(h.header, Qt::LeftButton);
        EXPECT_TRUE(h.header->isOpen());
        QTest::keyClick(h.header, Qt::Key_Space);
        EXPECT_FALSE(h.header->isOpen());
        QTest::keyClick(h.header, Qt::Key_Return);
        EXPECT_TRUE(h.header->isOpen());
        // A release of the primary button that another button pressed does not click.
        QTest::mousePress(h.header, Qt::RightButton);
        QTest::mouseRelease(h.header, Qt::LeftButton);
        QTest::mouseRelease(h.header, Qt::RightButton);
        EXPECT_TRUE(h.header->isOpen());
    }
}

TEST_F(StepRowsTest, HeadersShowTheirPartsInOrder)
{
    TranscriptContext context;
    auto running = std::make_shared<CommandEntry>(QStringLiteral("c2"), QStringLiteral("npm test"), QString(),
                                                  QStringLiteral("running"));
    TaskCard card({command("c1", "ls"), TimelineEntry(running)}, QStringLiteral("steps-c1"), &context);
    card.resize(500, 200);
    card.show();
    // The output is a diff so that the row has line counts to show, and the exit code 1 gives it
    // the failed mark.
    const QString diff = QStringLiteral("--- a/x\n+++ b/x\n@@ -1 +1 @@\n-old\n+new\n");
    CommandRow failed(command("c3", "git diff", "completed", 1, diff).shared<CommandEntry>(), &context);
    failed.resize(500, 200);
    failed.show();
    // Gives a part's left edge in the header's own coordinates, so parts nested at different
    // depths can be compared. A missing part is reported and gives -1; an ASSERT cannot be used in
    // a lambda that returns a value.
    const auto xOf = [](QWidget *in, const char *name) {
        auto *part = in->findChild<QWidget *>(QLatin1StringView(name));
        EXPECT_NE(part, nullptr) << name;
        EXPECT_TRUE(part && part->isVisible()) << name;
        return part ? part->mapTo(in, QPoint(0, 0)).x() : -1;
    };
    const struct {
        const char *name;
        QWidget *header;
        std::vector<const char *> parts;
    } cases[] = {
        {"task card: chevron, summary, spinner", card.header(),
         {"disclosure.chevron", "disclosure.text", "disclosure.spinner"}},
        {"command row: icon, title, diff size, mark, chevron", failed.findChild<DisclosureHeader *>(),
         {"command.icon", "disclosure.text", "command.stats", "command.failed", "disclosure.chevron"}},
    };
    // Each part is compared with the one before it; increasing positions along the list give the
    // whole order.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 1; i < c.parts.size(); ++i)
            EXPECT_LT(xOf(c.header, c.parts[i - 1]), xOf(c.header, c.parts[i])) << c.parts[i];
    }
}

TEST_F(StepRowsTest, CommandRowTitleLosesItsMiddleAndItsIconFollowsTheCommand)
{
    TranscriptContext context;
    auto entry = command("c1", "cat src/a_really_long_file_name_that_goes_on_and_on_and_on_without_end.ts")
                     .shared<CommandEntry>();
    CommandRow row(entry, &context);
    // Too narrow for the title, which forces the label to shorten it. title() still returns the
    // full text.
    row.resize(220, 40);
    row.show();
    const QString title = GlossCache::summarize(entry->command()).title;
    EXPECT_EQ(row.title(), title);
    auto *shown = row.findChild<QLabel *>(QStringLiteral("disclosure.text"));
    ASSERT_NE(shown, nullptr);
    const QString text = shown->text();
    ASSERT_NE(text, title) << "the title does not fit";
    const qsizetype cut = text.indexOf(u'…');
    ASSERT_GT(cut, 0);
    EXPECT_LT(cut, text.size() - 1) << "cut in its middle, not at its end";
    // What stands before the ellipsis has to open the full title and what stands after it has to
    // end it, so characters are dropped in one place only.
    EXPECT_TRUE(title.startsWith(text.first(cut)));
    EXPECT_TRUE(title.endsWith(text.sliced(cut + 1)));

    // Looked up once and used for all three commands: the row has to change the symbol of its icon
    // and not put a new icon in its place.
    auto *icon = row.findChild<SymbolIcon *>(QStringLiteral("command.icon"));
    ASSERT_NE(icon, nullptr);
    for (const QString line : {QStringLiteral("npm test"), QStringLiteral("rm -rf build"), QStringLiteral("cat x")}) {
        entry->setCommand(line);
        EXPECT_EQ(icon->symbol(), GlossCache::summarize(line).icon) << line.toStdString();
    }
    // Guards the loop above: if the commands shared one icon, a row that never updated it would
    // pass.
    EXPECT_NE(GlossCache::summarize(QStringLiteral("npm test")).icon, GlossCache::summarize(QStringLiteral("cat x")).icon);
}

TEST_F(StepRowsTest, DisclosuresOpenAndCloseOverATenthOfASecond)
{
    // Motion applies to the whole process. It is switched on for this test and off again at its
    // end, so that other tests see folds take effect at once.
    Motion::setEnabled(true);
    TranscriptContext context;
    TaskCard card({command("c1", "ls"), command("c2", "pwd")}, QStringLiteral("steps-c1"), &context);
    card.resize(500, 300);
    card.show();
    CommandRow row(command("c3", "make", "completed", 0, QStringLiteral("built\n")).shared<CommandEntry>(), &context);
    row.resize(500, 300);
    row.show();
    ReasoningRow thought(reasoning("r1").shared<ReasoningEntry>(), &context);
    thought.resize(500, 300);
    thought.show();
    SubagentCard agent(makeSubagentEntry(subagentWithSteps()), &context);
    agent.resize(500, 400);
    agent.show();
    // The content is found through a function and not a pointer, because it is asked for after the
    // click that opens it. The subagent card's steps have no name to look for, so the parent of
    // the first step row stands for them.
    const struct {
        const char *name;
        DisclosureHeader *header;
        std::function<QWidget *()> content;
    } cases[] = {
        {"task card", card.header(), [&] { return card.findChild<QWidget *>(QStringLiteral("task-card.fold-list")); }},
        {"command row", row.findChild<DisclosureHeader *>(),
         [&] { return row.findChild<QWidget *>(QStringLiteral("command.panel")); }},
        {"reasoning row", thought.findChild<DisclosureHeader *>(),
         [&] { return thought.findChild<QWidget *>(QStringLiteral("reasoning.body")); }},
        {"subagent card's steps", agent.stepsHeader(), [&]() -> QWidget * {
             const QList<QWidget *> rows = agent.stepRows();
             return rows.isEmpty() ? nullptr : rows.first()->parentWidget();
         }},
    };
    // The header's chevron turns with the content, over the same time.
    auto expectTurning = [](DisclosureHeader *header) {
        auto *chevron = header->findChild<QWidget *>(QStringLiteral("disclosure.chevron"));
        ASSERT_NE(chevron, nullptr);
        auto *turn = chevron->findChild<QVariantAnimation *>(QStringLiteral("disclosure.turn"));
        ASSERT_NE(turn, nullptr) << "the chevron turns";
        EXPECT_EQ(turn->duration(), 120);
        EXPECT_EQ(turn->easingCurve().type(), QEasingCurve::OutQuad);
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.header, nullptr);
        EXPECT_EQ(c.header->chevronAngle(), 0) << "closed, it points right";
        QTest::mouseClick(c.header, Qt::LeftButton);
        QWidget *content = c.content();
        ASSERT_NE(content, nullptr);
        // The animation is a named child of the widget it moves, and it can be found as soon as
        // the click has been handled.
        auto *motion = content->findChild<QVariantAnimation *>(QStringLiteral("disclosure"));
        ASSERT_NE(motion, nullptr) << "opening moves";
        EXPECT_EQ(motion->duration(), 120);
        EXPECT_EQ(motion->easingCurve().type(), QEasingCurve::OutQuad);
        EXPECT_TRUE(content->isVisible());
        // Growth is done by limiting the maximum height. Once open, the limit must be lifted
        // completely, which is waited for below; otherwise content that grows later would be cut
        // off.
        EXPECT_LT(content->maximumHeight(), QWIDGETSIZE_MAX) << "it grows";
        expectTurning(c.header);
        EXPECT_LT(c.header->chevronAngle(), 90);
        ASSERT_TRUE(waitUntil([&] { return content->maximumHeight() == QWIDGETSIZE_MAX; }));
        EXPECT_GT(content->height(), 0);
        ASSERT_TRUE(waitUntil([&] { return c.header->chevronAngle() == 90; })) << c.header->chevronAngle();

        // After closing, the content may be either hidden or deleted. The guarded pointer lets
        // both count as gone.
        QPointer<QWidget> closing = content;
        QTest::mouseClick(c.header, Qt::LeftButton);
        EXPECT_TRUE(content->isVisible()) << "it shrinks before it goes";
        // Closing needs an animation as well, looked up while the content is still there.
        ASSERT_NE(content->findChild<QVariantAnimation *>(QStringLiteral("disclosure")), nullptr);
        expectTurning(c.header);
        ASSERT_TRUE(waitUntil([&] { return !closing || closing->isHidden(); }));
        ASSERT_TRUE(waitUntil([&] { return c.header->chevronAngle() == 0; })) << c.header->chevronAngle();
    }
    Motion::setEnabled(false);
}

TEST_F(StepRowsTest, ALongCommandLineScrollsSidewaysWithTheMouse)
{
    TranscriptContext context;
    // Twenty flags make the line several times wider than the row of 300 pixels, with a
    // recognisable word at its end.
    const QString line = QStringLiteral("make") + QStringLiteral(" --some-long-flag").repeated(20) + QStringLiteral(" end");
    CommandRow row(command("c1", line).shared<CommandEntry>(), &context);
    row.resize(300, 200);
    row.setExpanded(true);
    row.show();
    // Positions and scroll ranges are read below, so the window has to be exposed and laid out
    // first.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&row));
    auto *box = dynamic_cast<LineBox *>(row.findChild<QScrollArea *>(QStringLiteral("command.line")));
    ASSERT_NE(box, nullptr);
    auto *text = box->widget();
    // A bar of the box's own making, laid over its edge. The scroll area's built-in bar stays
    // hidden but still holds the scroll position, so the two must agree.
    QScrollBar *bar = box->sidewaysBar();
    EXPECT_FALSE(box->horizontalScrollBar()->isVisible()) << "no scroll bar of the box's own";
    EXPECT_FALSE(bar->isVisible()) << "nothing shows while the pointer is elsewhere";

    // The pointer over the box brings the thin bar over its bottom edge.
    QEnterEvent enter(QPointF(10, 5), QPointF(10, 5), box->mapToGlobal(QPointF(10, 5)));
    QApplication::sendEvent(box, &enter);
    ASSERT_TRUE(bar->isVisible());
    EXPECT_EQ(bar->geometry().bottom(), box->viewport()->geometry().bottom()) << "over the box's bottom edge";
    EXPECT_EQ(box->height(), text->height()) << "the box keeps its height";

    // A click on the bar's trailing end scrolls towards the line's end. (Near
    // the end the thumb itself covers that spot, so clicks alone cannot be
    // relied on to get all the way.) At the end, once the range laid out
    // again meanwhile stays where it is, the end of the line is in view.
    const int before = bar->value();
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, QPoint(bar->width() - 3, bar->height() / 2));
    EXPECT_GT(bar->value(), before);
    EXPECT_EQ(box->horizontalScrollBar()->value(), bar->value());
    // Waits for the range to settle: each poll goes to the current end and compares its maximum
    // with that of the poll before. The start value of -1 matches no range, so at least two polls
    // are needed.
    int lastMaximum = -1;
    ASSERT_TRUE(waitUntil([&] {
        bar->setValue(bar->maximum());
        return std::exchange(lastMaximum, bar->maximum()) == bar->maximum();
    }));
    EXPECT_EQ(bar->value(), bar->maximum());
    // The right edge of the text in viewport coordinates: no greater than the viewport's width
    // once scrolled to the end.
    const int end = text->mapTo(box->viewport(), QPoint(text->width(), 0)).x();
    EXPECT_LE(end, box->viewport()->width()) << "the end of the line is in view";

    // Shift with the wheel scrolls sideways, back towards the start.
    const int atEnd = bar->value();
    // One notch of a vertical wheel with Shift held. The box has to turn the vertical movement
    // into a sideways one; a positive delta leads back towards the start.
    QWheelEvent wheel(QPointF(10, 5), box->viewport()->mapToGlobal(QPointF(10, 5)), QPoint(), QPoint(0, 120),
                      Qt::NoButton, Qt::ShiftModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(box->viewport(), &wheel);
    EXPECT_LT(bar->value(), atEnd);

    // Leaving is sent by hand like the entering, as the real pointer does not move in the test.
    QEvent leave(QEvent::Leave);
    QApplication::sendEvent(box, &leave);
    EXPECT_FALSE(bar->isVisible()) << "the bar goes with the pointer";
}

TEST_F(StepRowsTest, ReasoningRowNeverOpensByItself)
{
    TranscriptContext context;
    // Starts as a live entry without text. The row is then taken through new text and the end of
    // the stream, and neither may open it.
    auto entry = std::make_shared<ReasoningEntry>(QStringLiteral("r1"), QString(), true);
    ReasoningRow row(entry, &context);
    EXPECT_EQ(row.label(), QStringLiteral("Thinking…"));
    entry->appendText(u"more");
    EXPECT_FALSE(row.isExpanded());
    entry->setIsStreaming(false);
    EXPECT_EQ(row.label(), QStringLiteral("Thought for a moment"));
    EXPECT_FALSE(row.isExpanded());
}

TEST_F(StepRowsTest, CommandRowMarksStatsAndPanel)
{
    TranscriptContext context;
    // The hunk adds 12 lines and removes 3. The lines starting with +++ and --- name the files and
    // must not be counted, or the result would be 13 and 4.
    const QString diff = QStringLiteral("diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1,3 +1,12 @@\n") +
                         QStringLiteral("+added\n").repeated(12) + QStringLiteral("-gone\n").repeated(3);
    // The three running spellings share the spinner. A stopped command gets a pill with its word,
    // a failed one the failed mark and an open row, and one that ended well no mark at all.
    const struct {
        const char *name;
        QString status;
        std::optional<std::int64_t> exit;
        const char *mark;
        const char *pill;
        bool openWhenBuilt;
    } cases[] = {
        {"running", "running", std::nullopt, "spinner", "", false},
        {"app server running", "inProgress", std::nullopt, "spinner", "", false},
        {"exec running", "in_progress", std::nullopt, "spinner", "", false},
        {"stopped", "stopped", std::nullopt, "pill", "stopped", false},
        {"exit 2", "completed", 2, "failed", "", true},
        {"exit 0", "completed", 0, "", "", false},
    };
    int n = 0;
    for (const auto &c : cases) {
        auto entry = std::make_shared<CommandEntry>(QStringLiteral("m%1").arg(++n), QStringLiteral("make"),
                                                    QStringLiteral("oops\n"), c.status);
        // Set before the row is built, so this checks how the row starts out and not how it
        // follows a change.
        entry->setExitCode(c.exit);
        CommandRow row(entry, &context);
        EXPECT_EQ(row.statusMark().toStdString(), c.mark) << c.name;
        EXPECT_EQ(row.pillText().toStdString(), c.pill) << c.name;
        EXPECT_EQ(row.isExpanded(), c.openWhenBuilt) << c.name;
        if (c.exit == 2) {
            // The tip gives the code itself, and the output of a failed command takes the danger
            // colour unless it is a diff, as checked further down.
            EXPECT_EQ(row.statusToolTip(), QStringLiteral("Exited with code 2"));
            EXPECT_EQ(row.outputRole(), ColorRole::danger);
        }
    }

    // Counts only after the exit.
    auto differ = std::make_shared<CommandEntry>(QStringLiteral("d1"), QStringLiteral("git diff"), diff,
                                                 QStringLiteral("running"));
    CommandRow diffRow(differ, &context);
    EXPECT_TRUE(diffRow.diffStatsText().isEmpty());
    differ->setStatus(QStringLiteral("completed"));
    differ->setExitCode(2);
    // The second count carries a real minus sign, U+2212, not a hyphen.
    EXPECT_EQ(diffRow.diffStatsText(), QStringLiteral("+12  \u22123"));
    diffRow.setExpanded(true);
    EXPECT_TRUE(diffRow.outputIsDiff()) << "a failed command's diff keeps its colours";

    // An empty command.
    CommandRow empty(std::make_shared<CommandEntry>(QStringLiteral("e"), QString(), QString(), QStringLiteral("completed")),
                     &context);
    // With no command to describe, the title falls back to a general one, while the line in the
    // panel keeps its prompt with nothing after it.
    EXPECT_EQ(empty.title(), QStringLiteral("Run command"));
    empty.setExpanded(true);
    EXPECT_EQ(empty.commandLineText(), QStringLiteral("$ "));
    EXPECT_TRUE(empty.shownOutput().isEmpty());

    // The notice and the copy button only when lines are hidden.
    CommandRow few(std::static_pointer_cast<CommandEntry>(command("f", "seq 250", "completed", 0, numbered(250, false))
                                                              .shared<CommandEntry>()),
                   &context);
    few.setExpanded(true);
    EXPECT_TRUE(few.noticeText().isEmpty());
    EXPECT_EQ(few.copyButton(), nullptr);
    CommandRow many(command("g", "seq 300", "completed", 0, numbered(300, false)).shared<CommandEntry>(), &context);
    many.setExpanded(true);
    // 300 lines less the 250 shown leave 50. At exactly 250 nothing is hidden, which the row
    // before this one covers.
    EXPECT_EQ(many.noticeText(), QStringLiteral("Showing the last 250 lines · 50 earlier lines hidden"));
    EXPECT_NE(many.copyButton(), nullptr);
}

// An open row without output shows its command line and nothing under it:
// no divider, no words in place of the output and no empty box, whether the
// command still runs, was stopped or ended. With output, the divider and the
// output show under the command line.
TEST_F(StepRowsTest, AnOpenRowWithoutOutputShowsOnlyItsCommandLine)
{
    TranscriptContext context;
    // The last case is the counterpart: it proves that the divider and the output box do appear
    // when there is output, even while the command runs.
    const struct {
        const char *name;
        QString status;
        std::optional<std::int64_t> exit;
        QString output;
    } cases[] = {
        {"running", QStringLiteral("running"), std::nullopt, QString()},
        {"app server running", QStringLiteral("inProgress"), std::nullopt, QString()},
        {"stopped", QStringLiteral("stopped"), std::nullopt, QString()},
        {"exit 0", QStringLiteral("completed"), 0, QString()},
        {"exit 1", QStringLiteral("failed"), 1, QString()},
        {"running with output", QStringLiteral("running"), std::nullopt, QStringLiteral("watching src\n")},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto entry = std::make_shared<CommandEntry>(QStringLiteral("q%1").arg(++n), QStringLiteral("npm run dev"),
                                                    c.output, c.status);
        entry->setExitCode(c.exit);
        CommandRow row(entry, &context);
        row.resize(600, 300);
        row.show();
        row.setExpanded(true);
        const QWidget *panel = row.findChild<QWidget *>(QStringLiteral("command.panel"));
        ASSERT_NE(panel, nullptr);
        const QWidget *line = panel->findChild<QWidget *>(QStringLiteral("command.line"));
        ASSERT_NE(line, nullptr);
        QList<const QWidget *> shown;
        // Looks at the direct children that would show if the panel did. Any extra one, even an
        // empty box, makes the list differ.
        for (const QWidget *part : panel->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly)) {
            if (part->isVisibleTo(panel))
                shown << part;
        }
        QStringList texts;
        // Searches at every depth, so words placed in a nested widget would be found as well.
        for (const QLabel *label : panel->findChildren<QLabel *>()) {
            if (label->isVisibleTo(panel) && !label->text().isEmpty())
                texts << label->text();
        }
        if (c.output.isEmpty()) {
            EXPECT_EQ(shown, QList<const QWidget *>{line});
            EXPECT_EQ(texts, QStringList{QStringLiteral("$ npm run dev")});
            // Equal heights show that no spacing or margin is left over for the parts that are
            // missing.
            EXPECT_EQ(panel->sizeHint().height(), line->sizeHint().height());
        } else {
            const QWidget *divider = panel->findChild<Divider *>();
            // Compared as a list, so the order among the panel's children counts too: line,
            // divider, output.
            EXPECT_EQ(shown, (QList<const QWidget *>{line, divider, row.outputBox()}));
            EXPECT_EQ(row.shownOutput(), c.output);
        }
    }
}

TEST_F(StepRowsTest, CommandOutputIsSelectableAndCopiesAsPlainText)
{
    TranscriptContext context;
    auto entry = std::make_shared<CommandEntry>(QStringLiteral("sel"), QStringLiteral("printf"),
                                                QStringLiteral("alpha one\nbeta two\ngamma three"),
                                                QStringLiteral("completed"));
    entry->setExitCode(0);
    CommandRow row(entry, &context);
    row.setExpanded(true);
    // As tall as the opened row wants to be, so that the three lines of output lie inside it and
    // can be reached by the mouse.
    row.resize(600, row.sizeHint().height());
    row.show();
    auto *output = row.findChild<ColoredTextLabel *>();
    ASSERT_NE(output, nullptr);
    ASSERT_TRUE(output->isSelectable());
    // The keys sent below go to a focused widget, which needs an active window.
    QApplication::setActiveWindow(&row);

    // A drag from the start of the first line into the second selects across lines.
    const QFontMetrics metrics(output->font());
    // Half a line down is the middle of the first line; one and a half is the middle of the
    // second. Across, the end lies just behind "beta".
    const QPoint start(0, metrics.height() / 2);
    const QPoint end(metrics.horizontalAdvance(QStringLiteral("beta")), metrics.height() + metrics.height() / 2);
    QTest::mousePress(output, Qt::LeftButton, Qt::NoModifier, start);
    // Built by hand so that it carries the left button as held down; without it the move would not
    // count as a drag.
    QMouseEvent move(QEvent::MouseMove, QPointF(end), output->mapToGlobal(QPointF(end)), Qt::NoButton,
                     Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(output, &move);
    QTest::mouseRelease(output, Qt::LeftButton, Qt::NoModifier, end);
    EXPECT_EQ(output->selectedText(), QStringLiteral("alpha one\nbeta"));

    output->setFocus();
    // Emptied first, so that the text found afterwards must come from this key press.
    QGuiApplication::clipboard()->clear();
    QTest::keyClick(output, Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("alpha one\nbeta"));
    EXPECT_FALSE(QGuiApplication::clipboard()->mimeData()->hasHtml());

    // A double click takes the line; output that grows keeps the selection.
    QTest::mouseDClick(output, Qt::LeftButton, Qt::NoModifier, QPoint(2, metrics.height() * 2 + metrics.height() / 2));
    EXPECT_EQ(output->selectedText(), QStringLiteral("gamma three"));
    // New output is added after the selected text, so the selection must be kept when the label
    // takes the longer text.
    entry->setOutput(entry->output() + QStringLiteral("\ndelta four"));
    EXPECT_EQ(output->selectedText(), QStringLiteral("gamma three"));
    QTest::keyClick(output, Qt::Key_A, Qt::ControlModifier);
    EXPECT_EQ(output->selectedText(), entry->output());
}

TEST_F(StepRowsTest, CopyFullOutputReadsTheSpillInsideTheOutputsFolder)
{
    QTemporaryDir outputs;
    // Sends the rows to a folder of the test's own. The setting is static and is cleared with
    // nullopt at the end.
    CommandRow::setOutputsFolderForTesting(outputs.path());
    const QString spill = outputs.filePath(QStringLiteral("c1.log"));
    QFile file(spill);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("the whole\noutput\n");
    // Closed before the row reads it, so that the text has left the buffer and is on disk.
    file.close();
    // The text in memory differs from the file, so the clipboard tells which of the two was
    // copied.
    auto entry = std::make_shared<CommandEntry>(QStringLiteral("c1"), QStringLiteral("make"), QStringLiteral("tail"),
                                                QStringLiteral("completed"));
    entry->setSpilledOutputPath(spill);
    TranscriptContext context;
    CommandRow row(entry, &context);
    row.copyFullOutput();
    EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("the whole\noutput\n"));
    EXPECT_FALSE(row.fullOutputGone());
    CommandRow::setOutputsFolderForTesting(std::nullopt);
}

// An output long enough to go to disk keeps only its tail in memory: the
// hidden lines are counted over the whole output, the one "Copy full output"
// copies.
TEST_F(StepRowsTest, TheHiddenLineCountOfASpilledOutputCountsTheWholeOutput)
{
    // The last piece is empty because each line ends with a feed, and it counts as a piece in the
    // notice.
    QString whole;
    for (int i = 1; i <= 69'752; ++i)
        whole += QStringLiteral("line %1\n").arg(i);
    // Makes sure that the text is past the limit; below it nothing would go to disk and the test
    // would prove nothing.
    ASSERT_GT(OutputSpill::utf8Length(whole), OutputSpill::thresholdBytes);
    auto entry = std::make_shared<CommandEntry>(QStringLiteral("big"), QStringLiteral("seq 69752"), whole,
                                                QStringLiteral("completed"));
    entry->setExitCode(0);
    const QUuid sessionID = QUuid::createUuid();
    // The writing is done elsewhere. Waiting for it to go idle is followed by waiting for the
    // entry itself to report the spill, as its text is replaced only then.
    OutputSpill::spillIfNeeded(entry.get(), sessionID);
    OutputSpill::waitUntilIdle();
    ASSERT_TRUE(test::waitUntil([&] { return entry->isSpilled(); }));
    ASSERT_LT(entry->output().size(), whole.size());

    TranscriptContext context;
    CommandRow row(entry, &context);
    row.setExpanded(true);
    // The whole output ends with a line feed: 69,753 pieces, 250 shown.
    const QString copied = entry->fullOutput(OutputSpill::outputsDir());
    ASSERT_EQ(copied, whole);
    const qsizetype pieces = copied.count(u'\n') + 1;
    // With 69,753 pieces in all, 69,503 are hidden. Counting over the tail held in memory would
    // give a smaller number.
    EXPECT_EQ(row.noticeText(),
              QStringLiteral("Showing the last 250 lines \u00B7 %1 earlier lines hidden").arg(pieces - 250));

    // Removes the file this test wrote to the real outputs folder and waits until that is done.
    OutputSpill::deleteOutputs(sessionID);
    OutputSpill::waitUntilIdle();
}

// The tail kept in memory is not the whole output: once the log is gone the
// row says so and copies nothing, whether it learns it at the click or
// when its panel opens.
TEST_F(StepRowsTest, ASpilledOutputWhoseLogIsGoneIsNeverCopiedAsTheFullOutput)
{
    QTemporaryDir outputs;
    CommandRow::setOutputsFolderForTesting(outputs.path());
    // More than 250 lines, so the panel hides some and has a copy button whose text and state can
    // be checked.
    const QString tail = numbered(300, false);
    // The row can find out in two ways. With the panel open it learns at the click that copies;
    // otherwise it looks when the panel opens. An empty log counts as gone, since it cannot be the
    // whole output.
    const struct {
        const char *name;
        bool openFirst; // the panel is open when the log goes
        bool empty;     // an empty log instead of none
    } cases[] = {
        {"removed while the panel is open", true, false},
        {"removed before the panel opens", false, false},
        {"emptied", false, true},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString id = QStringLiteral("s%1").arg(++n);
        const QString log = outputs.filePath(id + QStringLiteral(".log"));
        QFile file(log);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("all of it\n");
        file.close();
        auto entry = std::make_shared<CommandEntry>(id, QStringLiteral("make"), tail, QStringLiteral("completed"));
        entry->setExitCode(0);
        entry->setSpilledOutputPath(log);
        entry->setSpilledBytes(300'000);
        TranscriptContext context;
        CommandRow row(entry, &context);
        if (c.openFirst) {
            row.setExpanded(true);
            ASSERT_NE(row.copyButton(), nullptr);
            EXPECT_EQ(row.copyButton()->text(), QStringLiteral("Copy full output"));
            EXPECT_TRUE(row.copyButton()->isEnabled());
        }
        // Opening again with truncation leaves a log of zero bytes at the same path; the other
        // cases remove it.
        if (c.empty)
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        else
            ASSERT_TRUE(QFile::remove(log));
        file.close();
        // A known text on the clipboard, so that an unwanted copy of the tail would show.
        QApplication::clipboard()->setText(QStringLiteral("before"));
        if (c.openFirst)
            row.copyFullOutput();
        else
            row.setExpanded(true);
        EXPECT_TRUE(row.fullOutputGone());
        ASSERT_NE(row.copyButton(), nullptr);
        EXPECT_EQ(row.copyButton()->text(), QStringLiteral("Full output no longer available"));
        EXPECT_FALSE(row.copyButton()->isEnabled());
        // Called directly and not through the disabled button: the method itself has to refuse.
        row.copyFullOutput();
        EXPECT_EQ(QApplication::clipboard()->text(), QStringLiteral("before")) << "the tail is not the whole output";
    }

    // Output that never went to disk is whole in memory.
    auto whole = std::make_shared<CommandEntry>(QStringLiteral("w"), QStringLiteral("make"), tail,
                                                QStringLiteral("completed"));
    TranscriptContext context;
    CommandRow row(whole, &context);
    row.setExpanded(true);
    EXPECT_FALSE(row.fullOutputGone());
    row.copyFullOutput();
    EXPECT_EQ(QApplication::clipboard()->text(), tail);
    CommandRow::setOutputsFolderForTesting(std::nullopt);
}

TEST_F(StepRowsTest, OpenOutputFollowsStreamedOutputUnlessScrolledUp)
{
    TranscriptContext context;
    auto entry = std::make_shared<CommandEntry>(QStringLiteral("c1"), QStringLiteral("make"), QString(),
                                                QStringLiteral("running"));
    CommandRow row(entry, &context);
    row.resize(600, 400);
    row.show();
    row.setExpanded(true);
    // Added in pieces while the panel is open, so the box has to follow along with each one and
    // not just start at the end.
    for (int i = 1; i <= 80; ++i)
        entry->appendOutput(QStringLiteral("line %1\n").arg(i));
    QScrollBar *bar = row.outputBox()->verticalScrollBar();
    // Without a range to scroll, being at the end and being at the start would look the same.
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum()) << "the newest line is in view";
    EXPECT_LE(row.outputBox()->height(), CommandRow::outputMaxHeight);

    // Moves the bar away from its end, as a user would by scrolling up; the following line must
    // not pull it back.
    bar->setValue(0);
    entry->appendOutput(u"line 81\n");
    EXPECT_EQ(bar->value(), 0) << "scrolled up by the user, it stays";
}

TEST_F(StepRowsTest, FileChangeRowHeaderMarksAndDiff)
{
    // One file takes the singular; zero takes the plural like three.
    const struct {
        int paths;
        const char *header;
    } headers[] = {{1, "Edited 1 file"}, {0, "Edited 0 files"}, {3, "Edited 3 files"}};
    for (const auto &h : headers)
        EXPECT_EQ(FileChangeRow::headerText(h.paths).toStdString(), h.header);

    // Adding and deleting have marks of their own; update and rename share the plain circle.
    const struct {
        const char *kind;
        const char *symbol;
        ColorRole role;
    } marks[] = {{"add", "plus.circle.fill", ColorRole::success},
                 {"delete", "minus.circle.fill", ColorRole::danger},
                 {"update", "circle.fill", ColorRole::accent},
                 {"rename", "circle.fill", ColorRole::accent}};
    for (const auto &m : marks) {
        const auto [symbol, role] = FileChangeRow::mark(QString::fromLatin1(m.kind));
        EXPECT_EQ(symbol.toStdString(), m.symbol) << m.kind;
        EXPECT_EQ(role, m.role) << m.kind;
    }

    // No diff and an empty diff are treated alike: there is nothing to view, so the button is
    // hidden.
    FileChangeRow none(fileChange("f0", 1).shared<FileChangeEntry>());
    EXPECT_TRUE(none.diffStatsText().isEmpty());
    EXPECT_TRUE(none.viewDiffButton()->isHidden());
    FileChangeRow empty(fileChange("f1", 1, QString()).shared<FileChangeEntry>());
    EXPECT_TRUE(empty.viewDiffButton()->isHidden());

    // Five lines added and two removed; the two lines that name the files are left out of the
    // count.
    const QString diff = QStringLiteral("--- a/x\n+++ b/x\n@@ -1,2 +1,5 @@\n+a\n+b\n+c\n+d\n+e\n-f\n-g\n");
    FileChangeRow withDiff(fileChange("f2", 2, diff).shared<FileChangeEntry>());
    withDiff.show();
    EXPECT_EQ(withDiff.diffStatsText(), QStringLiteral("+5  \u22122"));
    EXPECT_FALSE(withDiff.viewDiffButton()->isHidden());
    QTest::mouseClick(withDiff.viewDiffButton(), Qt::LeftButton);
    // Called after the click to get hold of the sheet, whose text has to be the diff unchanged.
    auto *sheet = qobject_cast<DiffTextSheet *>(withDiff.showDiff());
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(sheet->container()->title(), QStringLiteral("Changes"));
    EXPECT_EQ(sheet->container()->body(), DiffContainer::Body::diff);
    EXPECT_EQ(sheet->container()->diffView()->toPlainText(), diff);
    // Closes the sheet again, so it does not stay open over the rest of the test.
    sheet->accept();

    // A long path loses its middle.
    auto longPath = std::make_shared<FileChangeEntry>(
        QStringLiteral("f3"),
        QList<FileChange>{{QStringLiteral("src/very/long/path/that/goes/on/and/on/and/on/to/the/file.ts"),
                           QStringLiteral("add")}},
        std::nullopt);
    FileChangeRow elided(longPath);
    elided.resize(220, 60);
    elided.show();
    // The path is shortened to the width it gets from the layout, so the layout has to run before
    // the label is read.
    QCoreApplication::processEvents();
    ASSERT_EQ(elided.pathLabels().size(), 1);
    const QString shown = elided.pathLabels().first()->text();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("src/"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("file.ts"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
}

TEST_F(StepRowsTest, NoteAndErrorRows)
{
    NoteRow noteRow(std::make_shared<NoteEntry>(QStringLiteral("Retrying."), QStringLiteral("arrow.clockwise")));
    EXPECT_EQ(noteRow.text(), QStringLiteral("Retrying."));
    EXPECT_EQ(noteRow.symbol(), QStringLiteral("arrow.clockwise"));

    // Has both a line break and a long run of words, so that it wraps at 300 pixels, and the
    // copied text must still be the original.
    const QString message = QStringLiteral("first line\nsecond line ") + QStringLiteral("word ").repeated(80);
    // Hosted after a text field, which takes the window's first focus.
    QWidget host;
    auto *layout = new QVBoxLayout(&host);
    layout->addWidget(new QLineEdit(&host));
    auto *errorRow = new ErrorRow(std::make_shared<ErrorEntry>(QStringLiteral("e1"), message), &host);
    ErrorRow &error = *errorRow;
    layout->addWidget(errorRow);
    host.resize(300, 600);
    host.show();
    QCoreApplication::processEvents();
    EXPECT_GT(error.height(), 60) << "a long error wraps";
    // The bar at the side has to run along the full height of a wrapped message.
    EXPECT_EQ(error.barRect().height(), error.height());
    EXPECT_FALSE(error.copyShown());
    // The copy button appears with the pointer and is clicked only after that.
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(&error, &enter);
    EXPECT_TRUE(error.copyShown());
    QTest::mouseClick(error.copyButton(), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text(), message);

    ErrorRow empty(std::make_shared<ErrorEntry>(QStringLiteral("e2"), QString()));
    empty.show();
    // An error without text still takes up room, so its row does not vanish from the transcript.
    EXPECT_GT(empty.sizeHint().height(), 0);
    EXPECT_TRUE(empty.message().isEmpty());
}

// The error's message keeps 2 points between its lines, more than the same
// text set solid, and the copy button is drawn in the faintest text colour,
// in either scheme.
TEST_F(StepRowsTest, TheErrorMessageIsSpacedAndItsCopyButtonFaint)
{
    const QString message = QStringLiteral("one\ntwo\nthree");
    ErrorRow row(std::make_shared<ErrorEntry>(QStringLiteral("e1"), message));
    row.resize(500, 200);
    row.show();
    QCoreApplication::processEvents();
    // The measure to compare with: the same text in the same font, with no margin and no extra
    // spacing. Three lines with 2 points each make the view 6 taller, with a tolerance of 1 for
    // rounding.
    QTextDocument solid;
    solid.setDocumentMargin(0);
    solid.setDefaultFont(Fonts::style(TextStyle::caption));
    solid.setPlainText(message);
    const int width = row.messageView()->width();
    EXPECT_NEAR(row.messageView()->heightForWidth(width), solid.size().height() + 3 * 2, 1);
    EXPECT_EQ(row.message(), message);

    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        // Holds for the rest of the loop body, as both pictures have to be drawn in this scheme.
        ScopedScheme drawnIn(scheme);
        // Size and pixel ratio are the same as for the expected symbol, so the two pictures can be
        // compared pixel by pixel.
        const QImage copy = row.copyButton()->icon().pixmap(QSize(10, 10), 1.0).toImage();
        EXPECT_TRUE(copy ==
                    Symbols::pixmap(QStringLiteral("square.on.square"), 10, ColorRole::textTertiary, 1.0).toImage())
            << "the copy symbol is not drawn in the tertiary text colour";
    }
}

TEST_F(StepRowsTest, TheReasoningRowsChevronIsSecondaryAndItsTextSpaced)
{
    TranscriptContext context;
    // Built before the scheme is changed, like the other rows here, so they have to take up new
    // colours while they exist.
    TaskCard card({command("c1", "ls"), command("c2", "pwd")}, QStringLiteral("steps-c1"), &context);
    CommandRow commandRow(command("c3", "make").shared<CommandEntry>(), &context);
    const QString text = QStringLiteral("one\ntwo\nthree");
    ReasoningRow reasoningRow(std::make_shared<ReasoningEntry>(QStringLiteral("r1"), text, false), &context);
    SubagentCard agent(makeSubagentEntry(subagentWithSteps()), &context);
    reasoningRow.resize(500, 200);
    reasoningRow.show();
    reasoningRow.setExpanded(true);
    QCoreApplication::processEvents();
    QWidget *view = reasoningRow.textView();
    ASSERT_TRUE(view->isVisible());
    EXPECT_EQ(reasoningRow.text(), text);
    // Measured as for the error message: three lines of the caption font plus 2 points for each.
    QTextDocument solid;
    solid.setDocumentMargin(0);
    solid.setDefaultFont(Fonts::style(TextStyle::caption));
    solid.setPlainText(text);
    EXPECT_NEAR(view->heightForWidth(view->width()), solid.size().height() + 3 * 2, 1);

    // Each header's chevron colour and, where its row sets them, how far
    // apart its items are, its label's font and colour and its chevron's size.
    struct Look {
        int spacing;
        QFont font;
        ColorRole text;
        int chevronSize;
    };
    // Where no look is given, the case checks just the chevron's colour.
    const struct {
        const char *name;
        QWidget *header;
        ColorRole chevron;
        std::optional<Look> look;
    } cases[] = {
        {"task card", card.header(), ColorRole::textTertiary,
         Look{6, Fonts::style(TextStyle::caption, QFont::Medium), ColorRole::textTertiary, 9}},
        {"command row", commandRow.findChild<DisclosureHeader *>(), ColorRole::textTertiary,
         Look{7, Fonts::system(12, QFont::Medium), ColorRole::textSecondary, 8}},
        {"reasoning row", reasoningRow.findChild<DisclosureHeader *>(), ColorRole::textSecondary, std::nullopt},
        {"subagent card's steps", agent.stepsHeader(), ColorRole::textSecondary, std::nullopt},
    };
    // Colours are compared as text with their alpha part, so a mismatch is readable and a
    // difference in opacity is noticed.
    const auto hex = [](const QColor &c) { return c.name(QColor::HexArgb).toStdString(); };
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        ScopedScheme drawnIn(scheme);
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        for (const auto &c : cases) {
            SCOPED_TRACE(c.name);
            ASSERT_NE(c.header, nullptr);
            auto *chevron = c.header->findChild<SymbolIcon *>(QStringLiteral("disclosure.chevron"));
            ASSERT_NE(chevron, nullptr);
            EXPECT_EQ(hex(chevron->color()), hex(Theme::color(c.chevron)));
            if (!c.look)
                continue;
            EXPECT_EQ(c.header->layout()->spacing(), c.look->spacing) << "apart";
            auto *label = c.header->findChild<QLabel *>(QStringLiteral("disclosure.text"));
            ASSERT_NE(label, nullptr);
            EXPECT_EQ(label->font(), c.look->font);
            EXPECT_EQ(hex(label->palette().color(QPalette::WindowText)), hex(Theme::color(c.look->text)))
                << "the label";
            EXPECT_EQ(chevron->height(), c.look->chevronSize) << "the chevron's size";
        }
        // If the two roles looked the same in a scheme, the colour checks above could not tell
        // them apart.
        EXPECT_NE(Theme::color(ColorRole::textSecondary), Theme::color(ColorRole::textTertiary));
        EXPECT_EQ(hex(view->palette().color(QPalette::Text)), hex(Theme::color(ColorRole::textTertiary)))
            << "the text";
    }
}

TEST(ApprovalDetail, ShowsHiddenCharactersAsMarks)
{
    // The character would turn round the direction in which the rest is drawn, so the text on
    // screen would differ from the command that runs. It is replaced by its code in brackets.
    EXPECT_EQ(ApprovalRow::visibleDetail(QStringLiteral("rm -rf safe\u202Eexe.txt")),
              QStringLiteral("rm -rf safe⟨U+202E⟩exe.txt"));
    EXPECT_EQ(ApprovalRow::visibleDetail(QStringLiteral("echo ok\rrm -rf /")), QStringLiteral("echo ok⟨CR⟩rm -rf /"));
    // Characters without a width are marked as well, but tabs and line feeds are ordinary parts of
    // a command and stay.
    EXPECT_EQ(ApprovalRow::visibleDetail(QStringLiteral("a\u200Bb\u2066c\tline\nnext")),
              QStringLiteral("a⟨U+200B⟩b⟨U+2066⟩c\tline\nnext"));
}

namespace {

// A stored approval that is still pending, for session->restore(). The title is the same for any
// kind, so tests tell entries apart by id, kind and detail.
EntrySnapshot storedApproval(const QString &id, const QString &kind, const QString &detail,
                             std::optional<QString> reason)
{
    EntrySnapshot e;
    e.kind = QStringLiteral("approval");
    e.id = id;
    e.approvalKind = kind;
    e.title = QStringLiteral("Run command");
    e.detail = detail;
    e.reason = std::move(reason);
    e.resolution = QStringLiteral("pending");
    return e;
}

} // namespace

TEST_F(StepRowsTest, ApprovalRowAnswersOnceAndShowsTheAnswer)
{
    TranscriptContext context;
    context.session = session.get();
    // Puts the session into a turn, in which the requests below are made and answered;
    // session->stop() ends it further down.
    ChatSessionTurnProbe::beginTurn(*session);
    const struct {
        int button;
        const char *badge;
        const char *symbol;
    } cases[] = {{0, "Approved", "checkmark"}, {1, "Always allowed", "checkmark.seal"}, {2, "Denied", "xmark"}};
    int n = 0;
    for (const auto &c : cases) {
        const QString id = QStringLiteral("ap%1").arg(++n);
        // Goes in as an event, so that the session creates the entry itself and later accepts the
        // answer for it. It becomes the last entry, which is where the test picks it up.
        ChatSessionTurnProbe::apply(*session, CodexEvent::approvalRequest(ApprovalRequest{
                                                  id, ApprovalRequest::Kind::command, QStringLiteral("Run command"),
                                                  QStringLiteral("make deploy"), std::nullopt}));
        auto entry = session->entries().last().shared<ApprovalEntry>();
        ASSERT_NE(entry, nullptr);
        ApprovalRow row(entry, &context);
        row.show();
        EXPECT_EQ(row.badgeText(), QStringLiteral("Needs approval"));
        // A copy of the list, kept because the row returns no buttons once it is answered.
        const QList<QPushButton *> buttons = row.buttons();
        ASSERT_EQ(buttons.size(), 3);
        EXPECT_EQ(buttons[0]->accessibleName(), QStringLiteral("Approve"));
        EXPECT_EQ(buttons[2]->accessibleName(), QStringLiteral("Deny"));
        // The second click plays a double click. It uses the same pointer, so a row must not
        // delete its buttons while the first click is being handled, and the answer must not
        // change.
        QTest::mouseClick(buttons[c.button], Qt::LeftButton);
        QTest::mouseClick(buttons[c.button], Qt::LeftButton);
        EXPECT_TRUE(row.buttons().isEmpty()) << c.badge;
        EXPECT_EQ(row.badgeText().toStdString(), c.badge);
        EXPECT_EQ(row.badgeSymbol().toStdString(), c.symbol);
        EXPECT_TRUE(row.reasonText().isEmpty());
    }

    // A request the session does not hold takes no answer: the row still asks.
    ApprovalRow stray(std::make_shared<ApprovalEntry>(ApprovalRequest{QStringLiteral("elsewhere"),
                                                                      ApprovalRequest::Kind::command,
                                                                      QStringLiteral("Run command"),
                                                                      QStringLiteral("make"), std::nullopt}),
                      &context);
    stray.show();
    ASSERT_EQ(stray.buttons().size(), 3);
    QTest::mouseClick(stray.buttons()[0], Qt::LeftButton);
    EXPECT_EQ(stray.buttons().size(), 3);
    EXPECT_EQ(stray.badgeText(), QStringLiteral("Needs approval"));

    // One the turn left unanswered reads as denied once the turn is over.
    ChatSessionTurnProbe::apply(*session, CodexEvent::approvalRequest(ApprovalRequest{
                                              QStringLiteral("left"), ApprovalRequest::Kind::command,
                                              QStringLiteral("Run command"), QStringLiteral("make"), std::nullopt}));
    // Built while the turn still runs and never clicked: the change to denied has to reach a row
    // that is already showing.
    ApprovalRow left(session->entries().last().shared<ApprovalEntry>(), &context);
    left.show();
    ASSERT_EQ(left.buttons().size(), 3);
    session->stop();
    EXPECT_TRUE(left.buttons().isEmpty());
    EXPECT_EQ(left.badgeText(), QStringLiteral("Denied"));
}

TEST_F(StepRowsTest, ApproveIsFilledInSuccessAndDenyIsBorderedInDanger)
{
    TranscriptContext context;
    context.session = session.get();
    // The request goes through the session as before, so that the row is live and shows its three
    // buttons.
    ChatSessionTurnProbe::beginTurn(*session);
    ChatSessionTurnProbe::apply(*session, CodexEvent::approvalRequest(ApprovalRequest{
                                              QStringLiteral("look"), ApprovalRequest::Kind::command,
                                              QStringLiteral("Run command"), QStringLiteral("make"), std::nullopt}));
    ApprovalRow row(session->entries().last().shared<ApprovalEntry>(), &context);
    row.show();
    const QList<QPushButton *> buttons = row.buttons();
    ASSERT_EQ(buttons.size(), 3);
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        SCOPED_TRACE(scheme == ColorScheme::dark ? "dark" : "light");
        const ScopedScheme drawn(scheme);
        // Drawn anew in each scheme from the same buttons, so they cannot keep colours from when
        // they were built.
        const QImage approve = buttons[0]->grab().toImage();
        const QImage always = buttons[1]->grab().toImage();
        const QImage deny = buttons[2]->grab().toImage();
        // A flat fill: the success colour itself fills the middle of the
        // button beside its label, with no gradient.
        EXPECT_EQ(approve.pixelColor(approve.width() - 6, approve.height() / 2).rgb(), Brand::success().rgb());
        // The border and label of Deny hold the danger colour and none of the success colour, and
        // the middle button holds neither, so the three cannot be mixed up.
        EXPECT_TRUE(holdsColour(deny, Brand::danger()));
        EXPECT_FALSE(holdsColour(deny, Brand::success()));
        EXPECT_FALSE(holdsColour(always, Brand::danger()));
        EXPECT_FALSE(holdsColour(always, Brand::success()));
        EXPECT_EQ(buttons[0]->height(), buttons[2]->height());
    }
}

TEST_F(StepRowsTest, ATextBoxIsAsTallAsItsTextAndShowsNoScrollBarAtRest)
{
    // The approval card's command box and a failed command's output box: as
    // tall as their text, wide or not; a text wider than the box gets a thin
    // bar over the box's edge only while the pointer is over it.
    TranscriptContext context;
    context.session = session.get();
    struct Case {
        const char *name;
        QString text;
        bool wide;
    };
    // Rows are 500 pixels wide: the short text fits, and 300 letters without a break do not.
    const QList<Case> cases = {
        {"fits", QStringLiteral("npm test"), false},
        {"wider", QStringLiteral("echo ") + QString(300, u'x'), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Adds an entry with its own id for each case; it becomes the last one, which the row is
        // built from.
        session->restore(storedApproval(QStringLiteral("a-") + c.name, QStringLiteral("command"), c.text, std::nullopt));
        ApprovalRow approval(session->entries().last().shared<ApprovalEntry>(), &context);
        auto failed = std::make_shared<CommandEntry>(QStringLiteral("c1"), QStringLiteral("make"), c.text,
                                                     QStringLiteral("failed"));
        // A failed command is used because its output box is to follow the same rule as the
        // approval's box.
        failed->setExitCode(2);
        CommandRow command(failed, &context);
        command.setExpanded(true);
        for (QWidget *row : {static_cast<QWidget *>(&approval), static_cast<QWidget *>(&command)}) {
            row->resize(500, 400);
            row->show();
            QCoreApplication::processEvents();
        }
        // Two boxes from different rows, checked by the same steps since both have to be a
        // LineBox.
        for (QScrollArea *area : {approval.detailBox(), command.outputBox()}) {
            auto *box = dynamic_cast<LineBox *>(area);
            ASSERT_NE(box, nullptr);
            EXPECT_EQ(box->height(), box->widget()->height());
            EXPECT_FALSE(box->horizontalScrollBar()->isVisible());
            EXPECT_FALSE(box->sidewaysBar()->isVisible());
            QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), box->mapToGlobal(QPointF(5, 5)));
            QApplication::sendEvent(box, &enter);
            // Hovering brings the bar only when there is something to scroll to.
            EXPECT_EQ(box->sidewaysBar()->isVisible(), c.wide);
            EXPECT_EQ(box->height(), box->widget()->height()) << "the bar takes no room";
            QEvent leave(QEvent::Leave);
            // Sent so that the box is at rest again before the next one is checked.
            QApplication::sendEvent(box, &leave);
        }
    }
}

TEST_F(StepRowsTest, ApprovalDetailBoxAndReason)
{
    TranscriptContext context;
    context.session = session.get();
    session->restore(storedApproval(QStringLiteral("p1"), QStringLiteral("permission"), QStringLiteral("Needs network"),
                                    QStringLiteral("Needs network")));
    ApprovalRow permission(session->entries().last().shared<ApprovalEntry>(), &context);
    // Detail and reason hold the same text on purpose: neither is dropped as a repeat of the
    // other.
    EXPECT_EQ(permission.detailText(), QStringLiteral("Needs network"));
    EXPECT_EQ(permission.reasonText(), QStringLiteral("Needs network"));

    // An empty detail builds no box, and an empty reason counts as none, just like a missing one.
    session->restore(storedApproval(QStringLiteral("p2"), QStringLiteral("command"), QString(), QString()));
    ApprovalRow bare(session->entries().last().shared<ApprovalEntry>(), &context);
    EXPECT_EQ(bare.detailBox(), nullptr);
    EXPECT_TRUE(bare.reasonText().isEmpty());

    // Thirty lines are more than the greatest height of the box allows.
    QStringList lines;
    for (int i = 1; i <= 30; ++i)
        lines << QStringLiteral("src/file%1.ts").arg(i);
    session->restore(storedApproval(QStringLiteral("p3"), QStringLiteral("fileChange"), lines.join(u'\n'), std::nullopt));
    ApprovalRow tall(session->entries().last().shared<ApprovalEntry>(), &context);
    tall.resize(500, 400);
    tall.show();
    ASSERT_NE(tall.detailBox(), nullptr);
    EXPECT_LE(tall.detailBox()->height(), ApprovalRow::detailMaxHeight);
    QScrollBar *bar = tall.detailBox()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0) << "the whole list can be scrolled to";
    bar->setValue(bar->maximum());
    // The text comes from the whole list and not from the part in view, so its last line is there
    // as well.
    EXPECT_TRUE(tall.detailText().endsWith(QStringLiteral("src/file30.ts")));
}
