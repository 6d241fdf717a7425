/*
 * Drives a conversation column over a real session and checks what the user would meet: which rows
 * are built, where the scroll bar stands, what the indicator says and where links lead. A test
 * usually fills the session, calls show(), changes an entry, the session or the bar, and calls
 * settle() before it looks, since relayouts are queued. Indicator checks often skip settle()
 * because they expect the change at once. Tests of the pin interval hand the fixture's manual
 * clock to show() and advance it themselves, while work spread over event-loop turns is awaited
 * with waitUntil. Entries stay shared with the test, so changing one after show() is how streaming
 * is played.
 */
#include "ConversationFixture.h"
#include "support/Wait.h"

#include "views/components/CodeBlock.h"
#include "views/components/ExternalLinks.h"
#include "views/components/ProseView.h"
#include "views/components/UnifiedTextSelection.h"
#include "views/transcript/AssistantView.h"
#include "views/transcript/SourceReferenceSheet.h"
#include "views/transcript/ApprovalRow.h"
#include "views/transcript/CommandRow.h"
#include "views/transcript/DisclosureHeader.h"
#include "state/ChatSessionTurnProbe.h"
#include "views/transcript/ThinkingIndicator.h"
#include "views/transcript/TurnView.h"

#include <QDir>
#include <QFile>
#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QPointer>
#include <QLabel>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QVariantAnimation>

#include <cmath>

using namespace quelvar;
using namespace quelvar::test;

namespace {

// Clicks the middle of the first character of the link to `href` in `view`.
void clickLink(ProseView *view, const QString &href)
{
    view->positionAt({0, 0}); // lays the text out at the view's width
    QTextDocument *document = view->document();
    for (QTextBlock block = document->begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            // The comparison is with the link as written in the Markdown, so callers pass
            // src/a.ts#L12-L20 and not a resolved file URL.
            if (it.fragment().charFormat().anchorHref() != href)
                continue;
            // A fragment's position counts from the start of the document, while the layout wants
            // an offset within the block, hence the subtraction. In the reply "The cause is in the
            // view; …" the link starts at 16 and its block at 0, so the line is looked up for
            // offset 16.
            const QTextLine line = block.layout()->lineForTextPosition(it.fragment().position() - block.position());
            const QPointF origin = document->documentLayout()->blockBoundingRect(block).topLeft();
            // cursorToX gives the left edge of the link's first character. Two pixels further
            // right the point lies inside that character and not on the border with the text
            // before it; vertically it is the middle of the line.
            const QPoint at(int(origin.x() + line.cursorToX(it.fragment().position() - block.position())) + 2,
                            int(origin.y() + line.y() + line.height() / 2));
            // The point is computed in the document's coordinates but used in the view's, so this
            // checks that the two agree before the click. A failed ASSERT leaves only this helper:
            // the calling test goes on.
            ASSERT_EQ(view->linkAt(at), href);
            QTest::mouseClick(view, Qt::LeftButton, {}, at);
            return;
        }
    }
    // Reached only when no fragment carried the link, because a match returns right after its
    // click.
    ADD_FAILURE() << "no link to " << href.toStdString();
}

// Collects the labels that show whenever the root itself shows. isVisibleTo leaves out labels
// hidden inside the root, but does not depend on whether the root's own window is visible.
QStringList labelTexts(const QWidget *root)
{
    QStringList texts;
    for (const QLabel *label : root->findChildren<QLabel *>())
        if (label->isVisibleTo(root))
            texts << label->text();
    return texts;
}

} // namespace

// Adds the one file on disk that the link tests need. It lies in the fixture's scratch folder,
// which is also the session's repository path, so relative links in replies can resolve to it.
class ConversationViewTest : public ConversationFixture {
protected:
    // src/a.ts in the session's working folder.
    bool makeSourceFile()
    {
        // The result is not looked at here: if the folder could not be made, opening the file
        // below fails and the caller's ASSERT_TRUE reports it.
        QDir(folder.path()).mkpath(QStringLiteral("src"));
        QFile file(folder.filePath(QStringLiteral("src/a.ts")));
        return file.open(QIODevice::WriteOnly) && file.write("x\n") == 2;
    }
};

// An empty session has a placeholder and nothing else; the first entry swaps it for a row and, as
// the session is running, the indicator.
TEST_F(ConversationViewTest, EmptySessionShowsOnlyThePlaceholder)
{
    // Running from the start, so that the missing indicator below is due to the placeholder and
    // not to an idle session.
    session->setStatus(SessionStatus::running);
    ConversationView &column = show();
    ASSERT_NE(column.placeholder(), nullptr);
    EXPECT_TRUE(labelTexts(column.placeholder()).contains(QStringLiteral("Work in demo")));
    EXPECT_TRUE(labelTexts(column.placeholder()).contains(ConversationView::placeholderDetail));
    EXPECT_EQ(column.indicator(), nullptr) << "no indicator beside the placeholder";
    EXPECT_TRUE(column.builtRows().isEmpty());

    session->appendEntry(std::make_shared<UserEntry>(QStringLiteral("hello")));
    settle();
    EXPECT_EQ(column.placeholder(), nullptr);
    // A prompt without a reply already makes a row: rows stand for turns, and a user entry opens
    // one.
    EXPECT_EQ(column.builtRows().size(), 1);
    ASSERT_NE(column.indicator(), nullptr);
    EXPECT_EQ(column.indicator()->label(), QStringLiteral("Thinking…"));
}

// The placeholder's title shows the repository's whole name, wrapped onto
// as many lines as the column's width needs, never clipped to the first.
TEST_F(ConversationViewTest, ThePlaceholderTitleShowsTheWholeRepositoryName)
{
    struct Row {
        const char *name;
        int width; // of the column
    };
    // The same long name is tried in a wide and a narrow column, so the title has to fit its
    // height to the width it gets and cannot rely on one fixed number of lines.
    const Row rows[] = {{"My Project's x", 900},
                        {"alpha beta gamma delta epsilon", 600},
                        {"alpha beta gamma delta epsilon", 260},
                        {"demo", 900}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Repository repo = session->repo();
        repo.name = QString::fromUtf8(row.name);
        // The column points to the session, so it has to go before the session is replaced. The
        // fixture's destructor keeps the same order: column, shutdown, session.
        view.reset();
        session->shutdown();
        session = std::make_unique<ChatSession>(repo, QStringLiteral("vendor/model-1"), SandboxMode::workspaceWrite,
                                                WireAPI::providerDefault, ApprovalPolicy::onRequest,
                                                EngineKind::exec, std::nullopt);
        ConversationView &column = show({row.width, 600});
        ASSERT_NE(column.placeholder(), nullptr);
        QLabel *title = nullptr;
        for (QLabel *label : column.placeholder()->findChildren<QLabel *>()) {
            // The whole text has to match, so a name shortened with an ellipsis or split over
            // several labels leaves the title null and fails the next check.
            if (label->text() == QStringLiteral("Work in ") + repo.name)
                title = label;
        }
        ASSERT_NE(title, nullptr) << "no title naming the whole repository";
        EXPECT_LE(title->width(), column.placeholder()->width());
        // heightForWidth tells how tall the wrapped text is at the width the label was given. A
        // smaller height would mean that the last lines are cut off.
        EXPECT_GE(title->height(), title->heightForWidth(title->width()))
            << "the title is " << title->width() << " wide and " << title->height()
            << " high; its text needs " << title->heightForWidth(title->width());
        // Without a least width the height check could pass for a title squeezed into a sliver
        // with its words broken. The width of one word serves as that floor in each case.
        EXPECT_GE(title->width(), title->fontMetrics().horizontalAdvance(QStringLiteral("epsilon")));
    }
}

// Covers both ways of building: up to 250 turns the column ends up with a row for each, a few at
// first and the rest later; from the 251st on it keeps only those near the viewport.
TEST_F(ConversationViewTest, BuildsEveryRowUpTo250TurnsAndOnlyNearTheViewportAbove)
{
    session->setEntries(turns(250));
    ConversationView &column = show();
    EXPECT_LT(column.builtRows().size(), 250) << "the first paint builds the rows near the viewport";
    EXPECT_TRUE(waitUntil([&] { return !column.isBuildingRows(); }));
    EXPECT_EQ(column.builtRows().size(), 250) << "then every other row, on later event-loop turns";

    // A prompt alone opens a turn, so this is the 251st and takes the column over the limit. Rows
    // that were already built are dropped as well.
    session->appendEntry(std::make_shared<UserEntry>(QStringLiteral("one more")));
    settle();
    const qsizetype built = column.builtRows().size();
    EXPECT_GT(built, 0);
    // The bound is loose on purpose: far below 251, so keeping all rows fails, but not tied to the
    // exact height of a row or to the fonts in use.
    EXPECT_LT(built, 60) << "only the rows within a screen of the viewport";
    // A turn goes by the id of its first entry, here the prompt, and rowForTurn gives null while
    // that turn has no row.
    EXPECT_NE(column.rowForTurn(session->entries().first().id()), nullptr) << "the column opens at its top";

    // Scrolling to the end builds the rows there and drops those at the top.
    bar().setValue(bar().maximum());
    settle();
    EXPECT_EQ(column.rowForTurn(session->entries().first().id()), nullptr);
    EXPECT_NE(column.rowForTurn(session->entries().last().id()), nullptr);
}

// A jump to a part of the column that has no rows yet must show the right turns there at once,
// without waiting for the background building to get that far.
TEST_F(ConversationViewTest, RowsNotBuiltYetShowTheirTurnWhenScrolledTo)
{
    session->setEntries(turns(250));
    ConversationView &column = show();
    // Without this the test would prove nothing: if all rows were built by now, the jump below
    // would only scroll.
    ASSERT_TRUE(column.isBuildingRows());
    ASSERT_EQ(column.rowForTurn(session->entries().last().id()), nullptr);

    // Straight to the end before the rows there were built.
    bar().setValue(bar().maximum());
    settle();
    for (int i : {249, 248}) {
        // turns() makes two entries per turn, the prompt at 2 * i and the reply after it. Turn 249
        // is therefore entry 498, whose id names the row.
        TurnView *row = column.rowForTurn(session->entries()[2 * i].id());
        ASSERT_NE(row, nullptr) << i;
        EXPECT_EQ(row->bubble()->promptText(), QStringLiteral("prompt %1").arg(i));
        auto *assistant = qobject_cast<AssistantView *>(row->blockViews().value(0));
        ASSERT_NE(assistant, nullptr) << i;
        EXPECT_EQ(assistant->shownText(), QStringLiteral("reply %1").arg(i));
        const QRect shown = column.turnGeometry(session->entries()[2 * i].id());
        // turnGeometry is in the coordinates of the scrolled content, so the visible part is a
        // rectangle that starts at the bar's value and is as tall as the viewport.
        EXPECT_TRUE(shown.intersects(QRect(0, bar().value(), shown.width(), column.scrollArea()->viewport()->height())))
            << "row " << i << " lies in view";
    }
    EXPECT_TRUE(waitUntil([&] { return !column.isBuildingRows(); }));
    EXPECT_EQ(bar().value(), bar().maximum()) << "rows built above the viewport move nothing in view";
}

TEST_F(ConversationViewTest, ProseWidthFollowsTheColumnWidth)
{
    // The prose takes the column's width less 48, at most 732 and at least 1: 779 gives 731, 780
    // just reaches the limit with 732, 1400 stays at it, and 40 would give -8 and is raised to 1.
    const struct {
        int width;
        int prose;
    } cases[] = {{779, 731}, {780, 732}, {1400, 732}, {40, 1}};
    for (const auto &c : cases)
        EXPECT_EQ(ConversationView::proseWidthFor(c.width), c.prose) << c.width;

    session->setEntries(turns(1));
    ConversationView &column = show({600, 500});
    // Measured at the viewport and not taken as 600, because a scroll bar or frame may use up part
    // of the column's width.
    const int viewport = column.scrollArea()->viewport()->width();
    EXPECT_EQ(column.proseWidth(), viewport - 48);
    EXPECT_EQ(column.builtRows().first()->width(), viewport - 48);
}

TEST_F(ConversationViewTest, RowsAreMatchedToEntryObjectsNotIds)
{
    // The agent reused an item id for another kind: both rows show.
    QList<TimelineEntry> entries;
    entries << TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("go")));
    entries << TimelineEntry(reply(QStringLiteral("item_0"), QStringLiteral("first")));
    entries << TimelineEntry(std::make_shared<CommandEntry>(QStringLiteral("item_0"), QStringLiteral("ls"),
                                                            QString(), QStringLiteral("completed")));
    entries << TimelineEntry(reply(QStringLiteral("item_1"), QStringLiteral("second")));
    session->setEntries(entries);
    ConversationView &column = show();
    ASSERT_EQ(column.builtRows().size(), 1);
    // The reply and the command that share item_0, and the second reply. The prompt is not among
    // the blocks; the row shows it in its bubble.
    EXPECT_EQ(column.builtRows().first()->blockViews().size(), 3);
}

// Views must survive streaming: text added to an entry goes into the view it already has, and a
// new entry in the same turn adds a block beside it. Rebuilding would give new widgets, which the
// pointer comparisons detect.
TEST_F(ConversationViewTest, StreamedTextRegroupsNothingAndNewEntriesRegroupOnce)
{
    auto streaming = reply(QStringLiteral("a1"), QString(), true);
    session->setEntries({TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("go"))), TimelineEntry(streaming)});
    ConversationView &column = show();
    TurnView *row = column.builtRows().first();
    auto *assistant = qobject_cast<AssistantView *>(row->blockViews().first());
    ASSERT_NE(assistant, nullptr);
    QWidget *before = assistant;

    // Five appends come before one settle(), so this also covers several deltas arriving within
    // one relayout. The expected text keeps the trailing space of the last one.
    for (int i = 0; i < 5; ++i)
        streaming->appendText(u"word ");
    settle();
    EXPECT_EQ(column.builtRows().first(), row);
    EXPECT_EQ(row->blockViews().first(), before) << "the reply's view is kept while text streams";
    EXPECT_EQ(assistant->shownText(), QStringLiteral("word word word word word "));

    // No prompt comes before the command, so it joins the running turn: the row gets a second
    // block and no second row appears.
    session->appendEntry(std::make_shared<CommandEntry>(QStringLiteral("c1"), QStringLiteral("ls"), QString(),
                                                        QStringLiteral("running")));
    settle();
    EXPECT_EQ(row->blockViews().size(), 2);
    EXPECT_EQ(row->blockViews().first(), before);
}

// The label follows the turn phase, a streaming reply or running command at the tail hides the
// indicator, and compaction overrides both phase and status. There is no settle() in between, so
// each change has to take effect before the setter returns.
TEST_F(ConversationViewTest, IndicatorLabelFollowsPhaseCompactionAndTail)
{
    using Phase = ChatSession::TurnPhase;
    auto streaming = reply(QStringLiteral("a1"), QString(), true);
    session->setEntries({TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("go")))});
    session->setStatus(SessionStatus::running);
    ConversationView &column = show();

    const struct {
        Phase phase;
        const char *label;
    } phases[] = {{Phase::idle, "Thinking…"},           {Phase::preparingWorkspace, "Securing workspace…"},
                  {Phase::startingRuntime, "Starting agent…"}, {Phase::connecting, "Connecting…"},
                  {Phase::waitingForModel, "Waiting for model…"}, {Phase::responding, "Responding…"}};
    // Held through QPointer: a replaced indicator reads as null, never as
    // an address the allocator may have given to its successor.
    QPointer<ThinkingIndicator> first;
    for (const auto &p : phases) {
        session->setTurnPhase(p.phase);
        ASSERT_NE(column.indicator(), nullptr) << p.label;
        EXPECT_EQ(column.indicator()->label(), QString::fromUtf8(p.label));
        // The loop variable refers into the array, so its address equals the array's start for the
        // first phase only. The indicator kept there is compared with the one after each later
        // phase.
        if (&p == phases)
            first = column.indicator();
        EXPECT_EQ(column.indicator(), first.data()) << "a label change keeps the indicator";
    }

    // A streaming reply hides it; its end brings a fresh one.
    session->appendEntry(streaming);
    EXPECT_EQ(column.indicator(), nullptr);
    streaming->setText(QStringLiteral("done"));
    streaming->setIsStreaming(false);
    ASSERT_NE(column.indicator(), nullptr);
    // The new indicator counts from its own start; the time spent before the reply is not carried
    // over.
    EXPECT_EQ(column.indicator()->elapsed(), 0);

    // A running command hides it too, until its status changes.
    auto command = std::make_shared<CommandEntry>(QStringLiteral("c1"), QStringLiteral("ls"), QString(),
                                                  QStringLiteral("running"));
    session->appendEntry(command);
    EXPECT_EQ(column.indicator(), nullptr);
    command->setStatus(QStringLiteral("completed"));
    EXPECT_NE(column.indicator(), nullptr);

    // Compaction shows whatever the status, and replaces the phase indicator.
    const QPointer<ThinkingIndicator> phaseIndicator = column.indicator();
    session->setCompactionTrigger(CompactionTrigger::manual);
    ASSERT_NE(column.indicator(), nullptr);
    // The old indicator may be deleted at once, which clears the pointer, or a little later, when
    // it still exists but must not be the one the column reports.
    EXPECT_TRUE(phaseIndicator.isNull() || column.indicator() != phaseIndicator.data());
    EXPECT_EQ(column.indicator()->label(), QStringLiteral("Compacting conversation…"));
    // Neither status would show a phase indicator, so what appears here comes from the compaction
    // alone.
    for (const SessionStatus status : {SessionStatus::idle, SessionStatus::failed}) {
        session->setStatus(status);
        session->setCompactionTrigger(CompactionTrigger::automatic);
        ASSERT_NE(column.indicator(), nullptr);
        EXPECT_EQ(column.indicator()->label(), QStringLiteral("Auto-compacting conversation…"));
    }
    // The status is still failed from the loop's last pass, so with the compaction over no reason
    // for an indicator is left.
    session->setCompactionTrigger(std::nullopt);
    EXPECT_EQ(column.indicator(), nullptr);
}

// While an approval of the current turn is open the indicator is gone, whatever comes after it in
// the column; answering it brings the indicator back. The phase stays at responding throughout, so
// only the approval accounts for the difference.
TEST_F(ConversationViewTest, NoIndicatorWhileTheTurnWaitsForAnApproval)
{
    // The id is used as the detail text too, which lets the test find the row of a given approval
    // further down.
    const auto approval = [](const QString &id) {
        return std::make_shared<ApprovalEntry>(
            ApprovalRequest{id, ApprovalRequest::Kind::command, QStringLiteral("Run command"), id, std::nullopt});
    };
    // An earlier turn's approval that was never answered does not count.
    session->setEntries({TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("first"))),
                         TimelineEntry(approval(QStringLiteral("old"))),
                         TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("go")))});
    ChatSessionTurnProbe::beginTurn(*session);
    session->setTurnPhase(ChatSession::TurnPhase::responding);
    ConversationView &column = show();
    ASSERT_NE(column.indicator(), nullptr);

    ChatSessionTurnProbe::apply(*session, CodexEvent::approvalRequest(ApprovalRequest{
                                              QStringLiteral("ap1"), ApprovalRequest::Kind::command,
                                              QStringLiteral("Run command"), QStringLiteral("ap1"), std::nullopt}));
    EXPECT_EQ(column.indicator(), nullptr) << "nothing says the agent responds while it waits";
    session->appendNote(QStringLiteral("waiting"), QStringLiteral("info.circle"));
    EXPECT_EQ(column.indicator(), nullptr) << "a row after the approval changes nothing";

    // The user answers from the row: the turn goes on and says so.
    settle();
    // The unanswered approval of the first turn may have a row of its own, so the right one is
    // picked by its detail text and not by its place.
    ApprovalRow *row = nullptr;
    for (ApprovalRow *candidate : column.findChildren<ApprovalRow *>())
        if (candidate->detailText() == QStringLiteral("ap1"))
            row = candidate;
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(row->buttons().first(), Qt::LeftButton);
    ASSERT_NE(column.indicator(), nullptr);
    EXPECT_EQ(column.indicator()->label(), QStringLiteral("Responding…"));
}

// The seconds count shows from 5 s and the hint from 15 s, each tried just below and at its limit.
// Past a minute the count stays in seconds: 70s.
TEST(ThinkingIndicator, CountsSecondsFromItsStartOnTheClock)
{
    ManualClock clock;
    ThinkingIndicator indicator(QStringLiteral("Thinking…"), nullptr, &clock);
    const struct {
        int at;
        const char *count;
        bool hint;
    } steps[] = {{4, "", false}, {5, "5s", false}, {14, "14s", false}, {15, "15s", true}, {70, "70s", true}};
    int now = 0;
    for (const auto &s : steps) {
        // The steps give times since the start but the clock moves by differences, so it advances
        // by 4, 1, 9, 1 and 55 seconds.
        clock.advance(std::chrono::seconds(s.at - now));
        now = s.at;
        EXPECT_EQ(indicator.elapsedText(), QString::fromLatin1(s.count)) << s.at;
        EXPECT_EQ(indicator.hintShown(), s.hint) << s.at;
    }
    // A new label must not restart the count, since one indicator lives through several phases of
    // a turn.
    indicator.setLabel(QStringLiteral("Responding…"));
    EXPECT_EQ(indicator.elapsedText(), QStringLiteral("70s"));
}

// The mark swells for 0.9 seconds and shrinks for 0.9, each half easing in
// and out, for as long as the indicator is there.
TEST(ThinkingIndicator, PulsesInHalvesThatEachEaseInAndOut)
{
    const bool motion = Motion::enabled();
    // The switch is global and matters while the indicator is made. It is put back right after,
    // before any ASSERT could leave the test and carry it over into others.
    Motion::setEnabled(true);
    ThinkingIndicator indicator(QStringLiteral("Thinking…"));
    Motion::setEnabled(motion);
    auto *pulse = indicator.findChild<QVariantAnimation *>();
    ASSERT_NE(pulse, nullptr);
    EXPECT_EQ(pulse->duration(), 1800);
    EXPECT_EQ(pulse->loopCount(), -1);
    // 225 ms is a quarter of the 900 ms half. The sine ease gives (1 - cos 45°) / 2, about 0.146,
    // where a linear pulse would be at 0.25.
    const double eased = (1 - std::cos(M_PI / 4)) / 2; // a quarter into an ease in and out
    const struct {
        int at;
        double value;
    } steps[] = {{0, 0}, {225, eased}, {450, 0.5}, {900, 1}, {1350, 0.5}, {1575, eased}, {1800, 0}};
    for (const auto &step : steps) {
        // Setting the time directly needs no waiting. 1575 ms is 675 ms into the shrinking half
        // and mirrors 225, so it gives the same value; 1800 is back at 0.
        pulse->setCurrentTime(step.at);
        EXPECT_NEAR(pulse->currentValue().toReal(), step.value, 0.01) << step.at << " ms into the pulse";
    }
}

// New entries pull the column along only if it was near its end. Opening does not count as being
// there: a long chat starts at its top.
TEST_F(ConversationViewTest, FollowsNewEntriesNearTheBottomOnly)
{
    session->setEntries(turns(40));
    ConversationView &column = show();
    EXPECT_EQ(bar().value(), 0) << "opens at its top";

    bar().setValue(bar().maximum());
    session->appendEntry(reply(QStringLiteral("new"), QStringLiteral("a new reply")));
    settle();
    EXPECT_TRUE(atBottom());

    // Far up, nothing moves.
    bar().setValue(100);
    session->appendEntry(reply(QStringLiteral("new2"), QStringLiteral("another")));
    settle();
    EXPECT_EQ(bar().value(), 100);
    EXPECT_FALSE(column.isNearBottom());

    // A retry that drops entries scrolls to the end when near the bottom.
    bar().setValue(bar().maximum());
    QList<TimelineEntry> kept = session->entries();
    // The session holds 82 entries here, 80 from turns() and the two replies added since. Dropping
    // three takes both of those and the reply of turn 39, so the list now ends with its prompt.
    kept.erase(kept.end() - 3, kept.end());
    session->setEntries(kept);
    settle();
    EXPECT_TRUE(atBottom());
}

// A panel opening under the column, the window or the composer changing
// size: a column at its end stays there, and the next reply shows.
TEST_F(ConversationViewTest, AColumnAtItsEndStaysThereWhenItsHeightChanges)
{
    session->setEntries(turns(40));
    ConversationView &column = show();
    bar().setValue(bar().maximum());
    // The sizes build on each other, shrinking and growing in turn. The last also changes the
    // width, which can wrap the text anew and so change the height of the content as well as that
    // of the view.
    const struct {
        const char *change;
        QSize size;
    } changes[] = {
        {"a tall panel opens below", {900, 300}},
        {"the panel grows", {900, 160}},
        {"the panel closes", {900, 700}},
        {"the composer grows a line", {900, 680}},
        {"the window gets taller and narrower", {600, 900}},
    };
    for (const auto &c : changes) {
        column.resize(c.size);
        settle();
        EXPECT_TRUE(atBottom()) << c.change;
        EXPECT_TRUE(column.isNearBottom()) << c.change;
        // Each pass adds a whole turn, to show that the column not only stands at the end after
        // the resize but still follows what comes next.
        session->appendEntry(TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("again"))));
        session->appendEntry(reply(QStringLiteral("after %1").arg(QLatin1String(c.change)), QStringLiteral("ok")));
        settle();
        EXPECT_TRUE(atBottom()) << "a reply after: " << c.change;
    }

    // Scrolled up, a change of height keeps the rows in view where they are.
    bar().setValue(200);
    column.resize(900, 400);
    settle();
    EXPECT_EQ(bar().value(), 200);
    EXPECT_FALSE(column.isNearBottom());
}

// The counterpart to staying at the end: a column nobody scrolled must not take a change of height
// for a reason to move there.
TEST_F(ConversationViewTest, ANewColumnStaysAtItsTopWhenItsHeightChanges)
{
    session->setEntries(turns(40));
    ConversationView &column = show();
    for (const QSize size : {QSize(900, 300), QSize(900, 1000)}) {
        column.resize(size);
        settle();
        EXPECT_EQ(bar().value(), 0) << size.height();
    }
}

// Streamed text does not move the column at each delta: after a pin the next waits for an interval
// to end. The manual clock makes that interval visible, as nothing ends it until the test advances
// the time.
TEST_F(ConversationViewTest, PinsStreamedTextAndTheEndOfTheStream)
{
    auto streaming = reply(QStringLiteral("live"), QString(), true);
    QList<TimelineEntry> entries = turns(30);
    entries << TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("go"))) << TimelineEntry(streaming);
    session->setEntries(entries);
    ConversationView &column = show({900, 700}, &clock);
    bar().setValue(bar().maximum());

    streaming->appendText(QStringLiteral("line\n\n").repeated(40));
    settle();
    EXPECT_TRUE(atBottom());

    // A delta 0.1 s after a pin: pinned when the interval ends.
    clock.advance(std::chrono::milliseconds(100));
    streaming->appendText(QStringLiteral("more\n\n").repeated(40));
    settle();
    EXPECT_FALSE(atBottom()) << "within the interval nothing pins yet";
    // With the 100 ms before, 160 ms have passed since the pin. The two checks place the interval
    // between these times without fixing its exact length.
    clock.advance(std::chrono::milliseconds(60));
    settle();
    EXPECT_TRUE(atBottom());

    // One block taller than the view keeps following: growth alone never
    // switches following off.
    clock.advance(std::chrono::seconds(1));
    streaming->appendText(QStringLiteral("x\n\n").repeated(3000));
    settle();
    EXPECT_TRUE(atBottom());
    EXPECT_TRUE(column.isNearBottom());

    // Scrolled far up, streamed text moves nothing.
    bar().setValue(50);
    clock.advance(std::chrono::seconds(1));
    streaming->appendText(u"tail");
    settle();
    EXPECT_EQ(bar().value(), 50);
}

// At the end of a running chat the user opens a command's output, or a
// reply above the end grows, by more than three quarters of the view: the
// end is away, and the streamed text that follows moves nothing.
TEST_F(ConversationViewTest, ARowGrowingAboveTheEndStopsFollowingTheStream)
{
    // Growth above the streaming reply comes either from the user opening a row or from another
    // entry's text, and a pin may already be due when it happens. In each case the column must
    // hold its place.
    const struct {
        const char *name;
        bool pinWaiting; // a delta came within the pin interval just before
        bool opensOutput; // else the reply above the end grows
    } cases[] = {
        {"a command's output opens", false, true},
        {"a command's output opens while a pin waits", true, true},
        {"a reply above the end grows", false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QStringList lines;
        for (int i = 1; i <= 200; ++i)
            lines << QStringLiteral("output line %1").arg(i);
        auto make = std::make_shared<CommandEntry>(QStringLiteral("c1"), QStringLiteral("make"), lines.join(u'\n'),
                                                   QStringLiteral("completed"));
        make->setExitCode(0);
        auto earlier = reply(QStringLiteral("earlier"), QStringLiteral("a short reply"));
        auto live = reply(QStringLiteral("live"), QString(), true);
        QList<TimelineEntry> entries = turns(30);
        entries << TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("go"))) << TimelineEntry(make)
                << TimelineEntry(earlier) << TimelineEntry(live);
        session->setEntries(entries);
        ConversationView &column = show({900, 300}, &clock);
        bar().setValue(bar().maximum());
        // Puts this delta outside any earlier interval, so that the column truly stands at the end
        // when the case begins.
        clock.advance(std::chrono::seconds(1));
        live->appendText(QStringLiteral("streaming\n\n"));
        settle();
        ASSERT_TRUE(atBottom());
        if (c.pinWaiting) {
            // Only 100 ms after the last pin, so this delta leaves one waiting. It falls due after
            // the row has opened, when it must no longer pull the column down.
            clock.advance(std::chrono::milliseconds(100));
            live->appendText(QStringLiteral("more\n\n"));
            settle();
        }

        const int before = bar().value();
        if (c.opensOutput) {
            auto *row = column.findChild<CommandRow *>();
            ASSERT_NE(row, nullptr);
            QTest::mouseClick(row->findChild<DisclosureHeader *>(), Qt::LeftButton);
            ASSERT_TRUE(row->isExpanded());
        } else {
            earlier->setText(QStringLiteral("grown\n\n").repeated(40));
        }
        settle();
        const int away = bar().maximum() - bar().value();
        // Makes sure the case is a real one: in a view about 300 high the end has to be more than
        // about 225 away, or following on would be right.
        EXPECT_GT(away, 0.75 * column.scrollArea()->viewport()->height()) << "the end is more than the threshold away";
        EXPECT_FALSE(column.isNearBottom());

        // Moving the clock lets a waiting pin run out, and the delta after it would ask for a new
        // one. Neither may change the bar's value.
        clock.advance(std::chrono::seconds(1));
        live->appendText(QStringLiteral("after\n\n"));
        settle();
        EXPECT_EQ(bar().value(), before) << "streamed text took the column to the end";
        session->appendEntry(reply(QStringLiteral("next"), QStringLiteral("a new reply")));
        settle();
        EXPECT_EQ(bar().value(), before) << "a new entry took the column to the end";
    }
}

// Back at the end, the column follows whatever the stream brings, also a
// burst taller than the view within the pin interval.
TEST_F(ConversationViewTest, StreamedTextAtTheEndKeepsFollowingAfterARowGrew)
{
    auto earlier = reply(QStringLiteral("earlier"), QStringLiteral("a short reply"));
    auto live = reply(QStringLiteral("live"), QString(), true);
    QList<TimelineEntry> entries = turns(30);
    entries << TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("go"))) << TimelineEntry(earlier)
            << TimelineEntry(live);
    session->setEntries(entries);
    ConversationView &column = show({900, 300}, &clock);
    bar().setValue(bar().maximum());
    earlier->setText(QStringLiteral("grown\n\n").repeated(40));
    settle();
    ASSERT_FALSE(column.isNearBottom());

    // Going back to the end is enough to follow again, and takes effect with the scroll itself:
    // the next check comes before any settle().
    bar().setValue(bar().maximum());
    EXPECT_TRUE(column.isNearBottom());
    clock.advance(std::chrono::seconds(1));
    live->appendText(QStringLiteral("line\n\n"));
    settle();
    EXPECT_TRUE(atBottom());

    clock.advance(std::chrono::milliseconds(100));
    live->appendText(QStringLiteral("burst\n\n").repeated(300));
    settle();
    EXPECT_FALSE(atBottom()) << "within the interval nothing pins yet";
    // The burst has put the end far below the view, yet the column still counts as near it. Being
    // near is thus more than the present distance: growth of the streamed text must not undo it
    // before the pin comes.
    EXPECT_TRUE(column.isNearBottom()) << "the pin to come follows the burst";
    clock.advance(std::chrono::milliseconds(60));
    settle();
    EXPECT_TRUE(atBottom());

    session->appendEntry(reply(QStringLiteral("next"), QStringLiteral("a new reply")));
    settle();
    EXPECT_TRUE(atBottom());
    EXPECT_TRUE(column.isNearBottom());
}

TEST_F(ConversationViewTest, FollowingANewEntryEasesToTheEndOverAFifthOfASecond)
{
    session->setEntries(turns(40));
    ConversationView &column = show();
    bar().setValue(bar().maximum());
    // Switched on only now, so that the jump to the end above is immediate and the new entry is
    // the one thing that can start the animation.
    Motion::setEnabled(true);
    session->appendEntry(reply(QStringLiteral("new"), QStringLiteral("a new reply\n\n").repeated(10)));
    settle();
    auto *follow = column.findChild<QVariantAnimation *>(QStringLiteral("conversation.follow"));
    ASSERT_NE(follow, nullptr) << "the column moves to the new entry";
    EXPECT_EQ(follow->duration(), 200);
    EXPECT_EQ(follow->easingCurve().type(), QEasingCurve::OutCubic);
    EXPECT_TRUE(column.isNearBottom());
    // The animation is a child of the column only while it runs, so its absence marks the end of
    // the move. The column has no manual clock here, and this waits in real time.
    EXPECT_TRUE(waitUntil([&] { return !column.findChild<QVariantAnimation *>(QStringLiteral("conversation.follow")); }));
    EXPECT_TRUE(atBottom());
    Motion::setEnabled(false);
}

TEST_F(ConversationViewTest, RowAboveTheViewportChangingHeightMovesNothingInView)
{
    auto early = reply(QStringLiteral("early"), QStringLiteral("short"));
    QList<TimelineEntry> entries{TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("first"))),
                                 TimelineEntry(early)};
    entries << turns(30);
    session->setEntries(entries);
    ConversationView &column = show();
    // Entry 20 is the prompt of turn 9 from turns(): two entries come first, then two for each
    // turn. An even index is needed, as only a prompt's id names a turn.
    const QString watchedTurn = session->entries()[20].id();
    bar().setValue(column.turnGeometry(watchedTurn).top() - 10);
    settle();
    // The distance between the row and the top of the view is what has to stay. The bar's value is
    // expected to change, by as much as the row moves down when the early reply grows.
    const int offset = column.turnGeometry(watchedTurn).top() - bar().value();

    early->setText(QStringLiteral("grown\n\n").repeated(30));
    settle();
    EXPECT_EQ(column.turnGeometry(watchedTurn).top() - bar().value(), offset);
}

// The column accepts a relative link that leads to a file in the session's folder and reads the
// line range from its fragment. For anything else it returns false.
TEST_F(ConversationViewTest, LinkHandlerTakesFilesInsideTheWorkingFolderOnly)
{
    ASSERT_TRUE(makeSourceFile());
    ConversationView &column = show();

    EXPECT_TRUE(column.openCodeReference(QStringLiteral("src/a.ts#L12-L20")));
    ASSERT_TRUE(column.sourceReference().has_value());
    EXPECT_TRUE(column.sourceReference()->fileURL.toLocalFile().endsWith(QStringLiteral("src/a.ts")));
    EXPECT_EQ(column.sourceReference()->startLine, 12);
    EXPECT_EQ(column.sourceReference()->endLine, 20);
    auto *sheet = column.window()->findChild<SourceReferenceSheet *>();
    ASSERT_TRUE(sheet) << "the link opens the preview";
    EXPECT_EQ(sheet->reference(), *column.sourceReference());
    sheet->close();

    // Three ways of lying outside: a web address, an absolute path and a path that climbs out of
    // the folder. On Unix the second usually exists, so a mere check for the file would let it
    // through.
    for (const char *link : {"https://example.com/a.ts", "/etc/passwd", "../outside.txt"})
        EXPECT_FALSE(column.openCodeReference(QString::fromLatin1(link))) << link;
}

// Here the views stand alone, without a column, and follow their entries directly: each check
// comes right after the change, with no event loop in between.
TEST_F(ConversationViewTest, ReplyShowsThinkingUntilTextAndNothingWhenItEndsEmpty)
{
    auto entry = reply(QStringLiteral("a1"), QString(), true);
    AssistantView view(entry, {});
    EXPECT_TRUE(view.showsThinking());
    entry->appendText(u"**Hi**");
    EXPECT_FALSE(view.showsThinking());
    // shownText gives the Markdown source with its asterisks, not the text as rendered.
    EXPECT_EQ(view.shownText(), QStringLiteral("**Hi**"));

    auto empty = reply(QStringLiteral("a2"), QString(), true);
    AssistantView second(empty, {});
    empty->setIsStreaming(false);
    EXPECT_FALSE(second.showsThinking());
    EXPECT_TRUE(second.shownText().isEmpty());
}

TEST_F(ConversationViewTest, LinksInRepliesReachTheColumnsHandlerAndPromptLinksTakeTheirOrdinaryCourse)
{
    ASSERT_TRUE(makeSourceFile());
    QList<QUrl> opened;
    // Records each URL and reports it as opened, so the test can tell links that go to the desktop
    // from those the column takes, and no browser starts.
    ExternalLinks::ScopedOpener opener([&](const QUrl &url) {
        opened.append(url);
        return true;
    });
    session->setEntries(
        {TimelineEntry(std::make_shared<UserEntry>(
             QStringLiteral("Read [the page](https://example.com/p) and [a](src/a.ts)"))),
         TimelineEntry(reply(QStringLiteral("a1"),
                             QStringLiteral("The cause is in [the view](src/a.ts#L12-L20); see [docs](https://example.com/d)."))),
         TimelineEntry(reply(QStringLiteral("a2"), QStringLiteral("```ts\nlet x = 1;\n```")))});
    ConversationView &column = show();
    // Counts the column's own handling of links. Together with the list of opened URLs it shows
    // that a click goes one way or the other, not both.
    QSignalSpy references(&column, &ConversationView::sourceReferenceRequested);
    TurnView *row = column.builtRows().value(0);
    ASSERT_NE(row, nullptr);
    auto *answer = qobject_cast<AssistantView *>(row->blockViews().value(0));
    ASSERT_NE(answer, nullptr);
    auto *replyText = answer->findChild<ProseView *>();
    ASSERT_NE(replyText, nullptr);
    EXPECT_EQ(replyText->plainText(), QStringLiteral("The cause is in the view; see docs."));
    auto *code = qobject_cast<AssistantView *>(row->blockViews().value(1));
    ASSERT_NE(code, nullptr);
    EXPECT_NE(code->findChild<CodeBlock *>(), nullptr) << "a fenced block shows as a code block";

    clickLink(replyText, QStringLiteral("src/a.ts#L12-L20"));
    ASSERT_EQ(references.size(), 1);
    EXPECT_TRUE(column.sourceReference()->fileURL.toLocalFile().endsWith(QStringLiteral("src/a.ts")));
    EXPECT_EQ(column.sourceReference()->startLine, 12);
    EXPECT_EQ(column.sourceReference()->endLine, 20);
    EXPECT_TRUE(opened.isEmpty());
    clickLink(replyText, QStringLiteral("https://example.com/d"));
    EXPECT_EQ(opened, QList<QUrl>{QUrl(QStringLiteral("https://example.com/d"))}) << "not a file: the desktop opens it";

    // A prompt has no handler: a file link goes nowhere, a web link out.
    auto *prompt = row->bubble()->findChild<ProseView *>();
    ASSERT_NE(prompt, nullptr);
    clickLink(prompt, QStringLiteral("src/a.ts"));
    clickLink(prompt, QStringLiteral("https://example.com/p"));
    // Still the one request from the reply: the prompt's file link added none. The two opened URLs
    // are the reply's web link and the prompt's.
    EXPECT_EQ(references.size(), 1);
    EXPECT_EQ(opened.size(), 2);
    EXPECT_EQ(opened.value(1), QUrl(QStringLiteral("https://example.com/p")));
}

TEST_F(ConversationViewTest, ADragAcrossRepliesKeepsItsRowWhileTheColumnBuildsAndDropsRows)
{
    // More than 250 turns, so the column drops rows far from the viewport; with fewer it would
    // keep them all and the anchor would never be at risk.
    session->setEntries(turns(300));
    ConversationView &column = show();
    QWidget *window = column.window();
    QApplication::setActiveWindow(window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    // Gives the text view of a turn's reply, or null while the turn has no row. The reply is block
    // 0 because the prompt sits in the bubble.
    auto replyOf = [&](int turn) -> ProseView * {
        TurnView *row = column.rowForTurn(session->entries()[2 * turn].id());
        return row ? row->blockViews().value(0)->findChild<ProseView *>() : nullptr;
    };
    QPointer<ProseView> anchor = replyOf(0);
    ASSERT_FALSE(anchor.isNull());
    // The events go to the window and not to the text view, so Qt passes them on as it does for a
    // real mouse and the pressed view keeps getting the moves. The press is at the left edge, so
    // the selection starts before the first letter.
    QTest::mousePress(window->windowHandle(), Qt::LeftButton, {}, anchor->mapTo(window, QPoint(0, anchor->height() / 2)));
    QTest::mouseMove(window->windowHandle(), anchor->mapTo(window, QPoint(anchor->width() / 2, anchor->height() / 2)));

    // Far down while the button is held: the rows there are built, and the
    // row the drag started in stays, since its view receives the drag.
    bar().setValue(bar().maximum());
    settle();
    ASSERT_FALSE(anchor.isNull());
    EXPECT_EQ(replyOf(1), nullptr) << "rows between are dropped";
    ProseView *target = replyOf(299);
    ASSERT_NE(target, nullptr);
    // The last pixel on the right lies past the end of the text, so the selection takes in the
    // whole of the last reply.
    const QPoint end = target->mapTo(window, QPoint(target->width() - 1, target->height() / 2));
    QTest::mouseMove(window->windowHandle(), end);
    const std::optional<QString> selected = UnifiedTextSelection::shared().combinedSelectedText(window);
    ASSERT_TRUE(selected.has_value());
    // Prompts and replies are joined in order with a blank line between them. The selection starts
    // and ends in rows that exist, although rows between them, such as that of turn 1, have been
    // dropped.
    EXPECT_TRUE(selected->startsWith(QStringLiteral("reply 0\n\n"))) << selected->toStdString();
    EXPECT_TRUE(selected->endsWith(QStringLiteral("prompt 299\n\nreply 299"))) << selected->toStdString();
    QTest::mouseRelease(window->windowHandle(), Qt::LeftButton, {}, end);

    // Once the drag is over the row goes like any other far from view.
    bar().setValue(bar().maximum() - 1);
    settle();
    EXPECT_TRUE(anchor.isNull());
}
