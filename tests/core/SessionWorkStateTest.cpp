/*
 * Checks how checklist text becomes a task list, and how session state, goals and agent questions
 * compare and are stored as JSON. The task tests pass text to updateTasks and look at the
 * resulting tasks and time stamp, with a manual clock making the stamp predictable. The storage
 * tests encode a value, expect the decoded one to equal it, then decode altered or incomplete JSON
 * to find what is refused.
 */
#include "core/AgentQuestion.h"
#include "core/SessionGoal.h"
#include "core/SessionWorkState.h"

#include "core/Clock.h"

#include <gtest/gtest.h>

using namespace quelvar;
using Status = SessionWorkState::Task::Status;

namespace {

// Leaves out the task id, which updateTasks makes anew when it rebuilds the list, so the table can
// hold fixed values.
struct ReadTask {
    QString title;
    Status status;
    bool operator==(const ReadTask &) const = default;
};

// Starts from a state without tasks, so an empty result means that no line was taken as a task.
std::vector<ReadTask> read(const QString &text)
{
    SessionWorkState s;
    s.updateTasks(text);
    std::vector<ReadTask> out;
    for (const auto &t : s.tasks)
        out.push_back({t.title, t.status});
    return out;
}

// GoogleTest finds this by argument-dependent lookup, so it has to share a namespace with
// ReadTask.
void PrintTo(const ReadTask &t, std::ostream *os)
{
    *os << t.title.toStdString() << "/" << rawValue(t.status).toStdString();
}

} // namespace

TEST(SessionWorkState, UpdateTasksReadsChecklistLines)
{
    // An x or X means completed; the other marks here, such as ~, leave the task pending. Lines
    // also end at \r, U+2028 and U+2029, so "d\re" yields task d and a plain line e. Blanks around
    // a title are dropped, and a title left empty yields no task.
    const struct {
        QString text;
        std::vector<ReadTask> tasks;
    } cases[] = {
        {"- [ ] Write tests\n* [X] Ship it\nSome prose.",
         {{"Write tests", Status::pending}, {"Ship it", Status::completed}}},
        {"  - [x] Indented done", {{"Indented done", Status::completed}}},
        {"\t* [x]\tTabbed  ", {{"Tabbed", Status::completed}}},
        {"- [~] Tilde", {{"Tilde", Status::pending}}},
        {"- []Title", {{"itle", Status::pending}}}, // five characters dropped: "- []T"
        {"- [x]", {}},
        {"- [ ]    ", {}},
        {"-[ ] no blank", {}},
        {"1. [ ] numbered", {}},
        {"+ [ ] plus", {}},
        {"# - [ ] heading", {}},
        {"- [ ] a\r\n- [x] b\u2028- [ ] c\u2029* [ ] d\re", {{"a", Status::pending}, {"b", Status::completed},
                                                         {"c", Status::pending}, {"d", Status::pending}}},
        {"- [ ]\u00A0Non-breaking\u3000", {{"Non-breaking", Status::pending}}},
        {"- [ ] e\u0301clair", {{"e\u0301clair", Status::pending}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(read(c.text), c.tasks) << c.text.toStdString();
}

TEST(SessionWorkState, UpdateTasksReplacesWholeOrKeepsAndAlwaysStamps)
{
    ManualClock clock;
    // Has to be in place before the state is built, because building it stamps updatedAt from the
    // current clock.
    ScopedClock scope(&clock);
    SessionWorkState s;
    const Timestamp made = s.updatedAt;
    EXPECT_EQ(made, Timestamp::now());

    s.updateTasks(u"- [ ] one\n- [x] two");
    // A copy, because the next update replaces the list.
    const auto first = s.tasks;
    ASSERT_EQ(first.size(), 2u);
    clock.advance(std::chrono::seconds(5));
    s.updateTasks(u"- [ ] one\n- [x] two");
    ASSERT_EQ(s.tasks.size(), 2u);
    EXPECT_NE(s.tasks[0], first[0]); // fresh ids
    EXPECT_EQ(s.tasks[0].title, first[0].title);
    EXPECT_EQ(s.updatedAt, made.addingSeconds(5));

    const auto kept = s.tasks;
    clock.advance(std::chrono::seconds(5));
    s.updateTasks(u"Just prose now.");
    // Equality covers the ids too: text without checklist lines leaves the very same tasks, yet
    // the stamp still moves, to 5 + 5 = 10 seconds after the start.
    EXPECT_EQ(s.tasks, kept);
    EXPECT_EQ(s.updatedAt, made.addingSeconds(10));
}

TEST(SessionWorkState, StoredForm)
{
    SessionWorkState bare;
    bare.updatedAt = Timestamp(790000000.25);
    const QJsonObject object = encodeJson(bare).toObject();
    // QJsonObject keeps its keys sorted, hence the alphabetical list. The three unset optional
    // fields leave no key at all.
    EXPECT_EQ(object.keys(),
              QStringList({"acceptanceCriteria", "plan", "reviewState", "tasks", "updatedAt", "verification"}));
    EXPECT_EQ(decodeJson<SessionWorkState>(object), bare);

    SessionWorkState full = bare;
    full.plan = "- [ ] a";
    full.tasks = {SessionWorkState::Task("a", Status::blocked), SessionWorkState::Task("b", Status::inProgress)};
    full.acceptanceCriteria = "tests pass";
    full.verification = "Turn completed.";
    full.reviewState = SessionWorkState::ReviewState::needsAttention;
    full.baselineSHA = "abc123";
    full.sessionChangeCount = 0;
    full.lastReviewedAt = Timestamp(790000001.0);
    EXPECT_EQ(decodeJsonBytes<SessionWorkState>(*encodeJsonBytes(full)), full);

    const QJsonObject fullObject = encodeJson(full).toObject();
    struct Case {
        const char *key;
        QJsonValue value; // Undefined removes the key
        bool readable;
    };
    // Each row changes one key of a readable object, so a refusal can be blamed on that key. An
    // optional field may be missing or null. One malformed task id or unknown status makes the
    // whole state unreadable; the last row has the same shape with valid values and is accepted.
    const Case cases[] = {
        {"plan", QJsonValue::Undefined, false},
        {"updatedAt", QJsonValue::Undefined, false},
        {"tasks", QJsonValue::Undefined, false},
        {"reviewState", "reviewed", false},
        {"updatedAt", "yesterday", false},
        {"sessionChangeCount", 1.5, false},
        {"baselineSHA", QJsonValue::Undefined, true},
        {"lastReviewedAt", QJsonValue::Null, true},
        {"tasks", QJsonArray{QJsonObject{{"id", "x"}, {"title", "t"}, {"status", "pending"}}}, false},
        {"tasks", QJsonArray{QJsonObject{{"id", uuidText(newUuid())}, {"title", "t"}, {"status", "done"}}}, false},
        {"tasks", QJsonArray{QJsonObject{{"id", uuidText(newUuid())}, {"title", "t"}, {"status", "blocked"}}}, true},
    };
    for (const auto &c : cases) {
        QJsonObject changed = fullObject;
        if (c.value.isUndefined())
            changed.remove(c.key);
        else
            changed.insert(c.key, c.value);
        EXPECT_EQ(decodeJson<SessionWorkState>(changed).has_value(), c.readable) << c.key;
    }
}

TEST(SessionGoal, StoredForm)
{
    const SessionGoal goal{"Ship the release", true};
    EXPECT_EQ(*encodeJsonBytes(goal), QByteArray(R"({"isPaused":true,"text":"Ship the release"})"));
    EXPECT_EQ(decodeJsonBytes<SessionGoal>(*encodeJsonBytes(goal)), goal);
    // The extra parentheses stop the macro from taking the comma inside the braces as an argument
    // separator.
    EXPECT_NE(goal, (SessionGoal{"Ship the release", false}));
    EXPECT_EQ(decodeJsonBytes<SessionGoal>(R"({"text":"","isPaused":false})"), (SessionGoal{"", false}));
    // Both keys are required and types are not converted: null is no text, and 0 is not false.
    for (const char *bad : {R"({"text":"x"})", R"({"isPaused":false})", R"({"text":null,"isPaused":false})",
                            R"({"text":"x","isPaused":0})"})
        EXPECT_EQ(decodeJsonBytes<SessionGoal>(bad), std::nullopt) << bad;
}

TEST(AgentQuestion, EqualityCoversOptionsInOrder)
{
    const AgentQuestion::Option a{"a", "A", std::nullopt};
    const AgentQuestion::Option b{"b", "B", QStringLiteral("second")};
    const AgentQuestion q{"q1", "Pick", {a, b}, false};
    EXPECT_EQ(q, (AgentQuestion{"q1", "Pick", {a, b}, false}));
    EXPECT_NE(q, (AgentQuestion{"q1", "Pick", {b, a}, false}));
    EXPECT_NE(q, (AgentQuestion{"q1", "Pick", {a, b}, true}));
}
