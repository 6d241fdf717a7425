/*
 * Searches the document for an overlong run at each change and sets the edit's wrap mode by the
 * result.
 */
#include "views/components/LongRunWrapping.h"

#include "views/components/RichText.h"

#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextDocument>

namespace quelvar::LongRunWrapping {

namespace {

bool holdsLongRun(const QTextDocument &document)
{
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        // The length test comes first because it spares short blocks the copy of their text.
        if (block.length() > longestWrappedRun && RichText::holdsLongRun(block.text(), longestWrappedRun))
            return true;
    }
    return false;
}

} // namespace

void install(QPlainTextEdit *edit)
{
    // Captured once, so the edit's own wrap mode has to be set before install is called.
    const QTextOption::WrapMode own = edit->wordWrapMode();
    // contentsChange comes before the document's layout hears of the edit.
    QObject::connect(edit->document(), &QTextDocument::contentsChange, edit, [edit, own] {
        const QTextOption::WrapMode wanted = holdsLongRun(*edit->document()) ? QTextOption::WrapAnywhere : own;
        if (edit->wordWrapMode() != wanted)
            edit->setWordWrapMode(wanted);
    });
}

} // namespace quelvar::LongRunWrapping
