/*
 * Folds a flat timeline into turns with a pending run of steps that is flushed into one block when
 * a reply, a subagent, a new prompt or the end of the list closes it. TurnsCache puts a cheap
 * comparison in front of that pass.
 */
#include "views/transcript/TurnGrouping.h"

namespace quelvar {

QString TurnBlock::id() const
{
    Q_ASSERT(!entries.isEmpty());
    return kind == Kind::steps ? QStringLiteral("steps-") + entries.first().id() : entries.first().id();
}

QList<Turn> groupTurns(const QList<TimelineEntry> &entries)
{
    QList<Turn> result;
    std::optional<Turn> current;
    QList<TimelineEntry> pending;

    // Dereferences current, so a turn must be open before anything goes into pending.
    auto flushSteps = [&] {
        if (pending.isEmpty())
            return;
        current->blocks.append(TurnBlock{TurnBlock::Kind::steps, std::move(pending)});
        pending.clear();
    };
    auto openIfNone = [&](const TimelineEntry &entry) {
        if (!current)
            current = Turn{entry.id(), nullptr, {}};
    };

    // For example note, user, command, command, reply gives two turns: one without a prompt
    // holding a steps block, then one with a block of two commands and a reply block.
    for (const TimelineEntry &entry : entries) {
        switch (entry.kind()) {
        case TimelineEntry::Kind::user:
            if (current) {
                flushSteps();
                result.append(std::move(*current));
            }
            current = Turn{entry.id(), entry.shared<UserEntry>(), {}};
            break;
        case TimelineEntry::Kind::assistant:
        case TimelineEntry::Kind::subagent:
            openIfNone(entry);
            flushSteps();
            current->blocks.append(TurnBlock{TurnBlock::Kind::assistant, {entry}});
            break;
        default:
            openIfNone(entry);
            pending.append(entry);
            break;
        }
    }
    if (current) {
        flushSteps();
        result.append(std::move(*current));
    }
    return result;
}

const QList<Turn> &TurnsCache::turns(const QList<TimelineEntry> &entries)
{
    const qsizetype count = entries.size();
    std::optional<QString> tail;
    if (!entries.isEmpty())
        tail = entries.last().id();
    // m_count starts at -1, so the first request groups even an empty timeline.
    if (count == m_count && tail == m_tailID)
        return m_cached;
    m_cached = groupTurns(entries);
    m_count = count;
    m_tailID = std::move(tail);
    ++m_groupings;
    return m_cached;
}

} // namespace quelvar
