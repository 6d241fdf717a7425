#pragma once

#include <QString>
#include <QTextDocument>

namespace quelvar::test {

// The text a tooltip shows: QToolTip renders a text that might be rich text
// as HTML, and any other text as it is.
inline QString shownToolTip(const QString &tip)
{
    if (!Qt::mightBeRichText(tip))
        return tip;
    QTextDocument document;
    document.setHtml(tip);
    return document.toPlainText();
}

} // namespace quelvar::test
