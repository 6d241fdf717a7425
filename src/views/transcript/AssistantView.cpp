/*
 * Shows assistant entries as Markdown in two widgets, both driven by signals from the entries. One
 * holds a single entry and swaps a spinner line for the prose once there is text or streaming has
 * ended. The other stacks one text view per entry and updates each view on its own. Both hand the
 * link handler down to their Markdown views.
 */
#include "views/transcript/AssistantView.h"

#include "theme/Fonts.h"
#include "views/components/MarkdownText.h"
#include "views/shell/ThemedLabel.h"
#include "views/transcript/Spinner.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace quelvar {

AssistantView::AssistantView(std::shared_ptr<AssistantEntry> entry, CodeReferenceHandler onCodeReference,
                             QWidget *parent)
    : QWidget(parent), m_entry(std::move(entry))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    m_thinking = new QWidget(this);
    auto *row = new QHBoxLayout(m_thinking);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row->addWidget(new Spinner(12, m_thinking));
    row->addWidget(new ThemedLabel(QStringLiteral("Thinking…"), ColorRole::textSecondary,
                                   Fonts::style(TextStyle::callout), m_thinking));
    row->addStretch(1);
    column->addWidget(m_thinking);

    m_text = new MarkdownText(this);
    m_text->setFillsAvailableWidth(true);
    m_text->setProseStyle({ProseStyle::body().size, ColorRole::textPrimary});
    m_text->onCodeReference = std::move(onCodeReference);
    column->addWidget(m_text);

    connect(m_entry.get(), &AssistantEntry::changed, this, &AssistantView::update);
    // No signal reports the state the entry already has, so the first display is worked out here,
    // after both children exist.
    update();
}

void AssistantView::setProseWidth(qreal width) { m_text->setProseWidth(width); }

// isHidden() reads the widget's own flag, so the answer is right even before the window is on
// screen, when isVisible() would be false.
bool AssistantView::showsThinking() const { return !m_thinking->isHidden(); }

QString AssistantView::shownText() const { return showsThinking() ? QString() : m_text->text(); }

// This hides QWidget::update(): inside this class a plain update() swaps the content and does not
// merely schedule a repaint.
void AssistantView::update()
{
    // An empty entry that is streaming gives the spinner; the first character, or the end of
    // streaming with no text, gives the Markdown view.
    const bool thinking = m_entry->text().isEmpty() && m_entry->isStreaming();
    m_thinking->setVisible(thinking);
    m_text->setVisible(!thinking);
    if (!thinking)
        m_text->setText(m_entry->text());
}

NarrationRow::NarrationRow(QList<std::shared_ptr<AssistantEntry>> entries, CodeReferenceHandler onCodeReference,
                           QWidget *parent)
    : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    // Without a handler every link is declined, so it takes its ordinary course.
    if (!onCodeReference)
        onCodeReference = [](const QString &) { return false; };
    for (const auto &entry : entries) {
        auto *text = new MarkdownText(this);
        text->setObjectName(entry->id());
        text->setFillsAvailableWidth(true);
        text->onCodeReference = onCodeReference;
        text->setText(entry->text());
        // The text view is the context object, so the connection ends with it. The weak pointer
        // keeps the connection, which belongs to the entry, from holding that same entry alive in
        // a cycle.
        connect(entry.get(), &AssistantEntry::textChanged, text,
                [text, weak = std::weak_ptr<AssistantEntry>(entry)] {
                    if (auto e = weak.lock())
                        text->setText(e->text());
                });
        column->addWidget(text);
        m_texts.append(text);
    }
}

void NarrationRow::setProseWidth(qreal width)
{
    for (MarkdownText *text : m_texts)
        text->setProseWidth(width);
}

} // namespace quelvar
