// Long prompts and replies in the transcript: the view holding the text is as
// tall as the text, no ancestor cuts it, and its last line is at its bottom,
// while the height is estimated and once it is exact.

#include "ConversationFixture.h"

#include "views/components/ProseStyle.h"
#include "views/components/ProseView.h"
#include "views/transcript/AssistantView.h"
#include "views/transcript/TurnView.h"

#include <QFontMetrics>

#include <optional>
#include <sstream>

namespace quelvar {
namespace {

// Ordinary words, `length` characters in all, ending in a word found
// nowhere else.
QString longText(int length)
{
    static const QString marker = QStringLiteral(" THE-END");
    QString text;
    for (int n = 0; text.size() < length; ++n)
        text += QStringLiteral("word%1 ").arg(n % 97);
    text.truncate(length - marker.size());
    return text + marker;
}

// Why `view` does not end with its text's last line in full sight, or
// nothing when it does.
std::optional<std::string> endProblem(ProseView &view, QWidget &row)
{
    const int width = view.width();
    const int height = view.height();
    const int line = QFontMetrics(ProseStyle::body().font()).lineSpacing();
    const int end = view.textLength();
    std::ostringstream out;
    // Every ancestor up to the row holds the whole view.
    for (QWidget *w = &view; w != &row; w = w->parentWidget()) {
        if (!w->parentWidget()->rect().contains(w->geometry())) {
            out << w->metaObject()->className() << " at " << w->geometry().y() << "+" << w->geometry().height()
                << " is cut by its parent of height " << w->parentWidget()->height();
            return out.str();
        }
    }
    // The line at the view's bottom is the text's last: its top is in the
    // bottom line's band, and the view's last pixels hold it, not a gap.
    const int inLastLine = view.positionAt(QPointF(width - 1, height - line + 3));
    if (inLastLine != end) {
        out << "the line at the view's bottom ends at " << inLastLine << " of " << end << " (height " << height
            << ")";
        return out.str();
    }
    if (view.positionAt(QPointF(0, height - 3)) >= end) {
        out << "the view's last pixels hold no text (height " << height << ")";
        return out.str();
    }
    return std::nullopt;
}

class LongProseEndTest : public test::ConversationFixture {
protected:
    // `text` as a prompt, or as the reply to a short one, in a column laid
    // out once: long prose is still estimated.
    void showText(const QString &text, bool inReply)
    {
        QList<TimelineEntry> entries;
        if (inReply) {
            entries << TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("Write it out.")));
            entries << TimelineEntry(reply(QStringLiteral("a1"), text));
        } else {
            entries << TimelineEntry(std::make_shared<UserEntry>(text));
        }
        session->setEntries(entries);
        view = std::make_unique<ConversationView>(session.get(), nullptr);
        view->resize(900, 700);
        view->show();
        view->relayoutNow();
    }

    // Runs the event loop until `prose` is measured exactly and the column
    // has taken its height.
    void measureExactly(ProseView &prose)
    {
        ASSERT_TRUE(test::waitUntil([&] {
            view->relayoutNow();
            return !prose.isEstimating();
        }));
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::processEvents();
            view->relayoutNow();
        }
    }

    // The row of the only turn and its longest prose view.
    std::pair<TurnView *, ProseView *> shown()
    {
        const QList<TurnView *> rows = view->builtRows();
        if (rows.isEmpty())
            return {nullptr, nullptr};
        ProseView *longest = nullptr;
        for (ProseView *prose : rows.first()->findChildren<ProseView *>()) {
            if (!longest || prose->textLength() > longest->textLength())
                longest = prose;
        }
        return {rows.first(), longest};
    }
};

TEST_F(LongProseEndTest, ALongPromptOrReplyEndsWithItsLastLineEstimatedAndExact)
{
    for (const int length : {32'001, 40'000, 100'000, 200'000}) {
        for (const bool inReply : {false, true}) {
            SCOPED_TRACE(testing::Message() << length << (inReply ? " in a reply" : " in a prompt"));
            showText(longText(length), inReply);
            auto [row, prose] = shown();
            ASSERT_TRUE(prose && prose->plainText().endsWith(QStringLiteral("THE-END"))) << "no prose view holds the text";
            if (prose->isEstimating()) {
                const auto problem = endProblem(*prose, *row);
                EXPECT_FALSE(problem) << "estimated: " << *problem;
            }

            measureExactly(*prose);
            const auto problem = endProblem(*prose, *row);
            EXPECT_FALSE(problem) << "exact: " << *problem;
            view.reset();
        }
    }
}

// A word of `length` characters of a base64 alphabet, with a zero-width
// space of its own in it.
QString longWord(int length)
{
    static const QString alphabet = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
    QString word;
    word.reserve(length);
    for (int i = 0; i < length; ++i)
        word += i == 700 ? QChar(0x200B) : alphabet[(i * 7 + i / 64) % alphabet.size()];
    return word;
}

// The lines `view` shows, top to bottom, as their text.
QStringList shownLines(ProseView &view)
{
    QStringList lines;
    int lineStart = 0;
    // A line is taller than three pixels.
    for (int y = 0; y < view.height(); y += 3) {
        const int at = view.positionAt(QPointF(0, y));
        if (at > lineStart) {
            lines << view.textIn({lineStart, at});
            lineStart = at;
        }
    }
    if (lineStart < view.textLength())
        lines << view.textIn({lineStart, view.textLength()});
    return lines;
}

TEST_F(LongProseEndTest, ALongWordFillsEveryLineButItsLast)
{
    // A long word in a prompt and in a reply, shorter and longer than a page:
    // every line but the last is full, the next character would not fit.
    const QFontMetricsF metrics(ProseStyle::body().font());
    for (const int length : {2'000, 20'000, 100'000}) {
        for (const bool inReply : {false, true}) {
            SCOPED_TRACE(testing::Message() << length << (inReply ? " in a reply" : " in a prompt"));
            const QString word = longWord(length);
            showText(word, inReply);
            auto [row, prose] = shown();
            ASSERT_TRUE(prose) << "no prose view holds the word";
            measureExactly(*prose);

            const QStringList lines = shownLines(*prose);
            ASSERT_GT(lines.size(), 2);
            EXPECT_EQ(lines.join(QString()), word);
            for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
                const QString withNext = lines[i] + lines[i + 1].front();
                // A glyph's bearing may take the last pixel or two.
                ASSERT_GT(metrics.horizontalAdvance(withNext), prose->width() - 2)
                    << "line " << i << " of " << lines.size() << " holds " << lines[i].size()
                    << " characters and has room for more";
            }
            EXPECT_FALSE(endProblem(*prose, *row));
            view.reset();
        }
    }
}

} // namespace
} // namespace quelvar
