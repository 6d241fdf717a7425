/*
 * Checks that views which show text without wrapping lay out a very long line by its start alone
 * and keep the lines around it in place. The same three lines go into each view in turn. For the
 * code block, the diff sheet and the source preview, the blocks of the document are read back,
 * stripped of the prefix the view adds and compared with the source lines. The changes panel is
 * judged by its width hint and by what it copies instead, and the code block's copy button must
 * also yield the whole text.
 */
#include "protocol/TextLimits.h"
#include "views/changes/DiffTextView.h"
#include "views/components/CodeBlock.h"
#include "views/sheets/DiffView.h"
#include "views/transcript/SourcePreview.h"

#include <QApplication>
#include <QClipboard>
#include <QFile>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QToolButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>

#include <gtest/gtest.h>

#include <functional>

namespace quelvar {
namespace {

// The lines of `text` as a view of it laid them out.
QStringList linesOf(const QTextDocument &document)
{
    QStringList lines;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next())
        lines.append(block.text());
    return lines;
}

// What an unwrapped view lays out of `lines`: a line that goes on and on by
// its first screens, the others whole, each in its place.
void expectShownByFirstScreens(const QStringList &shown, const QStringList &lines)
{
    // The loop indexes both lists by the same number, so unequal sizes must end the helper here.
    // The assertion returns from this helper only; the calling test goes on.
    ASSERT_EQ(shown.size(), lines.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        if (lines[i].size() <= text::unwrappedLineUnits) {
            EXPECT_EQ(shown[i], lines[i]) << "line " << i;
        } else {
            // The extra unit is the ellipsis that stands for the cut part.
            EXPECT_LE(shown[i].size(), text::unwrappedLineUnits + 1) << "line " << i;
            EXPECT_TRUE(shown[i].endsWith(QChar(0x2026))) << "line " << i;
            // Without its ellipsis, the shown text must be an exact prefix of the source line.
            EXPECT_TRUE(lines[i].startsWith(shown[i].chopped(1))) << "line " << i;
        }
    }
}

TEST(UnwrappedViews, ALineThatGoesOnAndOnIsLaidOutByItsFirstScreensAndCopiedWhole)
{
    // A minified line of a megabyte between ordinary ones, in each view that
    // shows text without wrapping: laying the whole line out would hold the
    // window for seconds.
    const QString longLine = QStringLiteral("var a=1;").repeated(128 * 1024);
    // The long line holds 8 × 131,072 = 1,048,576 characters. It sits in the middle so that a lost
    // or shifted neighbour shows up as well.
    const QStringList lines{QStringLiteral("first"), longLine, QStringLiteral("last")};

    {
        SCOPED_TRACE("code block");
        const QString code = lines.join(u'\n');
        CodeBlock block(code, std::nullopt);
        auto *view = block.findChild<QPlainTextEdit *>(QStringLiteral("codeBlock.code"));
        ASSERT_NE(view, nullptr);
        expectShownByFirstScreens(linesOf(*view->document()), lines);
        block.copyButton()->click();
        EXPECT_EQ(QApplication::clipboard()->text(), code);
    }
    {
        SCOPED_TRACE("diff sheet");
        DiffView view;
        view.setDiff(QStringLiteral("@@ -1 +1 @@\n+") + lines.join(QStringLiteral("\n+")));
        QStringList shown = linesOf(*view.document());
        ASSERT_FALSE(shown.isEmpty());
        // The hunk header has a block of its own. Once it and each line's leading plus sign are
        // gone, the blocks match the source lines one to one.
        shown.removeFirst();
        for (QString &line : shown)
            line.remove(0, 1);
        expectShownByFirstScreens(shown, lines);
    }
    {
        SCOPED_TRACE("a file's source");
        QTemporaryDir folder;
        QFile file(folder.filePath(QStringLiteral("bundle.js")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(lines.join(u'\n').toUtf8());
        file.close();
        SourceReference reference;
        reference.fileURL = QUrl::fromLocalFile(file.fileName());
        const SourcePreview::Loaded loaded = SourcePreview::read(reference);
        ASSERT_TRUE(loaded.numbered);
        ASSERT_NE(loaded.document, nullptr);
        QStringList shown = linesOf(*loaded.document);
        for (QString &line : shown)
            line.remove(QRegularExpression(QStringLiteral("^ *\\d+  "))); // the line numbers
        expectShownByFirstScreens(shown, lines);
    }
    {
        SCOPED_TRACE("changes panel");
        DiffTextView view;
        std::vector<DiffLine> diff{{DiffLine::Kind::hunk, QStringLiteral("@@ -1 +1,3 @@")}};
        for (const QString &line : lines)
            diff.push_back({DiffLine::Kind::addition, u'+' + line});
        view.setLines(diff);
        const qreal advance = QFontMetricsF(view.font()).horizontalAdvance(u'x');
        // The hint may exceed the limit by a hundred characters for whatever surrounds the text,
        // while the full line would need over a million.
        EXPECT_LT(view.sizeHint().width(), (text::unwrappedLineUnits + 100) * advance);
        view.resize(800, 200);
        view.show();
        QApplication::processEvents();
        view.selectAll();
        view.copy();
        EXPECT_EQ(QApplication::clipboard()->text(), view.table().text()) << "a copy takes the line whole";
        EXPECT_TRUE(view.table().text().contains(longLine));
    }
}

} // namespace
} // namespace quelvar
