#include "views/components/RichText.h"

#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

namespace quelvar::RichText {

bool sameContent(const QTextDocument &a, const QTextDocument &b)
{
    if (a.characterCount() != b.characterCount() || a.blockCount() != b.blockCount())
        return false;
    for (QTextBlock x = a.begin(), y = b.begin(); x.isValid() && y.isValid(); x = x.next(), y = y.next()) {
        if (x.length() != y.length() || x.blockFormat() != y.blockFormat() || x.charFormat() != y.charFormat())
            return false;
        QTextBlock::iterator i = x.begin();
        QTextBlock::iterator j = y.begin();
        for (; !i.atEnd() && !j.atEnd(); ++i, ++j) {
            const QTextFragment f = i.fragment();
            const QTextFragment g = j.fragment();
            if (f.length() != g.length() || f.text() != g.text() || f.charFormat() != g.charFormat())
                return false;
        }
        if (i.atEnd() != j.atEnd())
            return false;
    }
    return true;
}

QString plainText(const QTextDocument &document, int start, int end)
{
    QTextCursor cursor(const_cast<QTextDocument *>(&document));
    const int last = document.characterCount() - 1;
    cursor.setPosition(std::clamp(start, 0, last));
    cursor.setPosition(std::clamp(end, 0, last), QTextCursor::KeepAnchor);
    QString text = cursor.selectedText();
    for (QChar &c : text) {
        if (c == QChar::ParagraphSeparator || c == QChar::LineSeparator)
            c = u'\n';
    }
    // The zero-width spaces the prose builder adds to long runs go; the text
    // is copied as it was written.
    text.remove(QChar(0x200B));
    return text;
}

QString toolTipText(const QString &plain)
{
    return QStringLiteral("<p style='white-space:pre'>%1</p>").arg(plain.toHtmlEscaped());
}

} // namespace quelvar::RichText
