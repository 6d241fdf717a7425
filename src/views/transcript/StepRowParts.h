#pragma once

#include "core/TimelineEntry.h"
#include "theme/Fonts.h"
#include "theme/Theme.h"
#include "views/components/DiffStatsCache.h"
#include "views/components/SymbolIcon.h"

#include <QString>

#include <memory>

class QLabel;
class QPushButton;
class QScrollArea;
class QTextDocument;
class QWidget;

// Small pieces the step rows share.
namespace quelvar::steprow {

// The width every row's leading symbol takes.
inline constexpr int iconBox = 13;

// A symbol in `color`, centred in the icon box.
SymbolIcon *rowSymbol(const QString &symbol, int size, const ThemeColor &color, QWidget *parent);

// `text` as plain text in the caption font for a `ProseView`, its lines
// `lineSpacing` apart; it takes the view's text colour. One paragraph whose
// lines break at the line feeds: copied, the breaks are line feeds again.
std::shared_ptr<QTextDocument> spacedCaptionDocument(const QString &text, qreal lineSpacing);

// A hidden label for "+12  −3" diff counts; `showStats` fills it (the plain
// text is its "plain" property) or hides it without counts.
QLabel *statsLabel(QWidget *parent);
void showStats(QLabel *label, const std::optional<DiffCounts> &counts);

// A flat button in the accent colour that reads as a link.
QPushButton *linkButton(const QString &text, TextStyle style, QWidget *parent);

void copyToClipboard(const QString &text);

bool exitedWithFailure(const CommandEntry &command);

// A frameless, unfilled box that scrolls `content` sideways, and down too
// when `vertical`.
void setUpTextBox(QScrollArea *box, QWidget *content, bool vertical);

} // namespace quelvar::steprow
