#pragma once

#include "core/TimelineEntries.h"
#include "views/transcript/TranscriptContext.h"

#include <QWidget>

#include <memory>

namespace quelvar {

class DisclosureHeader;
class ThemedLabel;

class ReasoningRow : public QWidget {
    Q_OBJECT
public:
    ReasoningRow(std::shared_ptr<ReasoningEntry> entry, TranscriptContext *context, QWidget *parent = nullptr);

    QString label() const;
    bool isExpanded() const;
    void setExpanded(bool expanded);

private:
    void refresh();

    std::shared_ptr<ReasoningEntry> m_entry;
    TranscriptContext *m_context;
    DisclosureHeader *m_header;
    ThemedLabel *m_text;
};

} // namespace quelvar
