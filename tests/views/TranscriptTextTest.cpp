/*
 * Tests how a session's transcript becomes one text document and how the widgets around that
 * document behave. The first group shares one filled session, from which each test builds its own
 * document to check wording, typography, colors and the trimming of output. The next tests put
 * documents into a selectable view and check focus, height caching, copying and cursor movement,
 * mostly in a shown window because focus and layout depend on it. The last one checks when Ctrl+A
 * is caught for the whole transcript. Tests that change the shared session or the color scheme set
 * it back before they end.
 */
#include "HeightCacheCheck.h"
#include "LongestRun.h"
#include "TranscriptSessionFixture.h"

#include "theme/Fonts.h"
#include "theme/Theme.h"
#include "views/components/ProseView.h"
#include "views/components/RichText.h"
#include "views/components/SelectableTranscriptText.h"
#include "views/components/TranscriptSelectAllCatcher.h"
#include "views/components/TranscriptTextBuilder.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTextBlock>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace quelvar {
namespace {

// The paragraph whose first line is `line`.
QTextBlock blockStartingWith(const QTextDocument &document, const QString &line)
{
    // A paragraph can hold several lines joined by line separators, so only the part before the
    // first separator is compared. The first match wins, and without a match the returned block is
    // invalid.
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (block.text().section(QChar::LineSeparator, 0, 0) == line)
            return block;
    }
    return {};
}

// Runs the agent's turn once for the whole group, as it is the slow part. The result of fill is
// kept and asserted before each test, so a turn that did not end fails the tests instead of
// letting them compare a partial transcript.
class TranscriptText : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        fixture = new test::TranscriptSession;
        filled = fixture->fill();
    }
    static void TearDownTestSuite()
    {
        // The destructor waits for the queues and processes events, so it has to run while the
        // application object still exists.
        delete fixture;
        fixture = nullptr;
    }
    void SetUp() override { ASSERT_TRUE(filled); }

    static test::TranscriptSession *fixture;
    static bool filled;
};
test::TranscriptSession *TranscriptText::fixture = nullptr;
bool TranscriptText::filled = false;

TEST_F(TranscriptText, SpellsOutEveryEntryKind)
{
    const auto document = TranscriptTextBuilder::build(*fixture->session);
    const QString expected = QStringLiteral("Counting session\n"
                                            "demo \u00B7 model-1\n"
                                            "You\ncount to 121\n"
                                            "Reasoning\nLooking at the numbers\n"
                                            "$ seq 120\n")
        + test::numberedLines(1, 120)
        + QStringLiteral("\n$ seq 121\n"
                         "\u2026 1 earlier output lines omitted\n")
        + test::numberedLines(2, 121)
        + QStringLiteral("\n$ true\n"
                         "Edited\n\n"
                         "Assistant\nCounted **both** ranges.\n"
                         "Error\ndisk full\n"
                         "You\n\n"
                         "Approval\nRun a command?\nrm -rf build\n"
                         "Subagent \u00B7 reviewer\nReview the diff\nLooks fine\n"
                         "Turn stopped.\n");
    // toPlainText turns paragraph and line separators alike into line feeds, so this checks the
    // wording and not which lines share a paragraph.
    EXPECT_EQ(document->toPlainText(), expected);
}

TEST_F(TranscriptText, GivesEachPieceItsTypography)
{
    const auto document = TranscriptTextBuilder::build(*fixture->session);
    const struct {
        QString text;
        qreal size;
        QFont::Weight weight;
        bool mono;
        ColorRole role;
        qreal before;
        qreal after;
    } cases[] = {
        {"Counting session", 16, QFont::Bold, false, ColorRole::textPrimary, 0, 2},
        {"demo \u00B7 model-1", 11, QFont::Normal, false, ColorRole::textTertiary, 0, 10},
        {"Reasoning", 11, QFont::DemiBold, false, ColorRole::textTertiary, 16, 3},
        {"count to 121", 13, QFont::Normal, false, ColorRole::textPrimary, 0, 6},
        {"Looking at the numbers", 12, QFont::Normal, false, ColorRole::textSecondary, 0, 6},
        {"$ seq 120", 11.5, QFont::Normal, true, ColorRole::textPrimary, 0, 6},
        {"\u2026 1 earlier output lines omitted", 10.5, QFont::Normal, true, ColorRole::textTertiary, 0, 6},
        {"2", 11.5, QFont::Normal, true, ColorRole::textSecondary, 0, 6},
        {"disk full", 12, QFont::Normal, false, ColorRole::danger, 0, 6},
        {"Run a command?", 12, QFont::Normal, false, ColorRole::textSecondary, 0, 6},
        {"Turn stopped.", 12, QFont::Normal, false, ColorRole::textTertiary, 0, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        const QTextBlock block = blockStartingWith(*document, c.text);
        ASSERT_TRUE(block.isValid());
        // Only the paragraph's first fragment is examined, which stands for the whole where a
        // paragraph has a single format.
        const QTextCharFormat chars = block.begin().fragment().charFormat();
        // The expected font comes from the same helpers as the theme's fonts, so family and size
        // are compared without naming a platform font.
        const QFont expected = c.mono ? Fonts::monospaced(c.size, c.weight) : Fonts::system(c.size, c.weight);
        EXPECT_DOUBLE_EQ(chars.font().pointSizeF(), expected.pointSizeF());
        EXPECT_EQ(chars.font().weight(), c.weight);
        EXPECT_EQ(chars.font().family(), expected.family());
        EXPECT_EQ(chars.foreground().color(), Theme::color(c.role));
        EXPECT_EQ(block.blockFormat().topMargin(), c.before);
        EXPECT_EQ(block.blockFormat().bottomMargin(), c.after);
        // With the line distance type the 3 is space added between lines and not a line's full
        // height, so the value means something only together with the type checked next.
        EXPECT_EQ(block.blockFormat().lineHeight(), 3);
        EXPECT_EQ(block.blockFormat().lineHeightType(), int(QTextBlockFormat::LineDistanceHeight));
    }
}

TEST_F(TranscriptText, RecolorsForTheSchemeInEffect)
{
    const auto document = TranscriptTextBuilder::build(*fixture->session);
    // The document was built before the switch, so dark colors in it can only come from recolor.
    Theme::setScheme(ColorScheme::dark);
    TranscriptTextBuilder::recolor(*document);
    const QColor prompt = blockStartingWith(*document, "count to 121").begin().fragment().charFormat().foreground().color();
    const QColor error = blockStartingWith(*document, "disk full").begin().fragment().charFormat().foreground().color();
    // The scheme is shared by the whole program, so it is put back as soon as the colors are read.
    // The expectations therefore name the dark scheme explicitly.
    Theme::setScheme(ColorScheme::light);
    EXPECT_EQ(prompt, Theme::color(ColorRole::textPrimary, ColorScheme::dark));
    EXPECT_EQ(error, Theme::color(ColorRole::danger, ColorScheme::dark));
}

TEST_F(TranscriptText, OutputKeepsItsLastLinesInFull)
{
    // An output ending in a line feed has one more, empty, line.
    const QString output = test::numberedLines(1, 120) + u'\n';
    CommandEntry *command = nullptr;
    for (const TimelineEntry &entry : fixture->session->entries()) {
        // A turn's item ids carry its tag after "@".
        if (entry.id().section(u'@', 0, 0) == QLatin1String("c1"))
            command = entry.as<CommandEntry>();
    }
    ASSERT_NE(command, nullptr);
    // The session is shared with the other tests, so the original output is kept and put back
    // right after the text is built, before the expectation can fail.
    const QString before = command->output();
    command->setOutput(output);
    const QString text = TranscriptTextBuilder::build(*fixture->session)->toPlainText();
    command->setOutput(before);
    // The 120 numbers and the empty last line make 121 lines, one over the limit. The "1" is
    // dropped, which leaves 2 to 120 and the empty line. Hence the two line feeds before the next
    // command: one ends "120", the other ends the empty line.
    EXPECT_TRUE(text.contains(QStringLiteral("$ seq 120\n\u2026 1 earlier output lines omitted\n")
                              + test::numberedLines(2, 120) + QStringLiteral("\n\n$ seq 121")));
}

// --- the view

std::unique_ptr<QTextDocument> plainDocument(const QString &text)
{
    auto document = std::make_unique<QTextDocument>();
    document->setPlainText(text);
    return document;
}

TEST(SelectableTranscriptText, TakesTheFocusAfterItAppearsAndSelectsAllWhenAsked)
{
    // Both modes must take the focus, but only the second may select anything.
    for (const bool selectAll : {false, true}) {
        SCOPED_TRACE(selectAll);
        QWidget window;
        auto *layout = new QVBoxLayout(&window);
        auto *other = new QLineEdit(&window);
        layout->addWidget(other);
        window.show();
        QApplication::setActiveWindow(&window);
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
        // Another widget holds the focus first, so finding it on the view later shows that the
        // view took it. The window has to be active, since no widget reports focus in an inactive
        // one.
        other->setFocus();

        auto *view = new SelectableTranscriptText(plainDocument("first line\nsecond line"), selectAll);
        layout->addWidget(view);
        view->show();
        EXPECT_FALSE(view->hasFocus()) << "not before the next turn of the event loop";
        QApplication::processEvents();
        EXPECT_TRUE(view->hasFocus());
        // Each line feed in the plain text starts a new paragraph, and a cursor's selectedText
        // separates paragraphs with U+2029 instead of a line feed.
        EXPECT_EQ(view->textCursor().selectedText(),
                  selectAll ? QStringLiteral("first line\u2029second line") : QString());
    }
}

TEST(SelectableTranscriptText, MeasuresEachWidthOnceUntilTheTextChanges)
{
    SelectableTranscriptText view(plainDocument(QString()));
    // The helper changes the text through this callback, which gives the view a whole new document
    // each time, so the cached heights have to be dropped by setText.
    test::expectHeightCachePerWidth(view, [&](const QString &text) { view.setText(plainDocument(text)); });
}

TEST(SelectableTranscriptText, CopiesPlainTextOnly)
{
    QWidget window;
    auto *view = new SelectableTranscriptText(plainDocument("one\ntwo"), true, &window);
    (new QVBoxLayout(&window))->addWidget(view);
    window.show();
    // The view selects its text only once events are processed, and copy needs that selection.
    QApplication::processEvents();
    view->copy();
    const QMimeData *data = QApplication::clipboard()->mimeData();
    ASSERT_NE(data, nullptr);
    // The whole list is compared, because a stock text edit also offers rich formats such as HTML,
    // which would carry the transcript's fonts and colors into the target.
    EXPECT_EQ(data->formats(), QStringList{"text/plain"});
    EXPECT_EQ(data->text(), "one\ntwo");
}

TEST(SelectableTranscriptText, ALongWordIsLaidOutInShortRunsAndCopiedAsWritten)
{
    // A reply of one long word and a zero-width space of its own: the
    // document breaks the word into short runs (laying one out costs as
    // much as the run a line ends in), and a copy gives back what was
    // written, the written zero-width space too.
    test::TranscriptSession fixture;
    const QString word(100000, u'A');
    const QString written = QStringLiteral("see\u200Bthis ") + word;
    EntrySnapshot reply;
    reply.kind = QStringLiteral("assistant");
    reply.id = QStringLiteral("m1");
    reply.text = written;
    fixture.session->restore(reply);

    auto document = TranscriptTextBuilder::build(*fixture.session);
    // Measured before the document is moved into the view. The plain text still holds the added
    // break characters, so the longest run between them can be counted.
    const qsizetype longest = test::longestUnbrokenRun(document->toPlainText());
    EXPECT_LE(longest, 400) << "an unbroken run of " << longest;

    QWidget window;
    auto *view = new SelectableTranscriptText(std::move(document), true, &window);
    (new QVBoxLayout(&window))->addWidget(view);
    window.show();
    QApplication::processEvents();
    // The word's lines are full but the last: the short runs are no place
    // to end a line early.
    const int width = view->viewport()->width();
    // A line counts as full when two more letters would not fit. With letters 8 wide and a
    // viewport of 600, a line of 585 passes, since 585 + 16 is 601, and one of 583 fails with 599.
    const qreal letter = QFontMetricsF(view->document()->defaultFont()).horizontalAdvance(u'A');
    const QTextBlock block = view->document()->find(QStringLiteral("see")).block();
    ASSERT_TRUE(block.isValid());
    const QTextLayout *layout = block.layout();
    // At least three lines are needed, so that two or more remain to be checked once the last,
    // which may be short, is left out. The first line is checked too, so the long word must start
    // right after "this" and not on a line of its own.
    ASSERT_GT(layout->lineCount(), 2);
    for (int i = 0; i + 1 < layout->lineCount(); ++i)
        ASSERT_GT(layout->lineAt(i).naturalTextWidth() + 2 * letter, width)
            << "line " << i << " of " << layout->lineCount() << " ends early at width "
            << layout->lineAt(i).naturalTextWidth() << " of " << width;

    view->selectAll();
    view->copy();
    // The match is exact, so a single added break left in the copy, or the written zero-width
    // space lost from it, makes it fail.
    EXPECT_TRUE(QApplication::clipboard()->text().contains(QStringLiteral("Assistant\n") + written + u'\n'));
}

TEST(SelectableTranscriptText, EachArrowKeyPressMovesOneCharacterInALongRun)
{
    // The break opportunities after each character of a long run are no
    // place for the cursor to stop: each press moves over one character,
    // with Shift too, both ways.
    test::TranscriptSession fixture;
    // 400 characters in a row without a space. The digits repeat in order, so a selection's text
    // tells which characters the cursor has passed.
    const QString run = QStringLiteral("0123456789").repeated(40);
    EntrySnapshot reply;
    reply.kind = QStringLiteral("assistant");
    reply.id = QStringLiteral("m1");
    reply.text = QStringLiteral("see ") + run;
    fixture.session->restore(reply);
    QWidget window;
    auto *view = new SelectableTranscriptText(TranscriptTextBuilder::build(*fixture.session), false, &window);
    (new QVBoxLayout(&window))->addWidget(view);
    window.show();
    QApplication::processEvents();
    QTextCursor start = view->document()->find(QStringLiteral("see "));
    ASSERT_FALSE(start.isNull());
    // find returns the match selected, with the cursor at its end. Clearing the selection leaves
    // the cursor just before the run's first "0".
    start.clearSelection();
    view->setTextCursor(start);
    const auto shown = [&] {
        const QTextCursor c = view->textCursor();
        // Reads the selection the way a copy does, without the added breaks, so the expected
        // strings hold only written characters.
        return RichText::plainText(*view->document(), c.selectionStart(), c.selectionEnd());
    };
    // Five presses must cover five digits. If the cursor also stopped at the break after each
    // digit, they would reach only "012". The two presses back then shrink the selection from
    // "01234" to "012".
    for (int i = 0; i < 5; ++i)
        QTest::keyClick(view, Qt::Key_Right, Qt::ShiftModifier);
    EXPECT_EQ(shown(), QStringLiteral("01234"));
    for (int i = 0; i < 2; ++i)
        QTest::keyClick(view, Qt::Key_Left, Qt::ShiftModifier);
    EXPECT_EQ(shown(), QStringLiteral("012"));
    // Setting the start cursor again drops the selection. Three plain presses pass "0", "1" and
    // "2", so the next one with Shift must select exactly "3".
    view->setTextCursor(start);
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(view, Qt::Key_Right);
    QTest::keyClick(view, Qt::Key_Right, Qt::ShiftModifier);
    EXPECT_EQ(shown(), QStringLiteral("3"));
}

// --- the select-all catcher

TEST(TranscriptSelectAllCatcher, CatchesCtrlAOnlyOutsideTextInputs)
{
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    auto *edit = new QPlainTextEdit(QStringLiteral("draft"), &window);
    auto *line = new QLineEdit(QStringLiteral("field"), &window);
    auto *button = new QPushButton(QStringLiteral("Send"), &window);
    auto *prose = new ProseView(&window);
    prose->setDocument(std::shared_ptr<QTextDocument>(plainDocument("prose")));
    for (QWidget *w : std::initializer_list<QWidget *>{edit, line, button, prose})
        layout->addWidget(w);
    int triggered = 0;
    auto *catcher = new TranscriptSelectAllCatcher(&window, [&] { ++triggered; });
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

    // Text widgets handle Ctrl+A themselves, so the catcher must leave it to them, and the
    // read-only prose view counts as one. On the button it triggers, but only with Ctrl alone and
    // while the catcher is enabled.
    const struct {
        const char *name;
        QWidget *focus;
        Qt::KeyboardModifiers modifiers;
        bool enabled;
        bool triggers;
    } cases[] = {
        {"plain text edit", edit, Qt::ControlModifier, true, false},
        {"line edit", line, Qt::ControlModifier, true, false},
        {"prose view", prose, Qt::ControlModifier, true, false},
        {"button", button, Qt::ControlModifier, true, true},
        {"with shift", button, Qt::ControlModifier | Qt::ShiftModifier, true, false},
        {"with alt", button, Qt::AltModifier, true, false},
        {"disabled catcher", button, Qt::ControlModifier, false, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The count and the enabled state are set anew for each case, so no case depends on the
        // one before it.
        triggered = 0;
        catcher->setEnabled(c.enabled);
        c.focus->setFocus();
        // The key is sent to the widget directly, so without this check a case could pass with the
        // focus somewhere else.
        ASSERT_TRUE(c.focus->hasFocus());
        QTest::keyClick(c.focus, Qt::Key_A, c.modifiers);
        EXPECT_EQ(triggered, c.triggers ? 1 : 0);
    }
    // Both selections were made in earlier rounds and outlast the later focus changes. They show
    // that the key press reached the widgets and was not merely ignored by the catcher.
    EXPECT_EQ(edit->textCursor().selectedText(), "draft") << "the text edit selected its own text";
    EXPECT_EQ(prose->selectedText(), "prose");
}

} // namespace
} // namespace quelvar
