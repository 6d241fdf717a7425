#pragma once

#include "theme/Fonts.h"

#include <QFont>
#include <QString>

class QBoxLayout;
class QPushButton;
class QStackedWidget;
class QWidget;

namespace quelvar::SheetParts {

// The sheets' title font: the body size, semibold.
inline QFont headlineFont() { return Fonts::style(TextStyle::body, QFont::DemiBold); }

// The header's inset on every side.
inline constexpr int headerPadding = 16;

// Gives a header layout the sheets' inset.
void padHeader(QBoxLayout *header);
// The header's "Done" button; never the default button.
QPushButton *doneButton(const QString &objectName, QWidget *parent);
// A page of `stack` with a spinner centred in it, and `label` under it when
// given.
QWidget *addSpinnerPage(QStackedWidget *stack, const QString &spinnerName, const QString &label = QString());

} // namespace quelvar::SheetParts
