#pragma once

#include "core/CodexEvent.h"

#include <QList>
#include <QString>

namespace quelvar {

// Reads the agent's exec output: one JSON event per line. Lenient: a line
// that is not a known event becomes a raw event carrying the line, and a
// member of the wrong form counts as absent.
class CodexEventParser {
public:
    CodexEventParser() = delete;

    // The events one output line stands for: none for a blank line, else
    // exactly one.
    static QList<CodexEvent> parse(const QString &line);
};

} // namespace quelvar
