#include "views/transcript/ReasoningRow.h"

#include "theme/Fonts.h"
#include "views/transcript/DisclosureHeader.h"
#include "views/shell/ThemedLabel.h"

#include <QVBoxLayout>

namespace quelvar {

ReasoningRow::ReasoningRow(std::shared_ptr<ReasoningEntry> entry, TranscriptContext *context, QWidget *parent)
    : QWidget(parent), m_entry(std::move(entry)), m_context(context)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    m_header = new DisclosureHeader(QStringLiteral("brain"), Fonts::style(TextStyle::caption, QFont::Medium), this);
    connect(m_header, &DisclosureHeader::clicked, this, [this] { setExpanded(!isExpanded()); });
    column->addWidget(m_header);
    m_text = new ThemedLabel(QString(), ColorRole::textTertiary, Fonts::style(TextStyle::caption), this);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_text->setContentsMargins(2, 0, 0, 0);
    column->addWidget(m_text);
    connect(m_entry.get(), &ReasoningEntry::changed, this, &ReasoningRow::refresh);
    refresh();
}

QString ReasoningRow::label() const { return m_header->text(); }

bool ReasoningRow::isExpanded() const { return m_context && m_context->expanded.value(m_entry->id(), false); }

void ReasoningRow::setExpanded(bool expanded)
{
    if (m_context)
        m_context->expanded.insert(m_entry->id(), expanded);
    refresh();
}

void ReasoningRow::refresh()
{
    m_header->setText(m_entry->isStreaming() ? QStringLiteral("Thinking…") : QStringLiteral("Thought for a moment"));
    m_header->setOpen(isExpanded());
    m_text->setVisible(isExpanded());
    if (isExpanded())
        m_text->setText(m_entry->text());
}

} // namespace quelvar
