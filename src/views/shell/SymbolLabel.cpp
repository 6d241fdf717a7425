/*
 * Lays an icon and a label side by side and passes each setter on to them. The colour is kept here
 * as well, so that both get the same one.
 */
#include "views/shell/SymbolLabel.h"

#include "views/components/SymbolIcon.h"
#include "views/shell/ThemedLabel.h"

#include <QHBoxLayout>

namespace quelvar {

// The icon and the label read m_color while they are made, so it must stay declared before them in
// the class.
SymbolLabel::SymbolLabel(const QFont &font, int symbolSize, int spacing, QWidget *parent)
    : QWidget(parent), m_row(new QHBoxLayout(this)), m_icon(new SymbolIcon(QString(), symbolSize, m_color, this)),
      m_text(new ThemedLabel(QString(), m_color, font, this))
{
    m_row->setContentsMargins(0, 0, 0, 0);
    m_row->setSpacing(spacing);
    m_row->addWidget(m_icon);
    m_row->addWidget(m_text, 1);
}

void SymbolLabel::set(const QString &text, const QString &symbol, ThemeColor color)
{
    m_icon->setSymbol(symbol);
    setColor(color);
    setText(text);
}

void SymbolLabel::setText(const QString &text)
{
    m_text->setText(text);
}

void SymbolLabel::setColor(ThemeColor color)
{
    m_color = color;
    m_icon->setColor(color);
    m_text->setColor(color);
}

void SymbolLabel::setWordWrap(bool wrap)
{
    m_text->setWordWrap(wrap);
    // The empty alignment undoes the top alignment when wrapping is turned off again.
    m_row->setAlignment(m_icon, wrap ? Qt::AlignTop : Qt::Alignment());
}

QString SymbolLabel::text() const
{
    return m_text->text();
}

QString SymbolLabel::symbol() const
{
    return m_icon->symbol();
}

} // namespace quelvar
