#pragma once

#include "core/TimelineEntry.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

namespace quelvar {

// One run of a turn: consecutive step entries (reasoning, commands, file
// changes, notes, errors, approvals), or one entry that stands alone (an
// assistant reply or a subagent run). Holds the session's own entry objects,
// so a change inside an entry is seen without regrouping.
struct TurnBlock {
    enum class Kind { steps, assistant };

    Kind kind = Kind::steps;
    // The run's entries; exactly one for an assistant block, never empty.
    QList<TimelineEntry> entries;

    // "steps-" and the first entry's id for steps; the entry's id otherwise.
    // A step block that grows keeps its id.
    QString id() const;
};

// One prompt and everything up to the next one.
struct Turn {
    // The prompt's id, or for entries before the first prompt the first
    // entry's id.
    QString id;
    // Absent only for the entries before the first prompt.
    std::shared_ptr<UserEntry> user;
    QList<TurnBlock> blocks;
};

// Groups a timeline into turns in one pass; every entry lands in exactly one
// block, in timeline order.
QList<Turn> groupTurns(const QList<TimelineEntry> &entries);

// Keeps the last grouping of one view. Regroups only when the entry count or
// the last entry's id differs from the last request.
class TurnsCache {
public:
    const QList<Turn> &turns(const QList<TimelineEntry> &entries);

    // How often turns() grouped; for tests.
    int groupings() const { return m_groupings; }

private:
    qsizetype m_count = -1;
    std::optional<QString> m_tailID;
    QList<Turn> m_cached;
    int m_groupings = 0;
};

} // namespace quelvar
