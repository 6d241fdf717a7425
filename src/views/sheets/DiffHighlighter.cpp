#include "views/sheets/DiffHighlighter.h"

#include "theme/Theme.h"
#include "views/components/DiffGlance.h"

#include <QTextCharFormat>

namespace quelvar {

namespace {

// The warning tint behind a line with direction controls.
constexpr qreal directionWarningOpacity = 0.22;

} // namespace

DiffHighlighter::DiffHighlighter(QTextDocument *document) : QSyntaxHighlighter(document) {}

bool DiffHighlighter::hasDirectionControl(QStringView line)
{
    for (const QChar c : line) {
        const char16_t u = c.unicode();
        if ((u >= 0x202a && u <= 0x202e) || (u >= 0x2066 && u <= 0x2069))
            return true;
    }
    return false;
}

void DiffHighlighter::highlightBlock(const QString &text)
{
    QTextCharFormat format;
    format.setForeground(Theme::color(DiffText::lineRole(text)));
    if (hasDirectionControl(text))
        format.setBackground(Theme::color(ColorRole::warning, directionWarningOpacity));
    // An empty line has nothing to colour.
    setFormat(0, int(text.size()), format);
}

} // namespace quelvar
