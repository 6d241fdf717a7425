// Long prompts and replies in the transcript: the view holding the text is as
// tall as the text, no ancestor cuts it, and its last line is at its bottom,
// while the height is estimated and once it is exact; a long run in it breaks
// anywhere, the words around it only between words.

#include "ConversationFixture.h"

#include "views/components/ProseStyle.h"
#include "views/components/ProseView.h"
#include "views/components/RichText.h"
#include "views/components/SelectableTranscriptText.h"
#include "views/components/TranscriptTextBuilder.h"
#include "views/transcript/AssistantView.h"
#include "views/transcript/TurnView.h"

#include <QFontMetrics>
#include <QTextBlock>
#include <QTextLayout>
#include <QVBoxLayout>

#include <algorithm>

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

// Ordinary words, about `length` characters, ending with a whole word.
QString words(int length)
{
    static const QString sentence = QStringLiteral("Then check the figures before the release and tell the others. ");
    QString text;
    while (text.size() < length)
        text += sentence;
    return text.trimmed();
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

// The lines of the block of `document` that holds `text`, as their text,
// and the block's font.
std::pair<QStringList, QFont> laidOutLines(const QTextDocument &document, const QString &text)
{
    document.size(); // the whole layout
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const int start = block.position();
        if (RichText::plainText(document, start, start + block.length() - 1) != text)
            continue;
        QStringList lines;
        const QTextLayout *layout = block.layout();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            const int from = start + line.textStart();
            lines << RichText::plainText(document, from, from + line.textLength());
        }
        return {lines, block.begin().fragment().charFormat().font()};
    }
    return {};
}

// Why `lines`, the lines of `text` at `width` in `font`, are not broken as
// they should be, or nothing when they are: a line ends inside an ordinary
// word only when a run of over 256 characters without white space holds
// it, and such a line is full: the run's next character would not fit.
std::optional<std::string> breakProblem(const QString &text, const QStringList &lines, qreal width, const QFont &font)
{
    std::ostringstream out;
    if (lines.join(QString()) != text) {
        out << lines.size() << " lines do not hold the text";
        return out.str();
    }
    struct Run {
        qsizetype start, end;
    };
    QList<Run> runs;
    for (qsizetype i = 0; i < text.size();) {
        qsizetype end = i;
        while (end < text.size() && !text[end].isSpace())
            ++end;
        if (end - i > 256)
            runs.append({i, end});
        i = end + 1;
    }
    const QFontMetricsF metrics(font);
    qsizetype at = 0;
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        at += lines[i].size();
        const bool inRun = std::any_of(runs.begin(), runs.end(), [at](Run r) { return r.start < at && at < r.end; });
        if (!inRun && !text[at - 1].isSpace()) {
            out << "line " << i << " of " << lines.size() << " ends inside a word: \""
                << text.mid(std::max<qsizetype>(0, at - 12), 12).toStdString() << "|" << text.mid(at, 12).toStdString()
                << "\"";
            return out.str();
        }
        // A glyph's bearing may take the last pixel or two.
        if (inRun && metrics.horizontalAdvance(lines[i] + text[at]) <= width - 2) {
            out << "line " << i << " of " << lines.size() << " ends inside a run with room for more: "
                << metrics.horizontalAdvance(lines[i]) << " of " << width;
            return out.str();
        }
    }
    return std::nullopt;
}

TEST_F(LongProseEndTest, ALongRunBreaksAnywhereWhileOrdinaryWordsBreakBetweenWords)
{
    // Runs without white space (a hash, base64) alone, inside ordinary
    // words and twice, in a text shorter and longer than a page; in a
    // prompt, a reply and the select-text view: only a run's lines end
    // inside it, and they are full but its last.
    struct Case {
        const char *name;
        QString text;
    };
    const QList<Case> cases = {
        {"a run alone", longWord(2'000)},
        {"a run alone over a page", longWord(20'000)},
        {"a run alone over many pages", longWord(100'000)},
        {"a run inside ordinary words", words(500) + u' ' + longWord(1'500) + u' ' + words(500)},
        {"two runs", words(300) + u' ' + longWord(900) + u' ' + words(400) + u' ' + longWord(600) + u' ' + words(300)},
        {"a run inside ordinary words over many pages",
         words(30'000) + u' ' + longWord(20'000) + u' ' + words(30'000)},
    };
    enum class Surface { prompt, reply, selectText };
    for (const Case &c : cases) {
        for (const Surface surface : {Surface::prompt, Surface::reply, Surface::selectText}) {
            SCOPED_TRACE(testing::Message() << c.name
                                            << (surface == Surface::prompt  ? " in a prompt"
                                                : surface == Surface::reply ? " in a reply"
                                                                            : " in the select-text view"));
            if (surface == Surface::selectText) {
                session->setEntries({TimelineEntry(std::make_shared<UserEntry>(QStringLiteral("Write it out."))),
                                     TimelineEntry(reply(QStringLiteral("a1"), c.text))});
                QWidget window;
                auto *text = new SelectableTranscriptText(TranscriptTextBuilder::build(*session), false, &window);
                (new QVBoxLayout(&window))->addWidget(text);
                window.resize(700, 600);
                window.show();
                QCoreApplication::processEvents();
                const QTextDocument &document = *text->document();
                const auto [lines, font] = laidOutLines(document, c.text);
                ASSERT_GT(lines.size(), 2);
                const auto problem = breakProblem(c.text, lines, document.textWidth(), font);
                EXPECT_FALSE(problem) << *problem;
                continue;
            }
            showText(c.text, surface == Surface::reply);
            auto [row, prose] = shown();
            ASSERT_TRUE(prose) << "no prose view holds the text";
            measureExactly(*prose);
            const QStringList lines = shownLines(*prose);
            ASSERT_GT(lines.size(), 2);
            const auto problem = breakProblem(c.text, lines, prose->width(), ProseStyle::body().font());
            EXPECT_FALSE(problem) << *problem;
            EXPECT_FALSE(endProblem(*prose, *row));
            view.reset();
        }
    }
}

} // namespace
} // namespace quelvar
