/*
 * Drives prose views with simulated mouse and key events and checks what they select, copy, open,
 * measure and draw. The selection tests stack several views in one window, turn text indexes into
 * pixels through the document's own layout, and send events to the window, so a drag can start in
 * one view and end in another. A drag leaves the anchor view's part in selection() and the part of
 * each other view it reaches in span(), while the shared UnifiedTextSelection joins the parts for
 * copying. The later tests set a document, ask for heights, and let the event loop run until
 * estimates become exact before comparing with a layout of the whole document.
 */
#include "HeightCacheCheck.h"
#include "LongestRun.h"
#include "support/Wait.h"

#include "theme/Fonts.h"
#include "views/components/CodeBlock.h"
#include "views/components/ExternalLinks.h"
#include "views/components/MarkdownParser.h"
#include "views/components/ProseBuilder.h"
#include "views/components/ProseView.h"
#include "views/components/UnifiedTextSelection.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QImage>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace quelvar {
namespace {

// The margin is zero and the font fixed so that sizes can be predicted from font metrics alone:
// SizesToItsContent compares the view's width with the advance of the longest line to within one
// pixel.
std::shared_ptr<QTextDocument> plainDocument(const QString &text)
{
    auto document = std::make_shared<QTextDocument>();
    document->setDocumentMargin(0);
    document->setDefaultFont(Fonts::system(13));
    document->setPlainText(text);
    return document;
}

// The point of a view just right of the insertion index `index`.
QPoint pointAt(ProseView *view, int index)
{
    view->positionAt({0, 0}); // lays the text out at the view's width
    // The layout of a block counts from the block's own start, so the document index has
    // block.position() taken off before it is used. In "ab\ncd", index 4 lies in the second block,
    // which starts at 3, and becomes 1.
    const QTextBlock block = view->document()->findBlock(index);
    const QTextLine line = block.layout()->lineForTextPosition(index - block.position());
    const QPointF origin = view->document()->documentLayout()->blockBoundingRect(block).topLeft();
    // Adding 0.5 before toPoint() rounds keeps the pixel to the right of the cursor position, by
    // at most one pixel: 40.0 and 40.3 both give 41, and 40.9 gives 41 too. Rounding alone could
    // put 40.3 at 40, on the side of the character before. Half the line height keeps the point
    // away from the neighbouring lines.
    return QPointF(origin.x() + line.cursorToX(index - block.position()) + 0.5,
                   origin.y() + line.y() + line.height() / 2)
        .toPoint();
}

// A window of prose views stacked with gaps between them, driven through
// its window handle as a user's mouse would.
class Stack {
public:
    // Shows the window and waits for it to become active, so the tests can send events as soon as
    // the constructor returns. The wait is checked with EXPECT because gtest's ASSERT macros
    // return from the function, which a constructor does not allow.
    explicit Stack(const QStringList &texts, int spacing = 24)
    {
        auto *layout = new QVBoxLayout(&window);
        layout->setContentsMargins(12, 12, 12, 12);
        layout->setSpacing(spacing);
        for (const QString &text : texts) {
            auto *view = new ProseView(&window);
            view->setDocument(plainDocument(text));
            // Left alignment keeps a view at its hinted width instead of stretching it across the
            // window, which leaves empty space beside it.
            layout->addWidget(view, 0, Qt::AlignLeft);
            views.append(view);
        }
        // The stretch takes the spare height, so the views stay at the top with just the given
        // spacing between them and free space below the last.
        layout->addStretch(1);
        window.resize(420, 320);
        window.show();
        QApplication::setActiveWindow(&window);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    QPoint inWindow(ProseView *view, QPoint local) const { return view->mapTo(&window, local); }
    // The point is worked out afresh at each call, so it follows a view whose document or place in
    // the window has changed since the last one.
    QPoint at(int view, int index) const { return inWindow(views[view], pointAt(views[view], index)); }

    void press(QPoint p, Qt::KeyboardModifiers modifiers = {})
    {
        QTest::mousePress(window.windowHandle(), Qt::LeftButton, modifiers, p);
    }
    void move(QPoint p) { QTest::mouseMove(window.windowHandle(), p); }
    void release(QPoint p) { QTest::mouseRelease(window.windowHandle(), Qt::LeftButton, {}, p); }
    // Presses at `from`, visits the points in order and releases at the last of them. `through`
    // must not be empty, since its last element is where the button goes up.
    void drag(QPoint from, const QList<QPoint> &through)
    {
        press(from);
        for (QPoint p : through)
            move(p);
        release(through.last());
    }

    // Owns the views as its child widgets; `views` holds plain pointers to them, in the order of
    // the texts from top to bottom.
    QWidget window;
    QList<ProseView *> views;
};

// The lengths are 19, 19 and 24, and the expected ranges below are built on them. Index 6 is the
// start of the second word in the first two texts; in the third, 7 ends "charlie" and 8 to 13 is
// "seven".
const QStringList kThree{"alpha one two three", "bravo four five six", "charlie seven eight nine"};

TEST(ProseSelection, ADragUpwardSelectsTheAnchorsStartAndTheTargetsEnd)
{
    Stack stack(kThree);
    // The anchor is at 6 in the second view. Moving to 3 first selects inside that view, and the
    // next point crosses into the view above, so the anchor's part has to grow from {3, 6} to {0,
    // 6} and the upper view takes from 6 to its end at 19.
    stack.drag(stack.at(1, 6), {stack.at(1, 3), stack.at(0, 6)});

    EXPECT_EQ(stack.views[1]->selection(), (TextRange{0, 6}));
    EXPECT_EQ(stack.views[1]->span(), TextRange{});
    EXPECT_EQ(stack.views[0]->span(), (TextRange{6, 19}));
    EXPECT_EQ(stack.views[2]->span(), TextRange{});

    // The key goes to the anchor view alone, yet the copied text holds the parts of both views,
    // top to bottom and with a blank line between them, though the drag ran upward.
    QTest::keyClick(stack.views[1], Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "one two three\n\nbravo ");
}

TEST(ProseSelection, ADragAcrossThreeSelectsTheMiddleWholeAndReturningLeavesOnlyTheAnchor)
{
    Stack stack(kThree);
    stack.press(stack.at(0, 6));
    stack.move(stack.at(1, 2));
    stack.move(stack.at(2, 7));
    // The anchor view is taken from the press to its end, the view in between from 0 to 19, and
    // the last one from its start to the pointer at 7.
    EXPECT_EQ(stack.views[0]->selection(), (TextRange{6, 19}));
    EXPECT_EQ(stack.views[1]->span(), (TextRange{0, 19}));
    EXPECT_EQ(stack.views[2]->span(), (TextRange{0, 7}));
    EXPECT_EQ(UnifiedTextSelection::shared().combinedSelectedText(&stack.window),
              QStringLiteral("one two three\n\nbravo four five six\n\ncharlie"));

    // The button is still down, so this goes on with the same drag. Back inside the anchor view at
    // 10, the range is measured from the press at 6 again, and the other two views must give up
    // their spans.
    stack.move(stack.at(0, 10));
    stack.release(stack.at(0, 10));
    EXPECT_EQ(stack.views[0]->selection(), (TextRange{6, 10}));
    EXPECT_EQ(stack.views[1]->span(), TextRange{});
    EXPECT_EQ(stack.views[2]->span(), TextRange{});
    // With the selection inside one view there is nothing to combine, which is reported as no
    // value and not as an empty string.
    EXPECT_FALSE(UnifiedTextSelection::shared().combinedSelectedText(&stack.window).has_value());
}

TEST(ProseSelection, APointerOffEveryViewSelectsInTheNearest)
{
    Stack stack(kThree, 24);
    const QList<ProseView *> ordered = UnifiedTextSelection::shared().ordered(&stack.window);
    ASSERT_EQ(ordered, stack.views);
    auto top = [&](int i) { return stack.views[i]->mapTo(&stack.window, QPoint(0, 0)).y(); };
    // One past the view's last pixel row, so top(1) - bottom(0) is the exact height of the gap.
    auto bottom = [&](int i) { return top(i) + stack.views[i]->height(); };
    const int middleOfGap = (bottom(0) + top(1)) / 2;
    // The tie case needs a row equally far from both views. With a gap from 40 to 64 the middle is
    // 52, 12 from either side; with a gap from 40 to 63 it would be 51, which is nearer the upper
    // view and would test no tie.
    ASSERT_EQ((top(1) - bottom(0)) % 2, 0) << "the gap has a middle pixel";

    // Each y is in window coordinates, and `expected` is an index into the ordered views. A tie
    // goes to the upper view, and points above the first or below the last view go to that view.
    const struct {
        const char *name;
        int y;
        int expected;
    } cases[] = {
        {"inside the second", top(1) + 2, 1},
        {"above the first", 0, 0},
        {"in a gap nearer the upper", bottom(0) + 3, 0},
        {"in a gap nearer the lower", top(1) - 3, 1},
        {"in the middle of a gap", middleOfGap, 0},
        {"below the last", bottom(2) + 40, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(UnifiedTextSelection::viewIndex(c.y, ordered), c.expected);
    }

    // A drag ending below the last view selects that view to its end.
    stack.drag(stack.at(1, 6), {QPoint(40, bottom(2) + 40)});
    // The anchor view is selected from the press to its end at 19, and the last view from 0 to 24,
    // because the release lies below its text.
    EXPECT_EQ(stack.views[1]->selection(), (TextRange{6, 19}));
    EXPECT_EQ(stack.views[2]->span(), (TextRange{0, 24}));
}

TEST(ProseSelection, ASelectionInOneViewCopiesTheStandardWay)
{
    Stack stack(kThree);
    stack.drag(stack.at(2, 8), {stack.at(2, 13)});
    EXPECT_EQ(stack.views[2]->selectedText(), "seven");
    QTest::keyClick(stack.views[2], Qt::Key_C, Qt::ControlModifier);
    EXPECT_EQ(QApplication::clipboard()->text(), "seven");
    // Only some platforms, such as X11, have a separate selection clipboard, so that half is
    // checked just where it exists.
    if (QApplication::clipboard()->supportsSelection()) {
        EXPECT_EQ(QApplication::clipboard()->text(QClipboard::Selection), "seven");
    }
}

TEST(ProseSelection, APressOutsideEveryProseViewClearsEverySelectionInEveryWindow)
{
    Stack first(kThree);
    // The button and the code block are children of the window but not in its layout, so they are
    // placed by hand and do not move the prose views.
    auto *button = new QPushButton(QStringLiteral("Press"), &first.window);
    button->move(300, 260);
    auto *code = new CodeBlock(QStringLiteral("let x = 1"), QStringLiteral("swift"), &first.window);
    code->setGeometry(200, 200, 200, 50);
    button->show();
    code->show();
    Stack second(kThree);
    QSignalSpy clicks(button, &QPushButton::clicked);

    // Run before each press so that every case starts with something to clear. The ASSERT macros
    // inside return from the lambda only: the test goes on after such a failure.
    auto selectInBoth = [&] {
        first.drag(first.at(0, 0), {first.at(1, 5)});
        // A press in the other window would end this drag selection, so the
        // other window's selection is made directly.
        second.views[2]->setSelection(0, 7);
        ASSERT_EQ(first.views[1]->span(), (TextRange{0, 5}));
        ASSERT_EQ(second.views[2]->selection(), (TextRange{0, 7}));
    };
    // Looks at both windows, although the presses go to the first alone, and at both selection()
    // and span(), since a view may hold its range in either.
    auto nothingSelected = [&] {
        for (const Stack *stack : {&first, &second}) {
            for (ProseView *view : stack->views) {
                EXPECT_TRUE(view->selection().isEmpty());
                EXPECT_TRUE(view->span().isEmpty());
            }
        }
    };

    selectInBoth();
    // The window is 420 wide with margins of 12, so its contents end at x 408 and the point (410,
    // 10) is in the bare margin, on no child widget.
    QTest::mouseClick(first.window.windowHandle(), Qt::LeftButton, {}, QPoint(410, 10));
    nothingSelected();

    selectInBoth();
    QTest::mouseClick(first.window.windowHandle(), Qt::LeftButton, {},
                      button->mapTo(&first.window, button->rect().center()));
    nothingSelected();
    // Clearing must not swallow the press. Of the three clicks in this test just one is aimed at
    // the button, hence a count of exactly 1.
    EXPECT_EQ(clicks.count(), 1) << "the press still reached the button";

    selectInBoth();
    // The text of a scrolling text widget receives the mouse through its viewport, so the click is
    // mapped from there and not from the code block's frame.
    QWidget *codeText = code->codeView()->viewport();
    QTest::mouseClick(first.window.windowHandle(), Qt::LeftButton, {},
                      codeText->mapTo(&first.window, QPoint(5, 5)));
    nothingSelected();
}

TEST(ProseSelection, DraggingPastTheEdgeScrollsTheEnclosingScrollArea)
{
    QWidget window;
    auto *area = new QScrollArea(&window);
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    QList<ProseView *> views;
    for (int i = 0; i < 30; ++i) {
        auto *view = new ProseView;
        view->setDocument(plainDocument(QStringLiteral("reply number %1").arg(i)));
        // The views are created without a parent; adding them to the layout makes them children of
        // `column`, which the scroll area owns after setWidget().
        layout->addWidget(view);
        views.append(view);
    }
    area->setWidget(column);
    area->setWidgetResizable(true);
    (new QVBoxLayout(&window))->addWidget(area);
    window.resize(300, 200);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QWindow *handle = window.windowHandle();
    const QPoint start = views[0]->mapTo(&window, pointAt(views[0], 2));
    // A point 30 pixels below the lower edge of the viewport, straight under the press, in the
    // window's coordinates.
    const QPoint below(start.x(), area->mapTo(&window, QPoint(0, area->viewport()->height() + 30)).y());
    QTest::mousePress(handle, Qt::LeftButton, {}, start);
    QTest::mouseMove(handle, below);
    QTest::mouseRelease(handle, Qt::LeftButton, {}, below);
    // A single move past the edge has to scroll: the test releases right after it and does not
    // wait for further scrolling.
    EXPECT_GT(area->verticalScrollBar()->value(), 0);
    // The anchor stays at index 2 of the first reply even though the contents have moved under the
    // pointer, and that view is selected to its end because the drag left it downward.
    EXPECT_EQ(views[0]->selection(), (TextRange{2, views[0]->textLength()}));
}

TEST(ProseSelection, DoubleClickSelectsAWordAndShiftClickExtends)
{
    Stack stack(kThree);
    // Index 8 is inside "four", which runs from 6 to 10, so the click is well away from a word
    // boundary.
    QTest::mouseDClick(stack.window.windowHandle(), Qt::LeftButton, {}, stack.at(1, 8));
    EXPECT_EQ(stack.views[1]->selectedText(), "four");

    // A plain click first sets the anchor at 0 and replaces the word selection. The shifted press
    // at 10 then moves the other end only, giving {0, 10}, "bravo four".
    stack.press(stack.at(1, 0));
    stack.release(stack.at(1, 0));
    stack.press(stack.at(1, 10), Qt::ShiftModifier);
    stack.release(stack.at(1, 10));
    EXPECT_EQ(stack.views[1]->selectedText(), "bravo four");
}

TEST(ProseSelection, MoreClicksSelectAWordOrALineAndADragGoesOnByThem)
{
    const QString text = QStringLiteral("alpha one two\nbravo three four\ncharlie five six");
    // The unit clicked first stays selected whichever way the drag goes: from "three" back to
    // "bravo" gives "bravo three", not "bravo " alone. Lines carry their line break, except the
    // last line, which has none. A null `dragTo` means that the button goes up where it went down.
    const struct {
        const char *name;
        int clicks;
        const char *dragTo;
        QString selected;
    } cases[] = {
        {"a double click", 2, nullptr, "three"},
        {"a double click dragged on", 2, "four", "three four"},
        {"a double click dragged back", 2, "bravo", "bravo three"},
        {"a double click dragged a line down", 2, "five", "three four\ncharlie five"},
        {"a triple click", 3, nullptr, "bravo three four\n"},
        {"a triple click dragged down", 3, "five", "bravo three four\ncharlie five six"},
        {"a triple click dragged up", 3, "one", "alpha one two\nbravo three four\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A window of its own: no earlier click counts towards this one's.
        Stack stack({text});
        ProseView *view = stack.views[0];
        // One character into the word, so the point is not on its edge, where the word before
        // could be meant as well. It uses the first match in the text, so a word given in the
        // table must not occur earlier in another place.
        auto inside = [&](const char *word) { return pointAt(view, int(text.indexOf(QLatin1String(word))) + 1); };
        const QPoint p = inside("three");
        // The events a window gives a widget for each click: a double click
        // is a press followed by a double-click event.
        QTest::mousePress(view, Qt::LeftButton, {}, p);
        QTest::mouseRelease(view, Qt::LeftButton, {}, p);
        QTest::mousePress(view, Qt::LeftButton, {}, p);
        QTest::mouseDClick(view, Qt::LeftButton, {}, p);
        // The third click is one more press right after the double click, at the same point. Its
        // button stays down, as the second one's does otherwise, so that a drag can go on from it.
        if (c.clicks == 3) {
            QTest::mouseRelease(view, Qt::LeftButton, {}, p);
            QTest::mousePress(view, Qt::LeftButton, {}, p);
        }
        const QPoint end = c.dragTo ? inside(c.dragTo) : p;
        if (c.dragTo)
            QTest::mouseMove(view, end);
        QTest::mouseRelease(view, Qt::LeftButton, {}, end);
        EXPECT_EQ(view->selectedText(), c.selected);
    }
}

std::shared_ptr<QTextDocument> linkDocument()
{
    return ProseBuilder::build(MarkdownParser::blocks(
                                   u"web [docs](https://example.com/docs) file [secret](file:///etc/passwd) "
                                   u"ref [main](src/main.cpp)"),
                               ProseStyle::body());
}

// Returns a document position one character inside the first link with this address, so that a
// point made from it falls on the link and not on its border. It returns -1 when no fragment has
// that address, which callers must check.
int linkIndex(const QTextDocument &document, const QString &href)
{
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            if (it.fragment().charFormat().anchorHref() == href)
                return it.fragment().position() + 1;
        }
    }
    return -1;
}

TEST(ProseSelection, APressOnALinkFollowsItAndStartsNoDrag)
{
    QList<QUrl> opened;
    // Takes the place of the real opener while it is in scope, so addresses are recorded and no
    // browser is started.
    ExternalLinks::ScopedOpener opener([&](const QUrl &url) {
        opened.append(url);
        return true;
    });
    Stack stack({QString()});
    ProseView *view = stack.views[0];
    view->setDocument(linkDocument());
    // The stack was laid out for an empty text. The window has to be resized and the pending
    // layout events delivered before points in the new document match places on the screen.
    stack.window.adjustSize();
    QApplication::processEvents();
    QStringList asked;
    bool handles = false;
    // Returning true means that the owner has dealt with the link, and then nothing may be opened.
    // `handles` is captured by reference, so each case can set the answer.
    view->onLink = [&](const QString &link) {
        asked.append(link);
        return handles;
    };

    // The owner is asked in all four cases, with the address as written. When it declines, the web
    // address is opened, while the file address and the relative reference are not.
    const struct {
        const char *name;
        QString href;
        bool handled;
        QList<QUrl> opens;
    } cases[] = {
        {"handled by the owner", "https://example.com/docs", true, {}},
        {"web address", "https://example.com/docs", false, {QUrl("https://example.com/docs")}},
        {"file address", "file:///etc/passwd", false, {}},
        {"relative reference", "src/main.cpp", false, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        asked.clear();
        opened.clear();
        handles = c.handled;
        const int index = linkIndex(*view->document(), c.href);
        ASSERT_GE(index, 0);
        const QPoint p = stack.at(0, index);
        stack.press(p);
        // Moves three characters along and comes back before the release. On ordinary text this
        // would select something, so an empty selection shows that the press on the link did not
        // begin a drag.
        stack.move(stack.at(0, index + 3));
        stack.release(stack.at(0, index));
        EXPECT_TRUE(view->selection().isEmpty()) << "no drag started";
        EXPECT_EQ(asked, QStringList{c.href});
        EXPECT_EQ(opened, c.opens);
    }
}

TEST(ProseView, SizesToItsContent)
{
    auto document = plainDocument("short\nthe longest line of them\nmid length");
    ProseView view;
    view.setDocument(document);
    const qreal longest = QFontMetricsF(Fonts::system(13)).horizontalAdvance("the longest line of them");
    EXPECT_NEAR(view.sizeHint().width(), longest, 1.0);

    view.setMaximumProseWidth(60);
    // At 60 pixels the long line has to wrap, so the width stops at the limit and the height grows
    // beyond that of the unwrapped text.
    EXPECT_EQ(view.sizeHint().width(), 60);
    EXPECT_GT(view.sizeHint().height(), view.naturalSize().height());

    // An ideal width of 0 is raised to 1, so the hint never has an empty width here. The later 300
    // is returned although the maximum is still 60: an ideal width overrides the maximum.
    view.setIdealWidth(0);
    EXPECT_EQ(view.sizeHint().width(), 1);
    view.setIdealWidth(300);
    EXPECT_EQ(view.sizeHint().width(), 300);
    EXPECT_EQ(view.heightForWidth(50), view.naturalSize().height()) << "an ideal width ignores the offer";
}

TEST(ProseView, MeasuresEachWidthOnceUntilANewText)
{
    ProseView view;
    // The callback is how the shared check changes the text, each time with a new document.
    test::expectHeightCachePerWidth(view, [&](const QString &text) { view.setDocument(plainDocument(text)); });
}

TEST(ProseView, ReadsAsStaticText)
{
    ProseView view;
    view.setDocument(plainDocument("hello there"));
    // Qt keeps the returned interface in its own cache, so the test must not delete it.
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(&view);
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::StaticText);
    EXPECT_EQ(accessible->text(QAccessible::Name), "hello there");
}

TEST(ProseView, LongUnbrokenRunsWrapInShortPiecesAndCopyAsWritten)
{
    // A word far longer than a line, as text and as code, next to ordinary
    // words: the document breaks the long runs into short pieces, so each
    // line is laid out from a bounded run; the text reads back unchanged,
    // zero-width spaces of its own included, whole and from the character
    // after a "<" to the next ">".
    const QString word(100000, u'A');
    // Two code points outside the basic plane, so four QChars. A break put in the wrong place
    // could split a surrogate pair, which would show when the text is read back.
    const QString flag = QStringLiteral("\U0001F1EB\U0001F1F7");
    const QChar zws(0x200B);
    // The part between the brackets is 200 + 1 + 500 = 701 characters, long enough to need breaks
    // of its own around the zero-width space that belongs to the text. Those breaks must go when
    // the text is read, and that space must stay.
    const QString mixed = QString(400, u'a') + u'<' + QString(200, u'a') + zws + QString(500, u'b') + u'>'
                          + QString(300, u'b');
    // `plain` is what the whole view must read as, and `part` what lies between "<" and ">". An
    // empty `part` skips the second check, for texts without brackets.
    struct Case {
        const char *name;
        QString markdown;
        QString plain;
        QString part;
    };
    const QList<Case> cases = {
        {"prose", QStringLiteral("see ") + word + QStringLiteral(" here"), QStringLiteral("see ") + word + QStringLiteral(" here"), {}},
        {"marks and pairs", QString(300, u'e') + QString(80, QChar(0x0301)) + flag.repeated(100),
         QString(300, u'e') + QString(80, QChar(0x0301)) + flag.repeated(100), {}},
        {"code", QStringLiteral("```\n") + word + QStringLiteral("\n```"), word, {}},
        {"zero-width space in a long run", QStringLiteral("see ") + mixed + QStringLiteral(" here"),
         QStringLiteral("see ") + mixed + QStringLiteral(" here"), QString(200, u'a') + zws + QString(500, u'b')},
        {"zero-width space in a long run of code", QStringLiteral("```\n") + mixed + QStringLiteral("\n```"), mixed,
         QString(200, u'a') + zws + QString(500, u'b')},
        {"zero-width spaces in short text", u'a' + zws + QStringLiteral("b <x") + zws + QStringLiteral("y>"),
         u'a' + zws + QStringLiteral("b <x") + zws + QStringLiteral("y>"), u'x' + zws + u'y'},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto document = std::shared_ptr<QTextDocument>(
            ProseBuilder::build(MarkdownParser::blocks(c.markdown), ProseStyle::body()));
        // Taken from the document and not from the view, so it still contains the breaks put in by
        // the builder. The run length is measured on it, and its indexes are the positions that
        // textIn() expects.
        const QString laidOut = document->toPlainText();
        const qsizetype longest = test::longestUnbrokenRun(laidOut);
        EXPECT_LE(longest, 400) << "an unbroken run of " << longest;
        ProseView view;
        view.setDocument(document);
        EXPECT_EQ(view.plainText(), c.plain);
        if (!c.part.isEmpty()) {
            EXPECT_EQ(view.textIn({int(laidOut.indexOf(u'<')) + 1, int(laidOut.indexOf(u'>'))}), c.part);
        }
    }
}

// A prose document of at least `length` characters: `unit` repeated.
std::shared_ptr<QTextDocument> longProse(const QString &unit, int length)
{
    // Whole units are added until the length is reached, so the text may run over by less than one
    // unit. Without a separator in the unit, as with the "A" unit, the result is a single word.
    QString markdown;
    while (markdown.size() < length)
        markdown += unit;
    return std::shared_ptr<QTextDocument>(ProseBuilder::build(MarkdownParser::blocks(markdown), ProseStyle::body()));
}

// Shows `view` at `width` in a scroll area and waits until its height there
// is exact; the area is returned so the view lives on.
std::unique_ptr<QScrollArea> showMeasured(ProseView *view, int width)
{
    view->setIdealWidth(width);
    auto area = std::make_unique<QScrollArea>();
    // The scroll area takes ownership of the view, so callers must keep the returned area for as
    // long as they use the view.
    area->setWidget(view);
    // This height may still be an estimate. The view is resized again after the wait, when
    // heightAt() gives the exact one.
    view->resize(width, view->heightAt(width));
    area->resize(width + 40, 300);
    area->show();
    EXPECT_TRUE(test::waitUntil([&] { return !view->isEstimating(); }));
    view->resize(width, view->heightAt(width));
    return area;
}

TEST(ProseView, ALongTextIsLaidOutAPageAtATimeAndMeasuredExactlyMeanwhile)
{
    // Prose cut between blocks, one long word and one long paragraph cut
    // inside their block: the first height costs two small layouts and is
    // close; the exact one comes from the pages measured while the event
    // loop runs; hits map to the source document's positions.
    constexpr int width = 600;
    struct Case {
        const char *name;
        QString unit;
        int length;
        bool cutBetweenBlocks;
    };
    const QList<Case> cases = {
        {"headings, paragraphs, lists and quotes",
         QStringLiteral("## A heading\n\nA paragraph of ordinary words that wraps over a few lines at the width of "
                        "the view, with **bold** and `code` in it.\n\n- an item\n- another item, long enough to "
                        "wrap onto a second line at the width of this view\n\n> a quote\n\n"),
         48 * 1024, true},
        {"one long word", QString(1000, u'A'), 200 * 1000, false},
        {"one long paragraph", QStringLiteral("word "), 120 * 1024, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const auto document = longProse(c.unit, c.length);
        auto *view = new ProseView;
        view->setDocument(document);
        view->setIdealWidth(width);
        // Asked before the event loop has run, so this is the estimate: it may lay out two pages
        // at most, and has to come within 5 percent of the exact height, such as 1000 pixels in
        // 20000.
        const int first = view->heightAt(width);
        EXPECT_TRUE(view->isPaged());
        EXPECT_LE(view->pageLayoutCount(), 2) << "the first and the last page";
        const auto area = showMeasured(view, width);
        const int exact = view->heightAt(width);
        EXPECT_NEAR(first, exact, exact * 0.05) << "the estimate";

        // The whole document laid out at once, as a short one is.
        document->setTextWidth(width);
        const int whole = int(std::ceil(document->size().height()));
        if (c.cutBetweenBlocks) {
            EXPECT_EQ(exact, whole);
        } else {
            // A page cut inside a block goes on in the line the page before
            // ended; each page's height is rounded up to a pixel.
            EXPECT_GE(exact, whole);
            // Allows about one pixel for each 8 * 1024 characters, plus one. For the long word of
            // 200000 characters that is 24 + 1 = 25 pixels over the whole layout's height.
            EXPECT_LE(exact, whole + c.length / (8 * 1024) + 1) << "a cut moves the lines after it";
        }

        EXPECT_EQ(view->positionAt({0, 0}), 0);
        EXPECT_EQ(view->positionAt(QPointF(width - 1, exact - 1)), view->textLength());
        // Going down the right edge, the position must never step back. A page that mapped its
        // hits with a wrong offset would show as a drop where it begins.
        int last = 0;
        for (int y = 0; y < exact; y += 11) {
            const QPointF point(width - 1, y);
            const int at = view->positionAt(point);
            ASSERT_GE(at, last) << "at y " << y;
            last = at;
            if (c.cutBetweenBlocks) {
                // Both ends of the line are compared with the whole layout. This works only for
                // cuts between blocks, since a cut inside a block moves the lines that follow it.
                for (const QPointF p : {point, QPointF(0, y)})
                    ASSERT_EQ(view->positionAt(p), document->documentLayout()->hitTest(p, Qt::FuzzyHit)) << "at y " << y;
            }
            if (c.unit == QStringLiteral("word ")) {
                // Every line starts with a whole word (below the last line
                // is the end of the text).
                const int lineStart = view->positionAt(QPointF(0, y));
                if (lineStart < view->textLength()) {
                    ASSERT_EQ(view->textIn({lineStart, lineStart + 4}), QStringLiteral("word")) << "at y " << y;
                }
            }
        }

        if (c.cutBetweenBlocks) {
            // Drawn in pages, it looks as the whole document drawn at once.
            QImage paged(width, exact, QImage::Format_ARGB32_Premultiplied);
            view->render(&paged);
            QImage at(width, exact, QImage::Format_ARGB32_Premultiplied);
            // The view's render() paints its window background too, so the reference starts from
            // the same colour and any difference comes from the text.
            at.fill(view->palette().color(QPalette::Window));
            QPainter painter(&at);
            QAbstractTextDocumentLayout::PaintContext context;
            context.palette = view->palette();
            document->documentLayout()->draw(&painter, context);
            // Painting has to be finished before the image is compared.
            painter.end();
            EXPECT_TRUE(paged == at) << "the pages drawn differ from the whole";
        }
    }
}

TEST(ProseView, ALongStreamedTextKeepsItsEarlyPagesAndEndsAsTheWholeText)
{
    // A long reply rendered again from a changed block on, as a stream
    // flushes: the pages before the change keep their measures, and the
    // text ends as tall as the finished text shown at once.
    constexpr int width = 500;
    QString text;
    for (int i = 0; text.size() < 80 * 1024; ++i)
        text += QStringLiteral("Paragraph %1 of a long reply, in words enough to wrap at the width of the view.\n\n").arg(i);
    const QList<MarkdownBlock> blocks = MarkdownParser::blocks(text);

    // Filled by build() with the document position at which each block starts. It turns a block
    // index into the character position that documentEdited() takes.
    QList<int> starts;
    const auto streamed = std::shared_ptr<QTextDocument>(
        ProseBuilder::build(blocks.first(blocks.size() / 2), ProseStyle::body(), &starts));
    auto *view = new ProseView;
    view->setDocument(streamed);
    const auto area = showMeasured(view, width);
    const int measuredBefore = view->pageLayoutCount();
    // Adds seven blocks a round, and the step is cut to the block count so that the last round
    // covers them all. With 1000 blocks it goes 507, 514, up to 997, then 1000. std::min would
    // stay at 1000 from there on, so the break below is what ends the loop.
    for (qsizetype upTo = blocks.size() / 2 + 7; upTo <= blocks.size(); upTo = std::min(upTo + 7, blocks.size())) {
        // The last block grows, new ones follow.
        const qsizetype from =
            ProseBuilder::renderFrom(*streamed, starts, blocks.first(upTo), starts.size() - 1, ProseStyle::body());
        // The view is told where the text changed, not what changed. Pages before that position
        // can keep their measures, which the layout count below depends on.
        view->documentEdited(starts[from]);
        if (upTo == blocks.size())
            break;
    }
    view->heightAt(width);
    ASSERT_TRUE(test::waitUntil([&] { return !view->isEstimating(); }));
    // 80 / 8 = 10 pages for the full text. Measuring everything again even once after the edits
    // would cost about that many layouts, so staying below 10 shows that the early pages were
    // reused.
    const int pages = (80 * 1024) / (8 * 1024);
    EXPECT_LT(view->pageLayoutCount() - measuredBefore, pages) << "the early pages were not measured again";
    EXPECT_EQ(view->plainText(), ProseBuilder::build(blocks, ProseStyle::body())->toPlainText());

    auto *fresh = new ProseView;
    fresh->setDocument(std::shared_ptr<QTextDocument>(ProseBuilder::build(blocks, ProseStyle::body())));
    const auto freshArea = showMeasured(fresh, width);
    // Exact equality, with no tolerance: text that grew in steps may not differ by even a pixel
    // from the same text set at once.
    EXPECT_EQ(view->heightAt(width), fresh->heightAt(width));
}

} // namespace
} // namespace quelvar
