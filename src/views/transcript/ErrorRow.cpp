/*
 * Shows an error entry's message in the danger colour beside a thin bar, with a button that copies
 * it. The row shares ownership of the entry, takes the text from it at construction and again
 * whenever messageChanged fires. Entering and leaving with the pointer update a flag in the row
 * and one in the button, which is then repainted.
 */
#include "views/transcript/ErrorRow.h"

#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "views/components/ProseStyle.h"
#include "views/components/ProseView.h"
#include "views/components/ThemedPalette.h"
#include "views/transcript/HoverToolButton.h"
#include "views/transcript/StepRowParts.h"

#include <QEnterEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace quelvar {

using namespace steprow;

namespace {

constexpr qreal barWidth = 2.5;

} // namespace

ErrorRow::ErrorRow(std::shared_ptr<ErrorEntry> entry, QWidget *parent) : QWidget(parent), m_entry(std::move(entry))
{
    auto *row = new QHBoxLayout(this);
    // The left margin of 9 keeps the symbol clear of the bar, which paintEvent() draws over the
    // first 2.5 pixels.
    row->setContentsMargins(9, 3, 0, 3);
    row->setSpacing(7);
    row->addWidget(rowSymbol(QStringLiteral("exclamationmark.octagon.fill"), int(Fonts::size(TextStyle::caption)),
                               ColorRole::danger, this),
                   0, Qt::AlignTop);
    m_text = new ProseView(this);
    m_text->setMaximumProseWidth(defaultTranscriptProseWidth);
    setThemedPaletteColor(m_text, QPalette::Text, ColorRole::danger);
    m_text->setDocument(spacedCaptionDocument(m_entry->message(), messageLineSpacing));
    row->addWidget(m_text);
    row->addStretch(1);
    auto *copy = new HoverToolButton(this);
    m_copy = copy;
    copy->setAutoRaise(true);
    copy->setIcon(Symbols::tintedIcon(QStringLiteral("square.on.square"), 10, ColorRole::textTertiary));
    copy->setIconSize(QSize(10, 10));
    copy->setToolTip(QStringLiteral("Copy the error"));
    copy->setAccessibleName(QStringLiteral("Copy the error"));
    copy->setFocusPolicy(Qt::StrongFocus);
    // Reads the entry at the time of the click, so a message that changed since is copied as it
    // now stands.
    connect(copy, &QToolButton::clicked, this, [this] { copyToClipboard(m_entry->message()); });
    row->addWidget(copy, 0, Qt::AlignTop);
    connect(m_entry.get(), &ErrorEntry::messageChanged, this,
            [this] { m_text->setDocument(spacedCaptionDocument(m_entry->message(), messageLineSpacing)); });
}

QString ErrorRow::message() const { return m_text->plainText(); }

QWidget *ErrorRow::messageView() const { return m_text; }

// Keyboard focus counts as well as the pointer, so the button can be reached without a mouse.
bool ErrorRow::copyShown() const { return m_hovering || m_copy->hasFocus(); }

// Rounded up from 2.5 to 3, so the whole painted bar lies inside.
QRect ErrorRow::barRect() const { return QRect(0, 0, int(std::ceil(barWidth)), height()); }

void ErrorRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, barWidth, height()), 1.5, 1.5);
    p.fillPath(path, Theme::color(ColorRole::danger, 0.55));
}

void ErrorRow::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    m_hovering = true;
    // The cast relies on the constructor having stored a HoverToolButton in m_copy.
    static_cast<HoverToolButton *>(m_copy)->shown = true;
    m_copy->update();
}

void ErrorRow::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    m_hovering = false;
    static_cast<HoverToolButton *>(m_copy)->shown = false;
    m_copy->update();
}

} // namespace quelvar
