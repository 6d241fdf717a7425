/*
 * Builds a centred column of symbol, title and wrapped description for a view without content.
 * Symbol and title are set at construction, while the description starts out hidden and is filled
 * in through setDescription.
 */
#include "views/transcript/SourceEmptyState.h"

#include "theme/Fonts.h"
#include "views/components/SymbolIcon.h"
#include "views/shell/ThemedLabel.h"

#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int symbolSize = 40;
constexpr int spacing = 8;

} // namespace

SourceEmptyState::SourceEmptyState(const QString &symbol, const QString &title, QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->setSpacing(spacing);
    // This stretch and the equal one at the end share the spare height, which keeps the block in
    // the vertical middle.
    layout->addStretch();
    layout->addWidget(new SymbolIcon(symbol, symbolSize, ColorRole::textTertiary, this), 0, Qt::AlignHCenter);
    m_title = new ThemedLabel(title, ColorRole::textPrimary, Fonts::system(17, QFont::DemiBold), this);
    m_title->setObjectName(QStringLiteral("empty-state.title"));
    m_title->setAlignment(Qt::AlignHCenter);
    layout->addWidget(m_title);
    m_description = new ThemedLabel(QString(), ColorRole::textSecondary, Fonts::style(TextStyle::body), this);
    m_description->setObjectName(QStringLiteral("empty-state.description"));
    m_description->setAlignment(Qt::AlignHCenter);
    m_description->setWordWrap(true);
    // A hidden widget takes no room in the layout, so symbol and title are centred on their own
    // until a description arrives.
    m_description->hide();
    layout->addWidget(m_description);
    layout->addStretch();
}

void SourceEmptyState::setDescription(const QString &description)
{
    m_description->setText(description);
    // An empty string hides the label again and so gives its space back.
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

} // namespace quelvar
