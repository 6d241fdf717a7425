#pragma once

#include "core/AgentSettings.h"
#include "core/ApprovalRequest.h"
#include "core/FileChange.h"
#include "core/Json.h"
#include "core/RawEnum.h"
#include "core/Repository.h"
#include "core/RetryState.h"
#include "core/SessionGoal.h"
#include "core/SessionWorkState.h"
#include "core/TimelineEntries.h"
#include "core/Timestamp.h"
#include "core/TokenUsage.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <array>
#include <optional>

namespace quelvar {

// The stored form of one transcript row. Only `kind` and `id` are required;
// each kind writes only its own keys (the builders below), and a reader
// maps what it finds with the restored…() accessors, which give the value a
// missing key stands for.
struct EntrySnapshot {
    // The kind strings; the stored text stays a plain string, since an entry
    // of an unknown kind is dropped on restore rather than failing the file.
    enum class Kind { user, assistant, reasoning, command, fileChange, note, error, approval, subagent };

    using Resolution = ApprovalEntry::Resolution;

    // The stored words of a subagent run's status.
    enum class AgentStatus { queued, running, completed, failed, stopped };

    QString kind;
    QString id;
    std::optional<QString> text;
    std::optional<QString> command;
    std::optional<QString> output;
    std::optional<qint64> exitCode;
    std::optional<QString> status;
    std::optional<QList<FileChange>> changes;
    std::optional<QString> diff;
    std::optional<QString> systemImage;
    std::optional<QString> message;
    std::optional<QString> title;
    std::optional<QString> detail;
    std::optional<QString> reason;
    std::optional<QString> approvalKind;
    std::optional<QString> resolution;
    std::optional<QString> agentName;
    std::optional<QString> agentTask;
    std::optional<QString> agentStatus;
    std::optional<QString> agentResult;
    std::optional<QString> agentWorktreePath;
    std::optional<QString> agentBranch;
    std::optional<qint64> agentChangedFiles;
    std::optional<QString> snapshotSHA;
    std::optional<QStringList> userAttachments;
    std::optional<QString> spilledOutputPath;
    std::optional<qint64> spilledBytes;
    // "command": the lines the spill took out of `output`.
    std::optional<qint64> spilledLines;

    bool operator==(const EntrySnapshot &) const = default;

    void toJson(JsonWriter &w) const;
    static EntrySnapshot fromJson(JsonReader &r);

    // ---- building, one builder per kind, writing the keys that kind keeps

    // `userAttachments` only when there are attachments.
    static EntrySnapshot user(const QString &id, const QString &text, const std::optional<QString> &snapshotSHA,
                              const QStringList &attachments);
    static EntrySnapshot assistant(const QString &id, const QString &text);
    static EntrySnapshot reasoning(const QString &id, const QString &text);
    // `spilledBytes` and `spilledLines` only when above 0.
    static EntrySnapshot commandEntry(const QString &id, const QString &command, const QString &output,
                                      std::optional<qint64> exitCode, const QString &status,
                                      const std::optional<QString> &spilledOutputPath, qint64 spilledBytes,
                                      qint64 spilledLines = 0);
    static EntrySnapshot fileChange(const QString &id, const QList<FileChange> &changes,
                                    const std::optional<QString> &diff);
    static EntrySnapshot note(const QString &id, const QString &text, const QString &systemImage);
    static EntrySnapshot error(const QString &id, const QString &message);
    static EntrySnapshot approval(const ApprovalRequest &request, const QString &systemImage, Resolution resolution);
    static EntrySnapshot subagent(const QString &id, const QString &agentName, const QString &agentTask,
                                  AgentStatus agentStatus, const QString &agentResult,
                                  const std::optional<QString> &agentWorktreePath,
                                  const std::optional<QString> &agentBranch, qint64 agentChangedFiles);

    // ---- restoring: what each stored value, or its absence, means

    // No value for a kind string that is none of the nine: such an entry is
    // dropped.
    std::optional<Kind> entryKind() const;
    // "user", "assistant", "reasoning", "note": the text, empty when absent.
    QString restoredText() const { return text.value_or(QString()); }
    // "command": "completed" when absent.
    QString restoredStatus() const { return status.value_or(QStringLiteral("completed")); }
    // "command": 0 when absent.
    qint64 restoredSpilledBytes() const { return spilledBytes.value_or(0); }
    // "command": 0 when absent.
    qint64 restoredSpilledLines() const { return spilledLines.value_or(0); }
    // "note": "info.circle" when absent.
    QString restoredSystemImage() const { return systemImage.value_or(QStringLiteral("info.circle")); }
    // "approval": "fileChange" and "permission" as such, anything else
    // (absent too) a command.
    ApprovalRequest::Kind restoredApprovalKind() const;
    // "approval": the request rebuilt from the stored keys ("Approval" for a
    // missing title, an empty detail).
    ApprovalRequest restoredApprovalRequest() const;
    // "approval": approved and approvedForSession as stored; every other
    // value, "pending" and an absent key included, is denied (nobody can
    // answer a request of an agent run that is gone).
    Resolution restoredResolution() const;
    // "subagent": "agent" when absent.
    QString restoredAgentName() const { return agentName.value_or(QStringLiteral("agent")); }
    // "subagent": completed when absent or unrecognised; a run that was
    // queued or running when stored has no process any more: stopped.
    AgentStatus restoredAgentStatus() const;
    // "subagent": 0 when absent.
    qint64 restoredAgentChangedFiles() const { return agentChangedFiles.value_or(0); }
};

template <>
struct RawEnumTable<EntrySnapshot::Kind> {
    static constexpr std::array cases{
        RawCase{EntrySnapshot::Kind::user, "user"},
        RawCase{EntrySnapshot::Kind::assistant, "assistant"},
        RawCase{EntrySnapshot::Kind::reasoning, "reasoning"},
        RawCase{EntrySnapshot::Kind::command, "command"},
        RawCase{EntrySnapshot::Kind::fileChange, "fileChange"},
        RawCase{EntrySnapshot::Kind::note, "note"},
        RawCase{EntrySnapshot::Kind::error, "error"},
        RawCase{EntrySnapshot::Kind::approval, "approval"},
        RawCase{EntrySnapshot::Kind::subagent, "subagent"},
    };
};

// The stored words of an approval's answer.
template <>
struct RawEnumTable<ApprovalEntry::Resolution> {
    static constexpr std::array cases{
        RawCase{ApprovalEntry::Resolution::pending, "pending"},
        RawCase{ApprovalEntry::Resolution::approved, "approved"},
        RawCase{ApprovalEntry::Resolution::approvedForSession, "approvedForSession"},
        RawCase{ApprovalEntry::Resolution::denied, "denied"},
    };
};

template <>
struct RawEnumTable<EntrySnapshot::AgentStatus> {
    static constexpr std::array cases{
        RawCase{EntrySnapshot::AgentStatus::queued, "queued"},
        RawCase{EntrySnapshot::AgentStatus::running, "running"},
        RawCase{EntrySnapshot::AgentStatus::completed, "completed"},
        RawCase{EntrySnapshot::AgentStatus::failed, "failed"},
        RawCase{EntrySnapshot::AgentStatus::stopped, "stopped"},
    };
};

// The stored form of one chat session: identity, agent settings, timeline
// and bookkeeping. Runtime state (status, queue, pending questions, detailed
// token counts, engines) is not part of it. The ten keys from `id` to
// `createdAt` and `entries` are required; every optional field is written
// only when it has a value, and the restored…() accessors give what a
// missing one stands for. A snapshot of a live session always fills
// autoRoute, workState, trustProfile, retryState, isPinned, keptInInbox,
// manuallyDone, draft and draftAttachments, so only threadId, worktreePath,
// usageTotal, goal, reasoningEffort, contextWindow and archivedAt are ever
// missing from a file this application wrote.
struct SessionSnapshot {
    QUuid id;
    QString title;
    Repository repo;
    QString modelID;
    SandboxMode sandbox = SandboxMode::workspaceWrite;
    WireAPI wireAPI = WireAPI::providerDefault;
    ApprovalPolicy approvalPolicy = ApprovalPolicy::onRequest;
    EngineKind engineKind = EngineKind::appServer;
    Timestamp createdAt;
    std::optional<QString> threadId;
    std::optional<QString> worktreePath;
    std::optional<qint64> usageTotal;
    QList<EntrySnapshot> entries;
    std::optional<SessionGoal> goal;
    // Kept as text: an unknown effort reads as none, it does not fail the file.
    std::optional<QString> reasoningEffort;
    std::optional<bool> autoRoute;
    std::optional<SessionWorkState> workState;
    std::optional<TrustProfile> trustProfile;
    std::optional<RetryState> retryState;
    std::optional<qint64> contextWindow;
    std::optional<bool> isPinned;
    std::optional<Timestamp> archivedAt;
    std::optional<bool> keptInInbox;
    std::optional<bool> manuallyDone;
    std::optional<QString> draft;
    // File-system paths.
    std::optional<QStringList> draftAttachments;

    bool operator==(const SessionSnapshot &) const = default;

    void toJson(JsonWriter &w) const;
    static SessionSnapshot fromJson(JsonReader &r);

    // ---- building

    // The stored total of a usage record: its total, else input + output
    // when both are known, else none.
    static std::optional<qint64> usageTotalOf(const std::optional<TokenUsage> &usage);
    static std::optional<QString> reasoningEffortText(std::optional<ReasoningEffort> effort);

    // ---- restoring

    // A usage record holding only the stored total; none without one.
    std::optional<TokenUsage> restoredUsage() const;
    // The stored effort when it is one of the four names, else none.
    std::optional<ReasoningEffort> restoredReasoningEffort() const;
    // The stored profile, else the one the approval policy stands for.
    TrustProfile restoredTrustProfile() const;
    // The stored work state, else a fresh one stamped `now`.
    SessionWorkState restoredWorkState(Timestamp now) const;
    // The stored retry state, else a fresh one.
    RetryState restoredRetryState() const;
    bool restoredAutoRoute() const { return autoRoute.value_or(false); }
    bool restoredIsPinned() const { return isPinned.value_or(false); }
    bool restoredKeptInInbox() const { return keptInInbox.value_or(false); }
    bool restoredManuallyDone() const { return manuallyDone.value_or(false); }
    QString restoredDraft() const { return draft.value_or(QString()); }
    QStringList restoredDraftAttachments() const { return draftAttachments.value_or(QStringList()); }

    // The entries a restore turns into timeline rows, in stored order:
    // entries of unknown kinds are dropped, and a note is dropped when the
    // rows kept so far end with a note of the same text.
    QList<EntrySnapshot> restorableEntries() const;
};

} // namespace quelvar
