#pragma once

#include "core/TimelineEntry.h"
#include "views/transcript/TranscriptContext.h"

#include <QWidget>

namespace quelvar {

// The row of one step entry (reasoning, command, file change, note, error,
// approval, a stray reply); null for kinds a step list never draws.
QWidget *makeStepRow(const TimelineEntry &entry, TranscriptContext *context, QWidget *parent);

} // namespace quelvar
