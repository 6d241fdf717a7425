#pragma once

#include "core/ApprovalRequest.h"
#include "core/FileChange.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

namespace quelvar {

class SubagentRun;

// The live objects behind transcript rows. Each has a fixed text `id`; every
// other field is either fixed at construction or observed. Writing an
// observed field with a value equal to the current one stores nothing new and
// emits nothing; a real change emits the field's own signal and then
// changed(). Entries are created and changed on the GUI thread only.
class TimelineEntryObject : public QObject {
    Q_OBJECT
public:
    const QString &id() const { return m_id; }

signals:
    // After any observed field of the entry changed.
    void changed();

protected:
    explicit TimelineEntryObject(QString id) : m_id(std::move(id)) {}

    template <typename Self, typename T, typename U>
    void assign(T &field, U &&value, void (Self::*signal)())
    {
        if (field == value)
            return;
        field = std::forward<U>(value);
        emit(static_cast<Self *>(this)->*signal)();
        emit changed();
    }

private:
    const QString m_id;
};

// A prompt the user sent.
class UserEntry final : public TimelineEntryObject {
    Q_OBJECT
public:
    // Gets a fresh upper-case UUID text as its id, so a prompt rebuilt from a
    // stored record is a new entry.
    explicit UserEntry(QString text);

    const QString &text() const { return m_text; }
    void setText(QString text) { assign(m_text, std::move(text), &UserEntry::textChanged); }

    // The commit recording the working tree before this prompt's turn.
    const std::optional<QString> &snapshotSHA() const { return m_snapshotSHA; }
    void setSnapshotSHA(std::optional<QString> sha)
    {
        assign(m_snapshotSHA, std::move(sha), &UserEntry::snapshotSHAChanged);
    }

    // Paths of the attached files, in order.
    const QStringList &attachments() const { return m_attachments; }
    void setAttachments(QStringList paths)
    {
        assign(m_attachments, std::move(paths), &UserEntry::attachmentsChanged);
    }

signals:
    void textChanged();
    void snapshotSHAChanged();
    void attachmentsChanged();

private:
    QString m_text;
    std::optional<QString> m_snapshotSHA;
    QStringList m_attachments;
};

// Text the agent streams: its reply or its reasoning.
class StreamingTextEntry : public TimelineEntryObject {
    Q_OBJECT
public:
    const QString &text() const { return m_text; }
    void setText(QString text) { assign(m_text, std::move(text), &StreamingTextEntry::textChanged); }
    // Adds a streamed delta; an empty delta changes nothing.
    void appendText(QStringView delta);

    bool isStreaming() const { return m_isStreaming; }
    void setIsStreaming(bool streaming)
    {
        assign(m_isStreaming, streaming, &StreamingTextEntry::isStreamingChanged);
    }

signals:
    void textChanged();
    void isStreamingChanged();

protected:
    StreamingTextEntry(QString id, QString text, bool isStreaming)
        : TimelineEntryObject(std::move(id)), m_text(std::move(text)), m_isStreaming(isStreaming)
    {
    }

private:
    QString m_text;
    bool m_isStreaming;
};

// The agent's reply text; `id` is the agent's item identifier.
class AssistantEntry final : public StreamingTextEntry {
    Q_OBJECT
public:
    AssistantEntry(QString id, QString text, bool isStreaming)
        : StreamingTextEntry(std::move(id), std::move(text), isStreaming)
    {
    }
};

// The agent's reasoning text; `id` is the agent's item identifier.
class ReasoningEntry final : public StreamingTextEntry {
    Q_OBJECT
public:
    ReasoningEntry(QString id, QString text, bool isStreaming)
        : StreamingTextEntry(std::move(id), std::move(text), isStreaming)
    {
    }
};

// A shell command the agent ran, with its output.
class CommandEntry final : public TimelineEntryObject {
    Q_OBJECT
public:
    CommandEntry(QString id, QString command, QString output, QString status);

    const QString &command() const { return m_command; }
    void setCommand(QString command) { assign(m_command, std::move(command), &CommandEntry::commandChanged); }

    // The output held in memory; after a spill only its kept tail.
    const QString &output() const { return m_output; }
    void setOutput(QString output) { assign(m_output, std::move(output), &CommandEntry::outputChanged); }
    // Adds a streamed delta; an empty delta changes nothing.
    void appendOutput(QStringView delta);

    const std::optional<std::int64_t> &exitCode() const { return m_exitCode; }
    void setExitCode(std::optional<std::int64_t> code)
    {
        assign(m_exitCode, code, &CommandEntry::exitCodeChanged);
    }

    // The agent's status word for the command.
    const QString &status() const { return m_status; }
    void setStatus(QString status) { assign(m_status, std::move(status), &CommandEntry::statusChanged); }
    // Whether a status word says the command still runs: "running", and the
    // agent's own "inProgress" (app server) and "in_progress" (exec).
    static bool isRunningStatus(QStringView status)
    {
        return status == u"running" || status == u"inProgress" || status == u"in_progress";
    }
    bool isRunning() const { return isRunningStatus(m_status); }

    // The file holding the whole output once it was spilled to disk.
    const std::optional<QString> &spilledOutputPath() const { return m_spilledOutputPath; }
    void setSpilledOutputPath(std::optional<QString> path)
    {
        assign(m_spilledOutputPath, std::move(path), &CommandEntry::spilledOutputPathChanged);
    }

    // UTF-8 bytes the spill took out of output(); 0 when nothing was spilled.
    std::int64_t spilledBytes() const { return m_spilledBytes; }
    void setSpilledBytes(std::int64_t bytes)
    {
        assign(m_spilledBytes, bytes, &CommandEntry::spilledBytesChanged);
    }

    // Lines the spill took out of output(): the line feeds of the part moved
    // to the log. The whole output has this many lines more than output()
    // holds. 0 when nothing was spilled.
    std::int64_t spilledLines() const { return m_spilledLines; }
    void setSpilledLines(std::int64_t lines)
    {
        assign(m_spilledLines, lines, &CommandEntry::spilledLinesChanged);
    }

    // Part of the output was moved to a log file: output() holds its tail.
    bool isSpilled() const { return m_spilledBytes > 0 || (m_spilledOutputPath && !m_spilledOutputPath->isEmpty()); }
    // The log file the entry names, when it lies inside `outputsFolder` (with
    // symbolic links resolved) and is a regular file that is not empty; a
    // few file checks, no read.
    std::optional<QString> spilledLog(const QString &outputsFolder) const;
    // The whole output read from that log, when it reads as valid UTF-8;
    // none otherwise. Reads the file on the calling thread: for copying the
    // output, never for display.
    std::optional<QString> spilledOutput(const QString &outputsFolder) const;
    // The whole output: spilledOutput() when there is one; output() otherwise.
    QString fullOutput(const QString &outputsFolder) const;

signals:
    void commandChanged();
    void outputChanged();
    void exitCodeChanged();
    void statusChanged();
    void spilledOutputPathChanged();
    void spilledBytesChanged();
    void spilledLinesChanged();

private:
    QString m_command;
    QString m_output;
    std::optional<std::int64_t> m_exitCode;
    QString m_status;
    std::optional<QString> m_spilledOutputPath;
    std::int64_t m_spilledBytes = 0;
    std::int64_t m_spilledLines = 0;
};

// An edit of one or more files.
class FileChangeEntry final : public TimelineEntryObject {
    Q_OBJECT
public:
    FileChangeEntry(QString id, QList<FileChange> changes, std::optional<QString> diff);

    const QList<FileChange> &changes() const { return m_changes; }
    void setChanges(QList<FileChange> changes)
    {
        assign(m_changes, std::move(changes), &FileChangeEntry::changesChanged);
    }

    // The unified diff of the change, when known.
    const std::optional<QString> &diff() const { return m_diff; }
    void setDiff(std::optional<QString> diff) { assign(m_diff, std::move(diff), &FileChangeEntry::diffChanged); }

signals:
    void changesChanged();
    void diffChanged();

private:
    QList<FileChange> m_changes;
    std::optional<QString> m_diff;
};

// An informational line from the application.
class NoteEntry final : public TimelineEntryObject {
    Q_OBJECT
public:
    // Gets a fresh upper-case UUID text as its id.
    NoteEntry(QString text, QString systemImage);

    const QString &text() const { return m_text; }
    void setText(QString text) { assign(m_text, std::move(text), &NoteEntry::textChanged); }

    // The symbol shown beside the note, e.g. "info.circle".
    const QString &systemImage() const { return m_systemImage; }
    void setSystemImage(QString name)
    {
        assign(m_systemImage, std::move(name), &NoteEntry::systemImageChanged);
    }

signals:
    void textChanged();
    void systemImageChanged();

private:
    QString m_text;
    QString m_systemImage;
};

// An error shown in the transcript.
class ErrorEntry final : public TimelineEntryObject {
    Q_OBJECT
public:
    ErrorEntry(QString id, QString message) : TimelineEntryObject(std::move(id)), m_message(std::move(message)) {}

    const QString &message() const { return m_message; }
    void setMessage(QString message) { assign(m_message, std::move(message), &ErrorEntry::messageChanged); }

signals:
    void messageChanged();

private:
    QString m_message;
};

// A request of the agent for permission, answered by the user. Everything
// but the resolution is fixed.
class ApprovalEntry final : public TimelineEntryObject {
    Q_OBJECT
public:
    enum class Resolution { pending, approved, approvedForSession, denied };

    // Takes the request's key as id; the resolution starts pending.
    explicit ApprovalEntry(const ApprovalRequest &request);

    ApprovalRequest::Kind kind() const { return m_kind; }
    const QString &title() const { return m_title; }
    const QString &detail() const { return m_detail; }
    const std::optional<QString> &reason() const { return m_reason; }
    // "terminal", "pencil.and.outline" or "lock.shield", by kind.
    const QString &systemImage() const { return m_systemImage; }

    Resolution resolution() const { return m_resolution; }
    void setResolution(Resolution resolution)
    {
        assign(m_resolution, resolution, &ApprovalEntry::resolutionChanged);
    }

    static QString systemImageFor(ApprovalRequest::Kind kind);

signals:
    void resolutionChanged();

private:
    const ApprovalRequest::Kind m_kind;
    const QString m_title;
    const QString m_detail;
    const std::optional<QString> m_reason;
    const QString m_systemImage;
    Resolution m_resolution = Resolution::pending;
};

// A parent session's row for one delegated subagent run. `id` is the run's
// identifier as upper-case UUID text; the run itself lives in the session
// layer, which builds the entry from it. No observed fields of its own.
class SubagentEntry final : public TimelineEntryObject {
    Q_OBJECT
public:
    SubagentEntry(QString runId, std::shared_ptr<SubagentRun> run)
        : TimelineEntryObject(std::move(runId)), m_run(std::move(run))
    {
    }

    const std::shared_ptr<SubagentRun> &run() const { return m_run; }

private:
    const std::shared_ptr<SubagentRun> m_run;
};

} // namespace quelvar
