/*
 * Shows a piece of code under a header whose button copies it. The full code stays in m_code for
 * the clipboard, while the view holds a copy with long lines cut. The view does not scroll
 * vertically by design of its height: codeHeight measures the text, recolour fixes the view to
 * that, and sizeHint adds the header and padding around it. Palette and style changes come back
 * through recolour, which refreshes colours, icon and height together. The children are
 * see-through, so the inset drawn by paintEvent forms the background.
 */
#include "views/components/CodeBlock.h"

#include "theme/Fonts.h"
#include "theme/Metrics.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/components/Divider.h"
#include "views/components/FieldContainer.h"
#include "protocol/TextLimits.h"

#include <QClipboard>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextBlock>
#include <QToolButton>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr qreal headerTextSize = 11;
constexpr int copyIconSize = 13;

} // namespace

QString CodeBlock::label(const std::optional<QString> &language)
{
    return language && !language->isEmpty() ? *language : QStringLiteral("code");
}

CodeBlock::CodeBlock(const QString &code, const std::optional<QString> &language, QWidget *parent)
    : QWidget(parent), m_code(code)
{
    setObjectName(QStringLiteral("codeBlock"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);

    m_label = new QLabel(label(language), this);
    m_label->setTextFormat(Qt::PlainText);
    m_label->setFont(Fonts::system(headerTextSize, QFont::Medium));

    m_copy = new QToolButton(this);
    m_copy->setObjectName(QStringLiteral("codeBlock.copy"));
    m_copy->setAccessibleName(QStringLiteral("Copy code"));
    m_copy->setToolTip(QStringLiteral("Copy code"));
    m_copy->setAutoRaise(true);
    m_copy->setCursor(Qt::PointingHandCursor);
    // A plain button: the symbol alone, nothing around it.
    m_copy->setIconSize(QSize(copyIconSize, copyIconSize));
    m_copy->setFixedSize(copyIconSize, copyIconSize);
    connect(m_copy, &QToolButton::clicked, this, [this] {
        // Plain text only, replacing whatever the clipboard held.
        QGuiApplication::clipboard()->setText(m_code);
    });

    auto *header = new QHBoxLayout;
    header->setContentsMargins(Metrics::codeHeaderPaddingH, Metrics::codeHeaderPaddingV, Metrics::codeHeaderPaddingH,
                               Metrics::codeHeaderPaddingV);
    header->addWidget(m_label);
    header->addStretch(1);
    header->addWidget(m_copy);

    m_view = new QPlainTextEdit(this);
    m_view->setObjectName(QStringLiteral("codeBlock.code"));
    m_view->setReadOnly(true);
    // setReadOnly resets the interaction flags, so selection by keyboard has to be switched on
    // after it.
    m_view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_view->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_view->setWordWrapMode(QTextOption::NoWrap);
    // A horizontal bar would also take its height from the view, and codeHeight leaves no room for
    // one.
    m_view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_view->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_view->setFrameShape(QFrame::NoFrame);
    m_view->setFont(Fonts::monospacedStyle(TextStyle::callout));
    // codeHeight counts lines alone, so the document's own margin has to be zero; the padding
    // comes from the body layout.
    m_view->document()->setDocumentMargin(0);
    // The copy button copies the code whole; the view lays out the first
    // screens of a line that goes on and on.
    m_view->setPlainText(text::withLongLinesCut(code));
    m_view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_view->viewport()->setAutoFillBackground(false);
    m_view->setAutoFillBackground(false);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addLayout(header);
    layout->addWidget(new Divider(this));
    auto *body = new QVBoxLayout;
    body->setContentsMargins(Metrics::codePadding, Metrics::codePadding, Metrics::codePadding, Metrics::codePadding);
    body->addWidget(m_view);
    layout->addLayout(body);
    // This comes last because it needs the label, button and view to exist and measures the text
    // already set in the view.
    recolour();
}

int CodeBlock::codeHeight() const
{
    const QFontMetrics fm(m_view->font());
    // Without wrapping, each block is one line on screen, so the block count is the line count.
    // Three lines at a spacing of 17 give 3 * 17 + 2 = 53.
    const int lines = qMax(1, m_view->document()->blockCount());
    return lines * fm.lineSpacing() + 2;
}

QSize CodeBlock::sizeHint() const
{
    // The header is as tall as the taller of label and button. The 1 added below is for the
    // divider between header and code.
    const int header = std::max(m_label->sizeHint().height(), m_copy->height()) + 2 * Metrics::codeHeaderPaddingV;
    return {320, header + 1 + codeHeight() + 2 * Metrics::codePadding};
}

QSize CodeBlock::minimumSizeHint() const
{
    // The full height is the minimum too, since the view has a fixed height and no scroll bar to
    // reach lines squeezed out. Only the width may shrink.
    return {120, sizeHint().height()};
}

void CodeBlock::recolour()
{
    QPalette label = m_label->palette();
    label.setColor(QPalette::WindowText, Theme::color(ColorRole::textTertiary));
    m_label->setPalette(label);

    QPalette view = m_view->palette();
    // An opaque base would cover the inset that paintEvent draws behind the view.
    view.setColor(QPalette::Base, Qt::transparent);
    view.setColor(QPalette::Window, Qt::transparent);
    view.setColor(QPalette::Text, Theme::color(ColorRole::textPrimary));
    m_view->setPalette(view);

    // The icon is tinted when it is made, so a change of scheme needs a new one.
    m_copy->setIcon(
        Symbols::tintedIcon(QStringLiteral("square.on.square"), copyIconSize, ColorRole::textTertiary));
    // A style change may bring other font metrics, so the height is measured again here.
    m_view->setFixedHeight(codeHeight());
}

void CodeBlock::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // recolour sets palettes on the children, not on this widget, so it does not set off another
    // PaletteChange here.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange)
        recolour();
}

void CodeBlock::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    FieldContainer::paintInset(p, QRectF(rect()));
}

} // namespace quelvar
