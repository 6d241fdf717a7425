#pragma once

#include "protocol/WireJson.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

namespace quelvar::protocol {

// The session records the desktop mirrors to companion devices: the full
// list ("sessions") and the per-session change ("sessionDelta"), with the
// records nested in them. Plain values; the desktop only writes them, a
// companion reads them with the same definitions. Field order is
// declaration order; JSON keys are the field names.

// A session's run state on the wire; written as its raw string.
enum class SessionStatus { idle, running, failed };

QString rawValue(SessionStatus status);
std::optional<SessionStatus> enumFromRaw(const QString &raw, SessionStatus *);
std::optional<SessionStatus> sessionStatusFromRaw(const QString &raw);

struct WireQuestionOption {
    QString id;
    QString label;
    std::optional<QString> description;

    void toJson(WireWriter &w) const;
    static WireQuestionOption fromJson(WireReader &r);
};

struct WireQuestion {
    QString id;
    QString prompt;
    QList<WireQuestionOption> options;
    bool isMultiSelect = false;

    void toJson(WireWriter &w) const;
    static WireQuestion fromJson(WireReader &r);
};

// One transcript entry. `kind` is free text; every field but kind and id is
// optional whatever the kind.
struct WireEntry {
    QString kind;
    QString id;
    std::optional<QString> text;
    std::optional<QString> command;
    std::optional<QString> output;
    std::optional<qint64> exitCode;
    std::optional<QString> status;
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

    void toJson(WireWriter &w) const;
    static WireEntry fromJson(WireReader &r);
};

// A session without its transcript: what a delta says about the session.
struct SessionMeta {
    QString id;
    QString title;
    QString repoName;
    QString modelID;
    SessionStatus status = SessionStatus::idle;
    std::optional<QString> lastError;
    WireTime createdAt;
    std::optional<WireTime> runningSince;
    std::optional<qint64> usageTotal;
    qint64 queueCount = 0;
    // Present (also empty) when the host knows the pending questions.
    std::optional<QList<WireQuestion>> questions;

    void toJson(WireWriter &w) const;
    static SessionMeta fromJson(WireReader &r);
};

// One session with its whole transcript: the metadata's fields, then the
// entries.
struct WireSession : SessionMeta {
    QList<WireEntry> entries;

    // The metadata alone.
    SessionMeta meta() const { return *this; }

    void toJson(WireWriter &w) const;
    static WireSession fromJson(WireReader &r);
};

// The session-list frame: the full state, or a removal notice.
struct SessionsFrame {
    QString type = QStringLiteral("sessions");
    QList<WireSession> sessions;
    QStringList removed;

    SessionsFrame() = default;
    SessionsFrame(QList<WireSession> sessions, QStringList removed)
        : sessions(std::move(sessions)), removed(std::move(removed))
    {
    }

    void toJson(WireWriter &w) const;
    static SessionsFrame fromJson(WireReader &r);
};

// The change frame of one session.
struct SessionDelta {
    QString type = QStringLiteral("sessionDelta");
    QString id;
    qint64 rev = 0;
    SessionMeta meta;
    QList<WireEntry> entryUpserts;
    QStringList entryRemovals;

    SessionDelta() = default;
    SessionDelta(QString id, qint64 rev, SessionMeta meta, QList<WireEntry> entryUpserts, QStringList entryRemovals)
        : id(std::move(id)), rev(rev), meta(std::move(meta)), entryUpserts(std::move(entryUpserts)),
          entryRemovals(std::move(entryRemovals))
    {
    }

    void toJson(WireWriter &w) const;
    static SessionDelta fromJson(WireReader &r);
};

} // namespace quelvar::protocol
