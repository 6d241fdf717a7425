/*
 * Builds and fills the small widgets that rows are put together from: symbol icons, diff counts,
 * link-like buttons, caption documents and scrolling text boxes. The functions keep no state
 * between calls, and a widget made here belongs to the parent the caller passes. A count label is
 * made hidden and stays so until `showStats` gives it counts.
 */
#include "views/transcript/StepRowParts.h"

#include "theme/Symbols.h"
#include "views/components/RichText.h"
#include "views/components/SymbolIcon.h"

#include <QApplication>
#include <QClipboard>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextDocument>

namespace quelvar::steprow {

namespace {

// "+12  −3" with the counts coloured; empty without counts.
QString statsText(const std::optional<DiffCounts> &counts)
{
    if (!counts)
        return {};
    return u'+' + QString::number(counts->first) + QStringLiteral("  \u2212") + QString::number(counts->second);
}

QString statsHtml(const std::optional<DiffCounts> &counts)
{
    if (!counts)
        return {};
    // The arguments fill the numbered markers from the lowest up, so the calls must keep this
    // order. Counts of 12 and 3 give a green-role +12 and a danger-role −3.
    return QStringLiteral("<span style=\"color:%1\">+%2</span>&nbsp;&nbsp;<span style=\"color:%3\">\u2212%4</span>")
        .arg(Brand::success().name())
        .arg(counts->first)
        .arg(Brand::danger().name())
        .arg(counts->second);
}

} // namespace

SymbolIcon *rowSymbol(const QString &symbol, int size, const ThemeColor &color, QWidget *parent)
{
    auto *icon = new SymbolIcon(symbol, size, color, parent);
    icon->setFixedWidth(iconBox);
    return icon;
}

std::shared_ptr<QTextDocument> spacedCaptionDocument(const QString &text, qreal lineSpacing)
{
    auto document = std::make_shared<QTextDocument>();
    document->setUndoRedoEnabled(false);
    document->setDocumentMargin(0);
    document->setDefaultFont(Fonts::style(TextStyle::caption));
    QTextCursor cursor(document.get());
    QTextBlockFormat block;
    block.setLineHeight(lineSpacing, QTextBlockFormat::LineDistanceHeight);
    cursor.setBlockFormat(block);
    QString lines = text;
    // A cursor turns an inserted line feed into a new block, and the line distance set above
    // belongs to this one block. Line separators break the lines inside it, so they all keep the
    // spacing.
    lines.replace(u'\n', QChar::LineSeparator);
    RichText::insertBreakingLongRuns(cursor, lines, QTextCharFormat());
    return document;
}

QLabel *statsLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::RichText);
    label->setFont(Fonts::monospaced(11, QFont::Medium));
    label->hide();
    return label;
}

void showStats(QLabel *label, const std::optional<DiffCounts> &counts)
{
    label->setText(statsHtml(counts));
    // The label's own text is markup; this copy lets a reader get the counts without parsing it.
    label->setProperty("plain", statsText(counts));
    label->setVisible(counts.has_value());
}

QPushButton *linkButton(const QString &text, TextStyle style, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setFont(Fonts::style(style));
    button->setCursor(Qt::PointingHandCursor);
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, Brand::accent());
    button->setPalette(palette);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0 2px; }"));
    button->setAccessibleName(text);
    return button;
}

void copyToClipboard(const QString &text)
{
    QClipboard *clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

// A command without an exit code has not failed, so a running one gives false, as does code 0;
// code 1 gives true.
bool exitedWithFailure(const CommandEntry &command) { return command.exitCode() && *command.exitCode() != 0; }

void setUpTextBox(QScrollArea *box, QWidget *content, bool vertical)
{
    box->setFrameShape(QFrame::NoFrame);
    // The scroll area takes ownership of the content here and turns its background filling on, so
    // the call that turns it off has to come later.
    box->setWidget(content);
    // The box fills its content by default: the panel shows through instead.
    content->setAutoFillBackground(false);
    // The content keeps its own size instead of the box's width, which is what lets a long line
    // run past the edge and scroll.
    box->setWidgetResizable(false);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    box->setVerticalScrollBarPolicy(vertical ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    box->viewport()->setAutoFillBackground(false);
    box->setAutoFillBackground(false);
}

} // namespace quelvar::steprow
