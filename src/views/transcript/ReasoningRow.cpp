/*
 * Shows a reasoning entry as a clickable header over a body that opens and closes. The open state
 * lives in the context under the entry's id, not in the row, so another row for the same entry and
 * context starts in the same state. A click stores the new state through setExpanded, and refresh,
 * which also follows entry changes, brings header, text and body into line with it.
 */
#include "views/transcript/ReasoningRow.h"

#include "theme/Fonts.h"
#include "views/components/ProseStyle.h"
#include "views/components/ProseView.h"
#include "views/components/ThemedPalette.h"
#include "views/transcript/DisclosureHeader.h"
#include "views/transcript/StepRowParts.h"

#include <QVBoxLayout>

namespace quelvar {

using namespace steprow;

namespace {

constexpr int textTop = 4;
constexpr int textLeading = 2;

} // namespace

ReasoningRow::ReasoningRow(std::shared_ptr<ReasoningEntry> entry, TranscriptContext *context, QWidget *parent)
    : QWidget(parent), m_entry(std::move(entry)), m_context(context)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    m_header = new DisclosureHeader(QStringLiteral("brain"), Fonts::style(TextStyle::caption, QFont::Medium), this);
    m_header->setChevronColor(ColorRole::textSecondary);
    connect(m_header, &DisclosureHeader::clicked, this, [this] { setExpanded(!isExpanded()); });
    column->addWidget(m_header);
    m_body = new QWidget(this);
    m_body->setObjectName(QStringLiteral("reasoning.body"));
    auto *body = new QVBoxLayout(m_body);
    body->setContentsMargins(textLeading, textTop, 0, 0);
    body->setSpacing(0);
    m_text = new ProseView(m_body);
    m_text->setObjectName(QStringLiteral("reasoning.text"));
    m_text->setMaximumProseWidth(defaultTranscriptProseWidth);
    setThemedPaletteColor(m_text, QPalette::Text, ColorRole::textTertiary);
    body->addWidget(m_text);
    // Starts hidden to match m_bodyOpen being false; the refresh below opens it if the context
    // already has the entry expanded.
    m_body->hide();
    column->addWidget(m_body);
    connect(m_entry.get(), &ReasoningEntry::changed, this, &ReasoningRow::refresh);
    refresh();
}

QString ReasoningRow::label() const { return m_header->text(); }

// Without a context, or for an id never stored, the row counts as closed.
bool ReasoningRow::isExpanded() const { return m_context && m_context->expanded.value(m_entry->id(), false); }

void ReasoningRow::setExpanded(bool expanded)
{
    if (m_context)
        m_context->expanded.insert(m_entry->id(), expanded);
    refresh();
}

// Empty until the row has been open once, and it can lag behind the entry while the row is closed.
QString ReasoningRow::text() const { return m_text->plainText(); }

QWidget *ReasoningRow::textView() const { return m_text; }

void ReasoningRow::refresh()
{
    const bool open = isExpanded();
    m_header->setText(m_entry->isStreaming() ? QStringLiteral("Thinking…") : QStringLiteral("Thought for a moment"));
    m_header->setOpen(open);
    // The text is laid out only while it shows.
    if (open && m_shownText != m_entry->text()) {
        // Remembering the text last laid out means that reopening an unchanged entry does not
        // build its document again.
        m_shownText = m_entry->text();
        m_text->setDocument(spacedCaptionDocument(m_shownText, textLineSpacing));
    }
    // Compares with the last state applied, so a refresh caused by new text does not start the
    // opening animation again.
    if (open != m_bodyOpen) {
        m_bodyOpen = open;
        animateDisclosure(m_body, open, [this] { m_body->hide(); });
    }
    updateGeometry();
}

} // namespace quelvar
