/*
 * Pictures the prose components: a drag selection across three replies, a whole transcript as
 * selectable text, and a Markdown sample. The replies and the sample go through MarkdownText, with
 * the width set before the text. The transcript takes a filled test session, which the builder
 * turns into text. The selection is set directly on the inner ProseView widgets, so no mouse
 * events are needed.
 */
#include "Tour.h"

#include "views/TranscriptSessionFixture.h"

#include "views/components/Card.h"
#include "views/components/MarkdownText.h"
#include "views/components/ProseView.h"
#include "views/components/SelectableTranscriptText.h"
#include "views/components/TranscriptTextBuilder.h"

#include <QVBoxLayout>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

// The raw string has the delimiter md because the Swift line contains a closing bracket followed
// by a quote, which would end a plain raw string. The backslash in that line also stays as
// written. Leading spaces in the sample count, since nested items and the continuation line depend
// on them.
const QString kSample = QStringLiteral(R"md(# Heading one
## Heading two
### Heading three
#### Heading four
##### Heading five
###### Heading six

A paragraph with *emphasis*, **strong emphasis**, ***both***, ~~strikethrough~~, `inline code` and a
[link to the docs](https://example.com/docs). Raw HTML such as <b>bold</b> and <img src="x.png"> stays as text.
  A continuation line keeps its leading spaces.

- a bullet
- another bullet with `code`
  - a nested bullet
    - nested deeper
1. first step
2. second step
   10) a nested numbered item

> A quoted remark that is long enough to wrap onto a second line inside the column, so its hanging indent shows.

```swift
let answer = 42
print("the answer is \(answer)")
```

```
plain code without a language
```

**A paragraph's bold first line**
---
2025. was its year, and its [link](https://example.com/notes) still links: no line of a paragraph starts a block.

That is every construct.)md");

QWidget *bubble(MarkdownText *text)
{
    CardStyle style;
    style.radius = 12;
    style.padding = 12;
    return new CardFrame(style, text);
}

// Three replies with one drag selection across them: the anchor's own
// selection in the middle bubble, the others highlighted.
QWidget *threeBubbles(TourContext &)
{
    auto *column = new QWidget;
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    const QString replies[] = {
        QStringLiteral("I read the failing test. The parser drops the **last line** when the input has no final "
                       "line feed."),
        QStringLiteral("The fix keeps the remainder after the loop and adds a test for it:\n\n"
                       "- `parseLines` returns the tail\n- the new test covers both endings"),
        QStringLiteral("All 214 tests pass now. Want me to commit the change?"),
    };
    QList<ProseView *> views;
    for (const QString &reply : replies) {
        auto *text = new MarkdownText;
        text->setProseWidth(560);
        text->setText(reply);
        layout->addWidget(bubble(text));
        // The segment widget exists only once the text is set, so this lookup comes last. Each
        // reply must begin with prose for "prose-0" to be found.
        views.append(qobject_cast<ProseView *>(text->segmentWidget(QStringLiteral("prose-0"))));
    }
    // A drag from inside the first reply down into the third.
    views[0]->setSelection(28, views[0]->textLength());
    // Only the first view gets a selection of its own, from position 28, just after "The", to its
    // end. The other two are given spans, and this one covers the whole middle reply.
    views[1]->setSpan({0, views[1]->textLength()});
    // The drag ends inside the third reply: its first 20 characters are "All 214 tests pass n".
    views[2]->setSpan({0, 20});
    return page(column);
}

QWidget *transcriptText(TourContext &)
{
    // The fixture is a local and is gone when this function returns, so the view receives the text
    // built from the session and not the session itself.
    test::TranscriptSession fixture;
    fixture.fillFromSnapshots(3, 5);
    auto *view = new SelectableTranscriptText(TranscriptTextBuilder::build(*fixture.session), true);
    return page(view);
}

QWidget *markdownSample(TourContext &)
{
    auto *text = new MarkdownText;
    text->setProseWidth(640);
    text->setFillsAvailableWidth(true);
    text->setText(kSample);
    return page(text);
}

} // namespace

// These three join the "kit" group, which also holds the component sheet.
QUELVAR_TOUR_SCREEN("kit", "prose-selection", 680, 420, threeBubbles);
QUELVAR_TOUR_SCREEN("kit", "transcript-text", 760, 820, transcriptText);
QUELVAR_TOUR_SCREEN("kit", "markdown", 720, 1100, markdownSample);
