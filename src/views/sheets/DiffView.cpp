/*
 * Fills a text view with a diff and works out the colours of one line at a time, when the base
 * class asks for them.
 */
#include "views/sheets/DiffView.h"

#include "theme/Theme.h"
#include "views/components/DiffGlance.h"
#include "protocol/TextLimits.h"

#include <QTextBlock>

namespace quelvar {

DiffView::DiffView(QWidget *parent) : LazyColouredTextView(parent)
{
    setWordWrapMode(QTextOption::NoWrap);
    setUndoRedoEnabled(false);
}

void DiffView::setDiff(const QString &diff)
{
    setPlainText(text::withLongLinesCut(diff));
    // Counted after setPlainText, so the number is that of the new text's lines.
    resetColours(document()->blockCount());
}

// Testing single UTF-16 units is enough: both ranges lie below the surrogates, so no half of a
// pair can match.
bool DiffView::hasDirectionControl(QStringView line)
{
    for (const QChar c : line) {
        const char16_t u = c.unicode();
        if ((u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069))
            return true;
    }
    return false;
}

QList<QTextLayout::FormatRange> DiffView::formatsFor(const QTextBlock &block) const
{
    const QString text = block.text();
    if (text.isEmpty())
        return {};
    QTextCharFormat format;
    format.setForeground(Theme::color(DiffText::lineRole(text)));
    if (hasDirectionControl(text))
        format.setBackground(Theme::color(ColorRole::warning, directionWarningOpacity));
    return {{0, int(text.size()), format}};
}

} // namespace quelvar
