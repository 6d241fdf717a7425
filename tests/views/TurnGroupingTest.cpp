#include "views/transcript/TurnGrouping.h"

#include <QHash>
#include <QStringList>

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

// Builds a timeline from a line of labels: the first letter gives the kind
// (U user, A assistant, S subagent, R reasoning, C command, F file change,
// N note, E error, P approval) and the whole label stands for the entry's id
// in what describe() prints.
struct Timeline {
    QList<TimelineEntry> entries;
    QHash<QString, QString> labelOf; // entry id -> label

    explicit Timeline(const QString &line)
    {
        for (const QString &label : line.split(u' ', Qt::SkipEmptyParts))
            append(label);
    }

    void append(const QString &label)
    {
        const TimelineEntry entry = make(label);
        labelOf.insert(entry.id(), label);
        entries.append(entry);
    }

    static TimelineEntry make(const QString &label)
    {
        const QString id = QStringLiteral("id-") + label;
        switch (label.front().toLatin1()) {
        case 'U': return std::make_shared<UserEntry>(label);
        case 'A': return std::make_shared<AssistantEntry>(id, QString(), false);
        case 'S': return std::make_shared<SubagentEntry>(id, nullptr);
        case 'R': return std::make_shared<ReasoningEntry>(id, QString(), false);
        case 'C': return std::make_shared<CommandEntry>(id, QStringLiteral("ls"), QString(), QStringLiteral("completed"));
        case 'F': return std::make_shared<FileChangeEntry>(id, QList<FileChange>{}, std::nullopt);
        case 'N': return std::make_shared<NoteEntry>(label, QStringLiteral("info.circle"));
        case 'E': return std::make_shared<ErrorEntry>(id, label);
        case 'P': return std::make_shared<ApprovalEntry>(ApprovalRequest{.key = id});
        }
        ADD_FAILURE() << "unknown label " << label.toStdString();
        return std::make_shared<NoteEntry>(label, QString());
    }

    // "turnId: block block ..." per turn, turns joined by " / "; a steps
    // block reads "[C1 C2]" and checks its id names the first entry.
    QString describe(const QList<Turn> &turns) const
    {
        QStringList out;
        for (const Turn &turn : turns) {
            QString line = labelOf.value(turn.id, QStringLiteral("?")) + u':';
            if (turn.user && turn.user->id() != turn.id)
                line += QStringLiteral("!user");
            for (const TurnBlock &block : turn.blocks) {
                QStringList labels;
                for (const TimelineEntry &entry : block.entries)
                    labels << labelOf.value(entry.id());
                const bool steps = block.kind == TurnBlock::Kind::steps;
                const QString expectedId =
                    steps ? QStringLiteral("steps-") + block.entries.first().id() : block.entries.first().id();
                line += u' ' + (steps ? u'[' + labels.join(u' ') + u']' : labels.join(u' '));
                if (block.id() != expectedId)
                    line += QStringLiteral("!id");
            }
            out << line;
        }
        return out.join(QStringLiteral(" / "));
    }
};

} // namespace

TEST(TurnGrouping, TimelinesGroupIntoTurnsAndBlocks)
{
    const struct {
        const char *timeline;
        const char *turns;
    } cases[] = {
        {"", ""},
        {"N1", "N1: [N1]"},
        {"N1 E1 U1", "N1: [N1 E1] / U1:"},
        {"A1", "A1: A1"},
        {"A1 U1 C1", "A1: A1 / U1: [C1]"},
        {"U1 C1 C2 A1 N1", "U1: [C1 C2] A1 [N1]"},
        {"U1 A1 A2", "U1: A1 A2"},
        {"U1 R1 S1 C1", "U1: [R1] S1 [C1]"},
        {"U1 U2", "U1: / U2:"},
        {"U1 R1 C1 F1 N1 E1 P1", "U1: [R1 C1 F1 N1 E1 P1]"},
        {"U1 C1 U2 A1 C2", "U1: [C1] / U2: A1 [C2]"},
    };
    for (const auto &c : cases) {
        const Timeline timeline(QString::fromLatin1(c.timeline));
        EXPECT_EQ(timeline.describe(groupTurns(timeline.entries)).toStdString(), c.turns) << c.timeline;
    }
}

TEST(TurnGrouping, BlocksHoldTheSessionsOwnObjects)
{
    const Timeline timeline(QStringLiteral("U1 A1"));
    const QList<Turn> turns = groupTurns(timeline.entries);
    ASSERT_EQ(turns.size(), 1);
    EXPECT_EQ(turns[0].user.get(), timeline.entries[0].object());
    EXPECT_EQ(turns[0].blocks[0].entries[0].object(), timeline.entries[1].object());
}

TEST(TurnsCache, RegroupsOnlyWhenCountOrTailChanges)
{
    Timeline timeline(QStringLiteral("U1 A1"));
    TurnsCache cache;

    EXPECT_TRUE(TurnsCache().turns({}).isEmpty());
    TurnsCache empty;
    empty.turns({});
    empty.turns({});
    EXPECT_EQ(empty.groupings(), 1) << "an empty timeline groups once, then comes from the cache";

    cache.turns(timeline.entries);
    EXPECT_EQ(cache.groupings(), 1);

    // Streamed text changes the entry in place: no regrouping, and the block
    // shows the new text through the same object.
    timeline.entries[1].as<AssistantEntry>()->appendText(u"streamed");
    const QList<Turn> &same = cache.turns(timeline.entries);
    EXPECT_EQ(cache.groupings(), 1);
    EXPECT_EQ(same[0].blocks[0].entries[0].as<AssistantEntry>()->text(), QStringLiteral("streamed"));

    // A new command after the reply regroups and opens a steps block.
    timeline.append(QStringLiteral("C1"));
    EXPECT_EQ(timeline.describe(cache.turns(timeline.entries)), QStringLiteral("U1: A1 [C1]"));
    EXPECT_EQ(cache.groupings(), 2);

    // A retry's removal of everything after the prompt regroups.
    timeline.entries.erase(timeline.entries.begin() + 1, timeline.entries.end());
    EXPECT_EQ(timeline.describe(cache.turns(timeline.entries)), QStringLiteral("U1:"));
    EXPECT_EQ(cache.groupings(), 3);

    // Same count and same last id: a kind swapped in the middle goes unseen
    // until the key changes.
    Timeline swapped(QStringLiteral("U1 A1 C1"));
    TurnsCache second;
    second.turns(swapped.entries);
    const TimelineEntry note = Timeline::make(QStringLiteral("N9"));
    swapped.labelOf.insert(note.id(), QStringLiteral("N9"));
    swapped.entries[1] = note;
    EXPECT_EQ(swapped.describe(second.turns(swapped.entries)), QStringLiteral("U1: A1 [C1]"));
    EXPECT_EQ(second.groupings(), 1);
}
