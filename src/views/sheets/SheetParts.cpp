/*
 * Builds the pieces that sheets have in common: header insets, the closing button and a waiting
 * page.
 */
#include "views/sheets/SheetParts.h"

#include "theme/Fonts.h"
#include "views/shell/ThemedLabel.h"
#include "views/transcript/Spinner.h"

#include <QBoxLayout>
#include <QPushButton>
#include <QStackedWidget>

namespace quelvar::SheetParts {

namespace {

constexpr int spinnerSize = 22;

} // namespace

void padHeader(QBoxLayout *header)
{
    header->setContentsMargins(headerPadding, headerPadding, headerPadding, headerPadding);
}

QPushButton *doneButton(const QString &objectName, QWidget *parent)
{
    auto *done = new QPushButton(QStringLiteral("Done"), parent);
    done->setObjectName(objectName);
    // Push buttons in a dialog are auto-default unless told otherwise, and Return could then press
    // this one.
    done->setAutoDefault(false);
    return done;
}

QWidget *addSpinnerPage(QStackedWidget *stack, const QString &spinnerName, const QString &label)
{
    auto *page = new QWidget(stack);
    auto *box = new QVBoxLayout(page);
    // This stretch and the equal one at the end share the spare height, which centres the spinner
    // and label together.
    box->addStretch(1);
    auto *spinner = new Spinner(spinnerSize, page);
    spinner->setObjectName(spinnerName);
    box->addWidget(spinner, 0, Qt::AlignHCenter);
    if (!label.isEmpty())
        box->addWidget(new ThemedLabel(label, ColorRole::textSecondary, Fonts::style(TextStyle::callout), page), 0,
                       Qt::AlignHCenter);
    box->addStretch(1);
    // Adding a page does not switch to it, unless the stack was empty; the caller selects it
    // through the returned pointer.
    stack->addWidget(page);
    return page;
}

} // namespace quelvar::SheetParts
