#pragma once

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <memory>

namespace quelvar {

class AppModel;
class ChatSession;
class SubagentRun;

// The agent work under way across the application's sessions: each running
// turn and each queued or running subagent run, for the toolbar's activity
// button and its list. GUI thread only.
//
// Everything is read live from AppModel::sessions, the sessions' status and
// subagent runs and the runs' status. changed() is emitted at most once per
// event-loop turn after any of the shown values changed: a session's status,
// title or branch, a session's list of runs, a run's status, or the session
// list itself. Sheet-owned sessions (arena competitors, side threads) are not
// in the session list and so never count.
class BackgroundActivity final : public QObject {
    Q_OBJECT
public:
    // A live run and the session that started it.
    struct SubagentRow {
        std::shared_ptr<ChatSession> session;
        std::shared_ptr<SubagentRun> run;
    };

    explicit BackgroundActivity(AppModel &app, QObject *parent = nullptr);
    ~BackgroundActivity() override;

    BackgroundActivity(const BackgroundActivity &) = delete;
    BackgroundActivity &operator=(const BackgroundActivity &) = delete;

    // 1 per running session plus 1 per queued or running run, whatever the
    // state of the run's session.
    int count() const;
    // The running sessions, in list order.
    QList<std::shared_ptr<ChatSession>> runningSessions() const;
    // Every queued or running run: by session in list order, then in the
    // order the session started them.
    QList<SubagentRow> subagentRows() const;

    // The button's help text for a count: "Background activity" for none,
    // else "1 background task running" or "<N> background tasks running".
    static QString summary(int count);

signals:
    void changed();

private:
    // Listens to the current sessions and their runs only.
    void rewire();
    void scheduleChange();

    AppModel &m_app;
    QList<QPointer<QObject>> m_wired;
    bool m_changePending = false;
};

} // namespace quelvar
