/*
 * Picks the widget for a timeline entry by its kind and hands it the entry as a shared pointer, so
 * the row can hold on to the entry itself. The context goes only to the reasoning, command and
 * approval rows.
 */
#include "views/transcript/StepRow.h"

#include "views/transcript/ApprovalRow.h"
#include "views/transcript/AssistantView.h"
#include "views/transcript/CommandRow.h"
#include "views/transcript/ErrorRow.h"
#include "views/transcript/FileChangeRow.h"
#include "views/transcript/NoteRow.h"
#include "views/transcript/ReasoningRow.h"

namespace quelvar {

QWidget *makeStepRow(const TimelineEntry &entry, TranscriptContext *context, QWidget *parent)
{
    // There is no default label, so a compiler that checks enum switches can point at a kind added
    // later without a case.
    switch (entry.kind()) {
    case TimelineEntry::Kind::assistant:
        return new NarrationRow({entry.shared<AssistantEntry>()}, {}, parent);
    case TimelineEntry::Kind::reasoning:
        return new ReasoningRow(entry.shared<ReasoningEntry>(), context, parent);
    case TimelineEntry::Kind::command:
        return new CommandRow(entry.shared<CommandEntry>(), context, parent);
    case TimelineEntry::Kind::fileChange:
        return new FileChangeRow(entry.shared<FileChangeEntry>(), parent);
    case TimelineEntry::Kind::note:
        return new NoteRow(entry.shared<NoteEntry>(), parent);
    case TimelineEntry::Kind::error:
        return new ErrorRow(entry.shared<ErrorEntry>(), parent);
    case TimelineEntry::Kind::approval:
        return new ApprovalRow(entry.shared<ApprovalEntry>(), context, parent);
    case TimelineEntry::Kind::user:
    case TimelineEntry::Kind::subagent:
        // These kinds get no row, so a caller has to test the result before using it.
        return nullptr;
    }
    return nullptr;
}

} // namespace quelvar
