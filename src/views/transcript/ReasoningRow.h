#pragma once

#include "core/TimelineEntries.h"
#include "views/transcript/TranscriptContext.h"

#include <QWidget>

#include <memory>

namespace quelvar {

class DisclosureHeader;
class ProseView;

// A reasoning entry: "Thinking…" or "Thought for a moment" over its text,
// which shows only while the user has the row open.
class ReasoningRow : public QWidget {
    Q_OBJECT
public:
    // Extra space between the lines of the text.
    static constexpr qreal textLineSpacing = 2;

    ReasoningRow(std::shared_ptr<ReasoningEntry> entry, TranscriptContext *context, QWidget *parent = nullptr);

    QString label() const;
    bool isExpanded() const;
    void setExpanded(bool expanded);
    // The text as shown, and the view that shows it (its box while it
    // opens or closes).
    QString text() const;
    QWidget *textView() const;

private:
    void refresh();

    std::shared_ptr<ReasoningEntry> m_entry;
    TranscriptContext *m_context;
    DisclosureHeader *m_header;
    // Holds the text inset under the header; eased open and closed.
    QWidget *m_body;
    ProseView *m_text;
    QString m_shownText;
    bool m_bodyOpen = false;
};

} // namespace quelvar
