#pragma once

#include "core/Json.h"
#include "core/RawEnum.h"
#include "core/Timestamp.h"
#include "core/Uuid.h"

#include <QString>
#include <QStringView>
#include <QUuid>

#include <array>
#include <optional>
#include <vector>

namespace quelvar {

// A session's structured record of the work in hand: the agent's plan and
// the checklist read from it, acceptance criteria, a verification note,
// where the review of the working-tree changes stands and the Git baseline
// they are counted against.
struct SessionWorkState {
    struct Task {
        enum class Status { pending, inProgress, completed, blocked };

        QUuid id = newUuid();
        QString title;
        Status status = Status::pending;

        Task() = default;
        Task(QString title, Status status, QUuid id = newUuid())
            : id(std::move(id)), title(std::move(title)), status(status)
        {
        }

        bool operator==(const Task &) const = default;

        // "id", "title", "status", all required.
        void toJson(JsonWriter &w) const;
        static Task fromJson(JsonReader &r);
    };

    enum class ReviewState {
        notRequested,   // no turn has asked for a review yet
        inProgress,     // a writing turn started; its changes are not measured yet
        needsAttention, // files changed since the baseline and nobody reviewed them
        ready,          // nothing left to review
    };

    QString plan;
    std::vector<Task> tasks;
    QString acceptanceCriteria;
    QString verification;
    ReviewState reviewState = ReviewState::notRequested;
    std::optional<QString> baselineSHA;
    std::optional<qint64> sessionChangeCount;
    std::optional<Timestamp> lastReviewedAt;
    Timestamp updatedAt = Timestamp::now();

    // Reads a checklist from plan text and replaces `tasks` with it, unless
    // the text holds no task line; stamps updatedAt in every case.
    //
    // A task line, once trimmed of spaces and tabs, begins with "- [" or
    // "* ["; it is completed when its fourth character is "x" or "X" and the
    // fifth "]", pending otherwise. The title is what follows the first five
    // characters, trimmed; a line with an empty title is skipped. Every task
    // read gets a fresh id.
    void updateTasks(QStringView text);

    bool operator==(const SessionWorkState &) const = default;

    // Strict: plan, tasks, acceptanceCriteria, verification, reviewState and
    // updatedAt required; the three optionals written only when set.
    void toJson(JsonWriter &w) const;
    static SessionWorkState fromJson(JsonReader &r);
};

template <>
struct RawEnumTable<SessionWorkState::Task::Status> {
    static constexpr std::array cases{
        RawCase{SessionWorkState::Task::Status::pending, "pending"},
        RawCase{SessionWorkState::Task::Status::inProgress, "inProgress"},
        RawCase{SessionWorkState::Task::Status::completed, "completed"},
        RawCase{SessionWorkState::Task::Status::blocked, "blocked"},
    };
};

template <>
struct RawEnumTable<SessionWorkState::ReviewState> {
    static constexpr std::array cases{
        RawCase{SessionWorkState::ReviewState::notRequested, "notRequested"},
        RawCase{SessionWorkState::ReviewState::inProgress, "inProgress"},
        RawCase{SessionWorkState::ReviewState::needsAttention, "needsAttention"},
        RawCase{SessionWorkState::ReviewState::ready, "ready"},
    };
};

} // namespace quelvar
