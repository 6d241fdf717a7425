#include "views/transcript/SourceEmptyState.h"

#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "views/shell/ThemedLabel.h"

#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int symbolSize = 40;
constexpr int spacing = 8;

} // namespace

SourceEmptyState::SourceEmptyState(const QString &symbol, const QString &title, QWidget *parent)
    : QWidget(parent), m_symbol(symbol)
{
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(spacing);
    layout->addStretch();
    m_icon = new QLabel(this);
    m_icon->setAlignment(Qt::AlignHCenter);
    layout->addWidget(m_icon);
    m_title = new ThemedLabel(title, ColorRole::textPrimary, Fonts::system(17, QFont::DemiBold), this);
    m_title->setObjectName(QStringLiteral("empty-state.title"));
    m_title->setAlignment(Qt::AlignHCenter);
    layout->addWidget(m_title);
    m_description = new ThemedLabel(QString(), ColorRole::textSecondary, Fonts::style(TextStyle::body), this);
    m_description->setObjectName(QStringLiteral("empty-state.description"));
    m_description->setAlignment(Qt::AlignHCenter);
    m_description->setWordWrap(true);
    m_description->hide();
    layout->addWidget(m_description);
    layout->addStretch();
    redraw();
}

void SourceEmptyState::setDescription(const QString &description)
{
    m_description->setText(description);
    m_description->setVisible(!description.isEmpty());
}

QString SourceEmptyState::title() const
{
    return m_title->text();
}

QString SourceEmptyState::description() const
{
    return m_description->text();
}

void SourceEmptyState::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        redraw();
    QWidget::changeEvent(event);
}

void SourceEmptyState::redraw()
{
    m_icon->setPixmap(Symbols::pixmap(m_symbol, symbolSize, ColorRole::textTertiary, devicePixelRatioF()));
}

} // namespace quelvar
