/*
 * Checks the strips of the chat screen, which are starter prompts, goal banner, message queue and
 * agent question, along with the transcript's selection view. Widgets are found by object name,
 * and the traffic is followed both ways: a change in the session has to show in the strip, and a
 * click in the strip has to change the session. Where a running turn matters, the fake agent's
 * scenario stops at a named gate, so the test decides when the turn moves on. The scenario
 * therefore has to be set before the prompt is sent.
 */
#include "ChatViewFixture.h"

#include "core/StarterPrompt.h"
#include "views/chat/ChatStrips.h"
#include "views/chat/QuestionStrip.h"
#include "views/chat/StripParts.h"
#include "views/chat/TranscriptSelectionView.h"
#include "views/components/Pill.h"
#include "views/components/SelectableTranscriptText.h"
#include "views/components/SymbolIcon.h"
#include "ShownToolTip.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QToolButton>

using namespace quelvar;

namespace {

class ChatStripsTest : public test::ChatScreenFixture {
protected:
    ChatStrips &strips() { return *view->strips(); }
    QList<QWidget *> queueRows()
    {
        // Lets pending updates of the bar run first, so the rows match the current queue.
        QCoreApplication::processEvents();
        QList<QWidget *> rows;
        // Hidden rows are passed over. isHidden() looks at the row itself, so the result does not
        // depend on whether its parents are on screen.
        for (QWidget *row : strips().queueBar()->findChildren<QWidget *>(QStringLiteral("queue.row")))
            if (!row->isHidden())
                rows << row;
        return rows;
    }
    // Returns null when the row has no such button, which the tests use to check that an action is
    // not offered.
    QToolButton *rowButton(QWidget *row, const char *name)
    {
        return row->findChild<QToolButton *>(QString::fromLatin1(name));
    }
    // Dereferences the lookup directly, so it is meant for rows that queueRows() returned.
    QString rowText(QWidget *row) { return row->findChild<ClampedText *>(QStringLiteral("queue.text"))->text(); }
    bool waitStatus(SessionStatus status)
    {
        return test::waitUntil([&] { return session->status() == status; }, quelvar::test::waitCeilingMs);
    }
    // Exec steps that hold the turn open until the gate `name` opens.
    static QJsonObject heldTurn(const QString &gate)
    {
        // The gate lies between the start and the completion, so the session counts as running
        // until openGate() is called with the same name.
        return QJsonObject{{"exec", QJsonArray{QJsonObject{{"out", QJsonObject{{"type", "turn.started"}}}},
                                               QJsonObject{{"gate", gate}},
                                               QJsonObject{{"out", QJsonObject{{"type", "turn.completed"}}}}}}};
    }
};

} // namespace

TEST_F(ChatStripsTest, StarterPromptsShowOnlyOnAnEmptySession)
{
    show();
    // The same bar is used throughout: it is hidden and shown again, not created anew.
    StarterPromptBar *bar = strips().starterPrompts();
    EXPECT_EQ(bar->objectName(), QStringLiteral("starter-prompts"));
    EXPECT_TRUE(bar->isVisible());
    for (const StarterPrompt &prompt : StarterPrompt::suggestions()) {
        auto *button = bar->findChild<QPushButton *>(QStringLiteral("starter.") + prompt.id);
        ASSERT_TRUE(button) << prompt.id.toStdString();
        EXPECT_EQ(button->text(), prompt.name);
    }

    struct Case {
        const char *name;
        std::function<void()> fill;
    };
    // The bar gives way to anything in the draft: the text is not trimmed, so one space is enough,
    // and an attachment counts without any text.
    const QList<Case> cases{
        {"one character typed", [&] {
             composer()->setFocus();
             QTest::keyClicks(composer(), QStringLiteral("x"));
         }},
        {"a single space typed", [&] {
             composer()->setFocus();
             QTest::keyClicks(composer(), QStringLiteral(" "));
         }},
        {"an attachment alone", [&] { session->setDraftAttachments({QUrl::fromLocalFile(QStringLiteral("/tmp/a.png"))}); }},
    };
    for (const Case &c : cases) {
        c.fill();
        EXPECT_FALSE(bar->isVisible()) << c.name;
        // Text and attachments are both cleared after every case, whichever of them it filled, so
        // the next case starts from an empty draft.
        composer()->clear();
        session->setDraftAttachments({});
        EXPECT_TRUE(bar->isVisible()) << c.name << ": back when all are cleared";
    }

    // Gone for good once the session has an entry.
    session->postSystemNote(QStringLiteral("Something happened."), QStringLiteral("info.circle"));
    EXPECT_FALSE(bar->isVisible());
}

TEST_F(ChatStripsTest, ChoosingAStarterPromptFillsTheDraftAndSendsNothing)
{
    show();
    const StarterPrompt &review = StarterPrompt::suggestions()[1];
    // Pins the index used above: if the suggestions are reordered, the test stops here instead of
    // clicking a button that does not match `review`.
    ASSERT_EQ(review.id, QStringLiteral("review-changes"));
    strips().starterPrompts()->findChild<QPushButton *>(QStringLiteral("starter.review-changes"))->click();
    // The click sets three things on the session: the sandbox, the title and the draft. The
    // composer then shows the same text as the draft.
    EXPECT_EQ(session->sandbox(), SandboxMode::readOnly);
    EXPECT_EQ(session->title(), QStringLiteral("Review Changes"));
    EXPECT_EQ(session->draft(), review.prompt);
    EXPECT_EQ(composer()->toPlainText(), review.prompt);
    EXPECT_FALSE(strips().starterPrompts()->isVisible());
    // Runs queued events, so that a send posted by the click would show up in the checks below.
    QCoreApplication::processEvents();
    EXPECT_TRUE(fake.runs().isEmpty()) << "the agent receives nothing";
    EXPECT_TRUE(session->entries().isEmpty());
}

TEST_F(ChatStripsTest, GoalBannerPausesResumesAndClearsWithoutNotes)
{
    int saves = 0;
    // The existing callback is kept and called from the new one, so saves are counted while the
    // session goes on being persisted as before.
    auto save = session->onPersist;
    session->onPersist = [&saves, save] {
        ++saves;
        if (save)
            save();
    };
    show();
    GoalBanner *banner = strips().goalBanner();
    EXPECT_FALSE(banner->isVisible());
    // 55 characters repeated 8 times make 440, too long for one line. The trailing space is
    // trimmed when the goal is set, which leaves 439.
    const QString longGoal = QStringLiteral("Keep every parser test green while the grammar changes ").repeated(8);
    session->setGoal(longGoal);
    ASSERT_TRUE(banner->isVisible());
    // Counted after the goal is set, so the comparison at the end covers the three button clicks.
    const qsizetype entries = session->entries().size();

    auto *symbol = banner->findChild<SymbolIcon *>(QStringLiteral("goal.symbol"));
    auto *text = banner->findChild<ClampedText *>(QStringLiteral("goal.text"));
    auto *toggle = banner->findChild<SymbolButton *>(QStringLiteral("goal.toggle"));
    auto *paused = banner->findChild<Pill *>(QStringLiteral("goal.paused"));
    EXPECT_EQ(text->shownLines().size(), 1);
    EXPECT_TRUE(text->isCut());
    // The line is cut, but the tooltip still gives the whole goal.
    EXPECT_EQ(test::shownToolTip(text->toolTip()), session->goal()->text);
    EXPECT_EQ(session->goal()->text, longGoal.trimmed());
    EXPECT_EQ(symbol->color(), Theme::color(ColorRole::accent));
    EXPECT_EQ(toggle->symbol(), QStringLiteral("pause.fill"));
    EXPECT_FALSE(paused->isVisible());

    toggle->click();
    EXPECT_TRUE(session->goal()->isPaused);
    // Pausing dims the symbol and the text together, and the toggle now stands for the opposite
    // action.
    EXPECT_EQ(symbol->color(), Theme::color(ColorRole::textTertiary));
    EXPECT_EQ(text->color(), Theme::color(ColorRole::textTertiary));
    EXPECT_TRUE(paused->isVisible());
    EXPECT_EQ(paused->text(), QStringLiteral("paused"));
    EXPECT_EQ(toggle->symbol(), QStringLiteral("play.fill"));
    EXPECT_EQ(toggle->accessibleName(), QStringLiteral("Resume goal"));

    toggle->click();
    EXPECT_FALSE(session->goal()->isPaused);
    EXPECT_EQ(toggle->accessibleName(), QStringLiteral("Pause goal"));

    // Discards the saves from setting and toggling the goal, so that the count below belongs to
    // the clear button alone.
    saves = 0;
    banner->findChild<SymbolButton *>(QStringLiteral("goal.clear"))->click();
    EXPECT_FALSE(session->goal());
    EXPECT_FALSE(banner->isVisible());
    EXPECT_GE(saves, 1) << "the owner's save runs";
    // The banner's buttons leave no entry in the timeline, unlike the /goal command, which answers
    // with a note.
    EXPECT_EQ(session->entries().size(), entries) << "no note";
}

TEST_F(ChatStripsTest, QueueBarSteersTheChosenMessageWhileATurnRuns)
{
    fake.setScenario(heldTurn(QStringLiteral("end")));
    show();
    sendToAgent(QStringLiteral("first turn"));
    ASSERT_TRUE(waitStatus(SessionStatus::running));
    // Waits for the first process as well as the status, so that the second run counted below can
    // only come from Steer.
    ASSERT_TRUE(fake.waitForRuns(1));
    // Both messages stay in the queue because the gate is holding the first turn open.
    session->enqueue(QStringLiteral("queued one"), {});
    session->enqueue(QStringLiteral("queued two"), {});
    ASSERT_TRUE(strips().queueBar()->isVisible());
    QList<QWidget *> rows = queueRows();
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rowText(rows[0]), QStringLiteral("queued one"));
    for (QWidget *row : rows) {
        ASSERT_TRUE(rowButton(row, "queue.steer"));
        EXPECT_EQ(rowButton(row, "queue.steer")->toolTip(), QStringLiteral("Interrupt the current turn and run this instead"));
    }

    // Steering the second row takes it out of turn: it interrupts the current turn and runs at
    // once, while "queued one" stays in the queue and is not sent.
    rowButton(rows[1], "queue.steer")->click();
    ASSERT_EQ(session->queue().size(), 1);
    EXPECT_EQ(session->queue()[0].text, QStringLiteral("queued one"));
    ASSERT_TRUE(fake.waitForRuns(2));
    ASSERT_TRUE(test::waitUntil([&] { return promptsReceived().contains(QStringLiteral("queued two")); }));
    EXPECT_FALSE(promptsReceived().contains(QStringLiteral("queued one")));
    // Asks for the rows again, since the list fetched before the click may no longer match the
    // bar.
    EXPECT_EQ(queueRows().size(), 1);
    // The second run plays the same scenario and waits at the same gate, so this lets it finish.
    fake.openGate(QStringLiteral("end"));
}

TEST_F(ChatStripsTest, QueueBarOfAnIdleSessionOffersOnlyRemoval)
{
    show();
    // Without a running turn, Steer has nothing to interrupt: only remove.
    const QList<QUrl> images{QUrl::fromLocalFile(QStringLiteral("/tmp/one.png")),
                             QUrl::fromLocalFile(QStringLiteral("/tmp/two.png"))};
    // Nothing is running, yet enqueue() leaves the messages in the queue and does not send them.
    session->enqueue(QStringLiteral("with pictures"), images);
    session->enqueue(QStringLiteral("plain"), {});
    QList<QWidget *> rows = queueRows();
    ASSERT_EQ(rows.size(), 2);
    for (QWidget *row : rows) {
        EXPECT_FALSE(rowButton(row, "queue.steer"));
        EXPECT_TRUE(rowButton(row, "queue.remove"));
    }
    // The pill shows the number of attachments, 2 here. A row without attachments has no pill at
    // all, not one reading 0.
    auto *pill = rows[0]->findChild<Pill *>(QStringLiteral("queue.attachments"));
    ASSERT_TRUE(pill);
    EXPECT_EQ(pill->text(), QStringLiteral("2"));
    EXPECT_EQ(pill->systemImage(), QStringLiteral("paperclip"));
    EXPECT_FALSE(rows[1]->findChild<Pill *>(QStringLiteral("queue.attachments")));

    rowButton(rows[0], "queue.remove")->click();
    ASSERT_EQ(session->queue().size(), 1);
    EXPECT_EQ(session->queue()[0].text, QStringLiteral("plain"));
    // The rows are fetched afresh because the queue has changed; index 0 is now the "plain"
    // message.
    rowButton(queueRows()[0], "queue.remove")->click();
    EXPECT_TRUE(session->queue().isEmpty());
    EXPECT_FALSE(strips().queueBar()->isVisible());
}

TEST_F(ChatStripsTest, ALongQueuedPromptIsLaidOutFromABoundedPrefix)
{
    show();
    // 700 KiB in one line: the row keeps the whole prompt, but lays out,
    // elides, names and explains only a few lines' worth of it.
    const QString prompt = QStringLiteral("start ") + QString(700 * 1024, u'x');
    session->enqueue(prompt, {});
    const QList<QWidget *> rows = queueRows();
    ASSERT_EQ(rows.size(), 1);
    auto *text = rows[0]->findChild<ClampedText *>(QStringLiteral("queue.text"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), prompt);
    // The accessible name and the tooltip may hold at most this many characters, although text()
    // returns all 716806.
    const qsizetype bound = 2000;
    EXPECT_LE(text->accessibleName().size(), bound);
    EXPECT_LE(text->toolTip().size(), bound);
    // The width of 2000 times "x" is the upper limit for the hint. A hint measured from the whole
    // prompt would be hundreds of times wider.
    EXPECT_LE(text->sizeHint().width(), QFontMetrics(text->font()).horizontalAdvance(QString(bound, u'x')));
    const QStringList lines = text->shownLines();
    ASSERT_EQ(lines.size(), 1);
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("start x")));
    // U+2026 is the ellipsis that marks the cut.
    EXPECT_TRUE(lines[0].endsWith(QChar(0x2026)));
    EXPECT_TRUE(text->isCut());
}

TEST_F(ChatStripsTest, AQuestionOfTheAgentIsAnsweredFromTheStrip)
{
    // In the middle of the turn the agent sends a request of its own with id 60 and waits for the
    // reply to that id. The turn cannot complete until the question has been answered.
    fake.setScenario(QByteArray(R"({"requests": {"turn/start": {"async": true,
        "result": {"turn": {"id": "fake-turn-${n}"}},
        "after": [
          {"out": {"method": "turn/started", "params": {"turn": {"id": "fake-turn-${n}"}}}},
          {"out": {"id": 60, "method": "item/tool/requestUserInput",
                   "params": {"questions": [{"id": "pick", "question": "Which branch should I use?",
                                             "options": [{"label": "main", "description": "The default branch"},
                                                         {"label": "release"}]}]}}},
          {"waitFor": {"id": 60}},
          {"out": {"method": "turn/completed", "params": {"turn": {"id": "fake-turn-${n}"}}}}]}}})"));
    session->setEngineKind(EngineKind::appServer);
    show();
    QuestionStrip *strip = strips().questionStrip();
    EXPECT_FALSE(strip->isVisible());
    sendToAgent(QStringLiteral("choose"));
    ASSERT_TRUE(test::waitUntil([&] { return strip->isVisible(); }));
    auto *text = strip->findChild<ClampedText *>(QStringLiteral("question.text"));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->text(), QStringLiteral("Which branch should I use?"));
    QList<QPushButton *> options = strip->findChildren<QPushButton *>(QStringLiteral("question.option"));
    ASSERT_EQ(options.size(), 2);
    EXPECT_EQ(options[0]->text(), QStringLiteral("main"));
    EXPECT_EQ(test::shownToolTip(options[0]->toolTip()), QStringLiteral("The default branch"));
    EXPECT_EQ(options[1]->text(), QStringLiteral("release"));
    // The options can be reached with the Tab key, not just with the mouse.
    EXPECT_NE(options[0]->focusPolicy() & Qt::TabFocus, 0);

    options[1]->click();
    // The strip goes away with the click itself, without waiting for the agent to react.
    EXPECT_FALSE(strip->isVisible());
    // Becoming idle already shows that a reply with id 60 arrived, because the scenario holds back
    // the completion until then.
    ASSERT_TRUE(waitStatus(SessionStatus::idle));
    bool answered = false;
    const QList<test::FakeAgentRun> runs = fake.runs();
    for (const QJsonObject &m : runs.back().messages) {
        // A message with an id but no method is a response, which tells the answer apart from
        // requests the client sends under ids of its own.
        if (!m.contains(QStringLiteral("method")) && m.value(QStringLiteral("id")).toInt() == 60)
            answered = QJsonDocument(m).toJson().contains("release");
    }
    EXPECT_TRUE(answered) << "the agent received the option's label";
    bool noted = false;
    // The answer also leaves a note in the timeline. Other notes may be present, so one match
    // anywhere is enough.
    for (const TimelineEntry &entry : session->entries())
        if (auto note = entry.as<NoteEntry>())
            noted = noted || note->text() == QStringLiteral("Answered agent question.");
    EXPECT_TRUE(noted);
}

TEST_F(ChatStripsTest, SelectionSurvivesTheAgentsStreaming)
{
    auto item = [](const char *type, const QJsonObject &fields) {
        return QJsonObject{{"out", QJsonObject{{"type", type}, {"item", fields}}}};
    };
    // The reasoning item is complete before the first gate, so the text to be selected stays the
    // same while the message after it grows in two steps.
    fake.setScenario(QJsonObject{{"exec", QJsonArray{
        QJsonObject{{"out", QJsonObject{{"type", "turn.started"}}}},
        item("item.completed", {{"id", "r1"}, {"type", "reasoning"}, {"text", "Looking at the parser"}}),
        item("item.started", {{"id", "m1"}, {"type", "agent_message"}, {"text", "Part one"}}),
        QJsonObject{{"gate", "more"}},
        item("item.updated", {{"id", "m1"}, {"type", "agent_message"}, {"text", "Part one and part two"}}),
        QJsonObject{{"gate", "end"}},
        item("item.completed", {{"id", "m1"}, {"type", "agent_message"}, {"text", "Part one and part two, done"}}),
        QJsonObject{{"out", QJsonObject{{"type", "turn.completed"}}}},
    }}});
    show();
    sendToAgent(QStringLiteral("stream please"));
    // The selection view is opened once the first part has arrived, so there is text to select
    // while the turn is held at the gate.
    ASSERT_TRUE(test::waitUntil([&] {
        return session->selectableTranscript().contains(QStringLiteral("Part one"));
    }));
    view->set(ChatView::Flag::showTranscriptSelection, true);
    TranscriptSelectionView *selection = view->selectionView();
    ASSERT_TRUE(selection);
    SelectableTranscriptText *text = selection->text();
    const QString word = QStringLiteral("Looking at the parser");
    const int at = text->toPlainText().indexOf(word);
    // indexOf() gives -1 when the text is missing, which is not a valid cursor position.
    ASSERT_GE(at, 0);
    QTextCursor cursor(text->document());
    cursor.setPosition(at);
    // KeepAnchor leaves the anchor at the start and moves the position alone, which selects the
    // whole phrase.
    cursor.setPosition(at + word.size(), QTextCursor::KeepAnchor);
    text->setTextCursor(cursor);

    // Compared at the end: the count has to have grown, otherwise the selection would have
    // survived simply because the text was not rebuilt.
    const int rebuilds = selection->rebuildCount();
    fake.openGate(QStringLiteral("more"));
    // Waits for the new text to reach the view before the selection is checked, so the check comes
    // after the update.
    ASSERT_TRUE(test::waitUntil([&] { return text->toPlainText().contains(QStringLiteral("part two")); }));
    EXPECT_EQ(text->textCursor().selectedText(), word);
    fake.openGate(QStringLiteral("end"));
    ASSERT_TRUE(waitStatus(SessionStatus::idle));
    ASSERT_TRUE(test::waitUntil([&] { return text->toPlainText().contains(QStringLiteral("done")); }));
    EXPECT_EQ(text->textCursor().selectedText(), word);
    EXPECT_GT(selection->rebuildCount(), rebuilds);
}
