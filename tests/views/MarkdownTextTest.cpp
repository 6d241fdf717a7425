/*
 * Feeds Markdown to a view in a real, active window and checks what it shows after each change.
 * Several tests call setText repeatedly with a growing text, as a stream would, and compare widget
 * pointers, selections and documents before and after. The other tests cover width, link clicks
 * and recolouring, and there the event loop runs before anything is measured or clicked. Every
 * test builds its own MarkdownTextWindow and reaches the text through segment ids such as
 * "prose-0".
 */
#include "theme/Theme.h"
#include "theme/ThemeController.h"
#include "views/components/CodeBlock.h"
#include "views/components/ExternalLinks.h"
#include "views/components/MarkdownText.h"
#include "views/components/ProseBuilder.h"
#include "views/components/ProseView.h"
#include "views/components/RichText.h"

#include <QApplication>
#include <QTest>
#include <QTextBlock>
#include <QVBoxLayout>

#include <gtest/gtest.h>

namespace quelvar {
namespace {

// The member order matters: window is built first because text takes it as its parent. That parent
// also owns text, so nothing here deletes it.
class MarkdownTextWindow {
public:
    MarkdownTextWindow()
    {
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(text);
        // The stretch takes the spare height, so a short text is not pulled to the full 500
        // pixels.
        layout->addStretch(1);
        window.resize(700, 500);
        window.show();
        QApplication::setActiveWindow(&window);
        // Activation arrives through the event loop, hence the wait. ASSERT_TRUE would not compile
        // here, since it returns a value from a constructor.
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    // Gives null when the segment is not a ProseView, as for "code-1".
    ProseView *prose(const QString &id) const { return qobject_cast<ProseView *>(text->segmentWidget(id)); }

    QWidget window;
    MarkdownText *text = new MarkdownText(&window);
};

TEST(MarkdownTextView, AStreamedUpdateKeepsEarlierPiecesAndTheirSelection)
{
    MarkdownTextWindow w;
    // The fence splits this into three pieces. The number in an id counts pieces of both kinds, so
    // the prose after "code-1" is "prose-2". The text stops in the middle of a word on purpose.
    const QString start = QStringLiteral("First paragraph here.\n\n```sh\nmake\n```\n\nThe last para");
    w.text->setText(start);
    ASSERT_EQ(w.text->segmentIds(), (QStringList{"prose-0", "code-1", "prose-2"}));
    ProseView *first = w.prose("prose-0");
    ASSERT_NE(first, nullptr);
    first->setSelection(0, 5);
    QWidget *code = w.text->segmentWidget("code-1");
    ProseView *last = w.prose("prose-2");

    // "para" and "graph grows" join into one word, so the last piece has to change its text while
    // keeping its widget.
    w.text->setText(start + QStringLiteral("graph grows"));
    EXPECT_EQ(w.prose("prose-0"), first);
    EXPECT_EQ(first->selectedText(), "First");
    EXPECT_EQ(w.text->segmentWidget("code-1"), code);
    EXPECT_EQ(w.prose("prose-2"), last);
    EXPECT_EQ(last->plainText(), "The last paragraph grows");

    // The first piece is still "prose-0", so its widget is reused although its whole text is
    // replaced.
    w.text->setText(QStringLiteral("Only prose now"));
    EXPECT_EQ(w.text->segmentIds(), QStringList{"prose-0"});
    EXPECT_EQ(w.prose("prose-0"), first);
    w.text->setText(QString());
    EXPECT_TRUE(w.text->segmentIds().isEmpty());
}

TEST(MarkdownTextView, StreamedFlushesRenderAsTheWholeTextWould)
{
    // Texts streamed in uneven flushes: a paragraph growing into a list, a
    // heading finished mid-flush, a list item continued, a quote, blocks
    // that change kind as they grow ("1" becomes "1. item").
    const QStringList texts{
        QStringLiteral("# Title\n\nA paragraph with **bold** and a [link](https://example.com).\n\n"
                       "- one\n- two `code`\n  - nested\n\n1. first\n2. second\n\n> quoted *text*\n\nEnd."),
        QStringLiteral("Intro line\nstill intro\n## Late heading\nmore text\n\n- a\n- b\n\n10. ten"),
    };
    for (const QString &text : texts) {
        MarkdownTextWindow w;
        int flushes = 0;
        // The step runs from 1 to 7 and starts again, so the prefixes end at 0, 1, 3, 6, 10, 15,
        // 21, 28, 29 and so on. The loop stops short of the full length, which is why the whole
        // text is set once more after it.
        for (qsizetype end = 0; end < text.size(); end += 1 + (flushes++ % 7)) {
            w.text->setText(text.left(end));
        }
        w.text->setText(text);
        ASSERT_GT(flushes, 10);
        const auto pieces = MarkdownText::pieces(text);
        // Neither text has a code fence, so the whole of it is one prose piece and "prose-0" shows
        // everything.
        ASSERT_EQ(pieces.size(), 1);
        // Built in one go from the final text, this is the reference that the streamed document
        // must equal.
        const auto fresh = ProseBuilder::build(pieces.first().prose, ProseStyle::body());
        ProseView *shown = w.prose(QStringLiteral("prose-0"));
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->plainText(), fresh->toPlainText()) << text.toStdString();
        // Plain text carries no formats, so the documents are compared as well.
        EXPECT_TRUE(RichText::sameContent(*shown->document(), *fresh)) << text.toStdString();
    }
}

TEST(MarkdownTextView, AFlushKeepsASelectionBeforeWhatChanged)
{
    MarkdownTextWindow w;
    w.text->setText(QStringLiteral("Stable first paragraph.\n\nGrowing"));
    w.text->setText(QStringLiteral("Stable first paragraph.\n\nGrowing more")); // now a document of its own
    ProseView *view = w.prose(QStringLiteral("prose-0"));
    ASSERT_NE(view, nullptr);
    view->setSelection(0, 6);
    w.text->setText(QStringLiteral("Stable first paragraph.\n\nGrowing more and more"));
    EXPECT_EQ(w.prose(QStringLiteral("prose-0")), view);
    EXPECT_EQ(view->selectedText(), QStringLiteral("Stable"));
    // The first paragraph has 23 characters and its end takes one position, so the second starts
    // at 24 and this range lies inside it. The selected letters stay the same in the next text,
    // but their paragraph changes.
    view->setSelection(30, 35);
    w.text->setText(QStringLiteral("Stable first paragraph.\n\nGrowing more and more, then done."));
    EXPECT_TRUE(view->selectedText().isEmpty()) << "a selection in the changed text goes";
}

TEST(MarkdownTextView, ProsePiecesFillTheWidthOnlyWhenAsked)
{
    MarkdownTextWindow w;
    w.text->setProseWidth(500);
    w.text->setText(QStringLiteral("Short."));
    QApplication::processEvents();
    // Until filling is asked for, the 500 is an upper limit and a short text stays as narrow as
    // its content.
    EXPECT_LT(w.prose("prose-0")->width(), 100);
    w.text->setFillsAvailableWidth(true);
    QApplication::processEvents();
    EXPECT_EQ(w.prose("prose-0")->width(), 500);
}

TEST(MarkdownTextView, LinksGoToTheCodeReferenceHandlerFirst)
{
    QList<QUrl> opened;
    ExternalLinks::ScopedOpener opener([&](const QUrl &url) {
        opened.append(url);
        return true;
    });
    MarkdownTextWindow w;
    QStringList references;
    // Returning true ends the handling of a link. For the other two the handler returns false, and
    // they go on to the next step.
    w.text->onCodeReference = [&](const QString &link) {
        references.append(link);
        return link == QLatin1String("src/main.cpp");
    };
    w.text->setText(QStringLiteral("[main](src/main.cpp) [web](https://example.com) [disk](file:///etc/hosts)"));
    QApplication::processEvents();
    ProseView *view = w.prose("prose-0");
    ASSERT_NE(view, nullptr);

    view->positionAt({0, 0}); // lays the text out at the view's width
    auto click = [&](const QString &href) {
        for (auto it = view->document()->begin().begin(); !it.atEnd(); ++it) {
            if (it.fragment().charFormat().anchorHref() != href)
                continue;
            const QTextLine line = view->document()->begin().layout()->lineAt(0);
            // A fragment's position counts from the start of the document, which equals the
            // position in the line only because this is the first line of the first block. One
            // character and one pixel further on, the point is well inside the link.
            const int x = int(line.cursorToX(it.fragment().position() + 1)) + 1;
            const QPoint p = view->mapTo(&w.window, QPoint(x, int(line.y() + line.height() / 2)));
            QTest::mouseClick(w.window.windowHandle(), Qt::LeftButton, {}, p);
            return;
        }
        ADD_FAILURE() << "no link to " << href.toStdString();
    };
    click("src/main.cpp");
    click("https://example.com");
    click("file:///etc/hosts");
    EXPECT_EQ(references, (QStringList{"src/main.cpp", "https://example.com", "file:///etc/hosts"}));
    // The file link was offered to the handler too, but once refused it is not passed to the
    // opener.
    EXPECT_EQ(opened, QList<QUrl>{QUrl("https://example.com")});
}

TEST(MarkdownTextView, SwitchingToDarkRecoloursRenderedText)
{
    MarkdownTextWindow w;
    w.text->setText(QStringLiteral("Some **prose**"));
    // Looks the document up again on every call, so it also holds if recolouring replaces the
    // document.
    auto colour = [&] { return w.prose("prose-0")->document()->begin().begin().fragment().charFormat().foreground().color(); };
    EXPECT_EQ(colour(), Theme::color(ColorRole::textPrimary, ColorScheme::light));
    ThemeController::apply(ColorScheme::dark);
    QApplication::processEvents();
    // The dark colour is kept and the light scheme restored before comparing, because the scheme
    // is shared by the whole application and later tests expect light.
    const QColor dark = colour();
    ThemeController::apply(ColorScheme::light);
    QApplication::processEvents();
    EXPECT_EQ(dark, Theme::color(ColorRole::textPrimary, ColorScheme::dark));
    EXPECT_EQ(colour(), Theme::color(ColorRole::textPrimary, ColorScheme::light));
}

} // namespace
} // namespace quelvar
