/*
 * Turns an agent's plan text into a checklist and moves the whole work state to and from JSON.
 * When reading a plan, updateTasks splits the text into lines, readTaskLine accepts or rejects
 * each one, and the accepted tasks replace the old list together. The JSON methods come in pairs
 * whose keys must stay the same on both sides.
 */
#include "core/SessionWorkState.h"

#include "protocol/Text.h"

namespace quelvar {

namespace {

std::optional<SessionWorkState::Task> readTaskLine(QStringView rawLine)
{
    using Status = SessionWorkState::Task::Status;
    const QString line = text::trimSpacesAndTabs(rawLine);
    if (!line.startsWith(u"- [") && !line.startsWith(u"* ["))
        return std::nullopt;
    // "x" is the only letter whose lower case is "x".
    const bool completed = line.size() >= 5 && (line[3] == u'x' || line[3] == u'X') && line[4] == u']';
    // Boundaries are offsets into the line, one more than its characters, so index 5 is where the
    // sixth character starts. For "- [x] Fix" that is offset 5, leaving " Fix", trimmed to "Fix".
    const auto boundaries = text::graphemeBoundaries(line);
    if (boundaries.size() <= 6) // five characters or fewer: nothing after them
        return std::nullopt;
    const QString title = text::trimSpacesAndTabs(QStringView(line).sliced(boundaries[5]));
    if (title.isEmpty())
        return std::nullopt;
    return SessionWorkState::Task(title, completed ? Status::completed : Status::pending);
}

} // namespace

void SessionWorkState::updateTasks(QStringView text)
{
    std::vector<Task> read;
    for (const QString &line : text::splitAtLineBreaks(text)) {
        if (auto task = readTaskLine(line))
            read.push_back(std::move(*task));
    }
    // Plain prose without task lines keeps the earlier checklist. Otherwise the whole list is
    // swapped, so earlier ids and any inProgress or blocked status go with it.
    if (!read.empty())
        tasks = std::move(read);
    updatedAt = Timestamp::now();
}

void SessionWorkState::Task::toJson(JsonWriter &w) const
{
    w.write("id", id);
    w.write("title", title);
    w.write("status", status);
}

SessionWorkState::Task SessionWorkState::Task::fromJson(JsonReader &r)
{
    Task t;
    t.id = r.required<QUuid>("id");
    t.title = r.required<QString>("title");
    t.status = r.required<Status>("status");
    return t;
}

void SessionWorkState::toJson(JsonWriter &w) const
{
    w.write("plan", plan);
    w.write("tasks", tasks);
    w.write("acceptanceCriteria", acceptanceCriteria);
    w.write("verification", verification);
    w.write("reviewState", reviewState);
    w.write("baselineSHA", baselineSHA);
    w.write("sessionChangeCount", sessionChangeCount);
    w.write("lastReviewedAt", lastReviewedAt);
    w.write("updatedAt", updatedAt);
}

SessionWorkState SessionWorkState::fromJson(JsonReader &r)
{
    // The defaults include the current time, but each field is assigned below, so a loaded state
    // keeps its stored updatedAt.
    SessionWorkState s;
    s.plan = r.required<QString>("plan");
    s.tasks = r.required<std::vector<Task>>("tasks");
    s.acceptanceCriteria = r.required<QString>("acceptanceCriteria");
    s.verification = r.required<QString>("verification");
    s.reviewState = r.required<ReviewState>("reviewState");
    s.baselineSHA = r.optional<QString>("baselineSHA");
    s.sessionChangeCount = r.optional<qint64>("sessionChangeCount");
    s.lastReviewedAt = r.optional<Timestamp>("lastReviewedAt");
    s.updatedAt = r.required<Timestamp>("updatedAt");
    return s;
}

} // namespace quelvar
