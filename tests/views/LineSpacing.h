#pragma once

#include <QFontMetricsF>
#include <QLabel>
#include <QTextDocument>
#include <QTextLayout>
#include <QWidget>
#include <QtMath>

#include <optional>

namespace quelvar::test {

// The plain text a label shows, whether it holds plain or rich text.
inline QString shownText(const QLabel &label)
{
    if (label.textFormat() == Qt::PlainText || !Qt::mightBeRichText(label.text()))
        return label.text();
    QTextDocument document;
    document.setHtml(label.text());
    return document.toPlainText();
}

// The label under `root` whose text holds `fragment`.
inline QLabel *labelShowing(const QWidget &root, const QString &fragment)
{
    for (QLabel *label : root.findChildren<QLabel *>())
        if (shownText(*label).contains(fragment))
            return label;
    return nullptr;
}

// How much further apart than the font's own line spacing the wrapped lines
// of `label` lie, to the nearest pixel: what a second line adds to the
// label's height, less that line spacing. None when its text does not break
// into two lines.
inline std::optional<int> extraLineSpacing(const QLabel &label)
{
    const QString text = shownText(label);
    const QFontMetricsF metrics(label.font());
    const QMargins margins = label.contentsMargins();
    const int sides = margins.left() + margins.right() + 2 * label.margin();
    const int oneLine = label.heightForWidth(qCeil(metrics.horizontalAdvance(text)) * 2 + sides);
    // A width at which the text breaks into exactly two lines.
    const int width = qRound(metrics.horizontalAdvance(text) * 2 / 3);
    QTextLayout layout(text, label.font());
    QTextOption wrapping;
    wrapping.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(wrapping);
    layout.beginLayout();
    int lines = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        ++lines;
    }
    layout.endLayout();
    if (lines != 2)
        return std::nullopt;

    return qRound(label.heightForWidth(width + sides) - oneLine - metrics.lineSpacing());
}

} // namespace quelvar::test
