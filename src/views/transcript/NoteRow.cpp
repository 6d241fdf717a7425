/*
 * Shows a note as an icon beside wrapped caption text, both in the tertiary colour. The
 * constructor reads the entry once, and its change signal later copies the new text and symbol
 * into the same widgets.
 */
#include "views/transcript/NoteRow.h"

#include "theme/Fonts.h"
#include "views/shell/ThemedLabel.h"
#include "views/transcript/StepRowParts.h"
#include "views/components/SymbolIcon.h"

#include <QHBoxLayout>
#include <QLabel>

namespace quelvar {

using namespace steprow;

NoteRow::NoteRow(std::shared_ptr<NoteEntry> entry, QWidget *parent) : QWidget(parent), m_entry(std::move(entry))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    const int size = int(Fonts::size(TextStyle::caption));
    m_icon = rowSymbol(m_entry->systemImage(), size, ColorRole::textTertiary, this);
    // Top alignment keeps the icon beside the first line when the text wraps.
    row->addWidget(m_icon, 0, Qt::AlignTop);
    m_text = new ThemedLabel(m_entry->text(), ColorRole::textTertiary, Fonts::style(TextStyle::caption), this);
    m_text->setWordWrap(true);
    row->addWidget(m_text, 1);
    connect(m_entry.get(), &NoteEntry::changed, this, [this] {
        m_text->setText(m_entry->text());
        m_icon->setSymbol(m_entry->systemImage());
    });
}

QString NoteRow::text() const { return m_text->text(); }

} // namespace quelvar
