#include "views/changes/ReviewTextField.h"
#include "views/chat/composer/ComposerInput.h"
#include "views/components/LongRunWrapping.h"
#include "views/sheets/PromptRow.h"

#include <QApplication>
#include <QPlainTextEdit>

#include <gtest/gtest.h>

#include <functional>

namespace quelvar {
namespace {

TEST(LongRunWrapping, APastedBlobWrapsAnywhereAndWordsWrapAtTheirBoundaries)
{
    // Each field a user types or pastes into: a blob of tens of thousands of
    // characters without a space wraps anywhere (at a word boundary Qt would
    // measure the rest of the blob again for each of its lines), ordinary
    // text wraps between words, and a field goes back once the blob goes.
    struct Case {
        const char *name;
        std::function<QPlainTextEdit *()> make;
    };
    const QList<Case> cases = {
        {"composer", [] { return new ComposerInput; }},
        {"arena prompt", [] { return new PromptField; }},
        {"review comment", [] { return new ReviewTextField(3, 8); }},
    };
    const QString words = QStringLiteral("ordinary words that wrap between them at a narrow width ").repeated(4);
    const QString blob(40'000, u'A');
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<QPlainTextEdit> field(c.make());
        field->resize(300, 120);
        field->show();
        QApplication::processEvents();
        const QTextOption::WrapMode own = field->wordWrapMode();
        ASSERT_NE(own, QTextOption::WrapAnywhere);

        field->insertPlainText(words);
        EXPECT_EQ(field->wordWrapMode(), own);
        field->insertPlainText(blob);
        EXPECT_EQ(field->wordWrapMode(), QTextOption::WrapAnywhere);

        field->selectAll();
        field->insertPlainText(words);
        EXPECT_EQ(field->wordWrapMode(), own) << "the blob is gone";
    }
}

} // namespace
} // namespace quelvar
