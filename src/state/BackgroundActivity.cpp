/*
 * Answers which agent work is under way and tells listeners when that may have changed. The counts
 * and lists are not cached: each call walks the sessions of AppModel again. Signals only drive the
 * notification: those of the session list, the sessions and their runs lead to scheduleChange(),
 * which folds a burst of them into one queued changed(). Since sessions and runs come and go,
 * rewire() rebuilds the connections whenever either list changes.
 */
#include "state/BackgroundActivity.h"

#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "state/SubagentRun.h"

namespace quelvar {

namespace {

// Shared by count() and subagentRows(), so the number shown and the rows listed follow the same
// rule.
bool isLive(const SubagentRun &run)
{
    return run.status() == SubagentStatus::queued || run.status() == SubagentStatus::running;
}

} // namespace

BackgroundActivity::BackgroundActivity(AppModel &app, QObject *parent) : QObject(parent), m_app(app)
{
    connect(&m_app, &AppModel::sessionsChanged, this, [this] {
        rewire();
        scheduleChange();
    });
    rewire();
}

BackgroundActivity::~BackgroundActivity() = default;

// A running session with one queued and one running run gives 3; an idle session with one running
// run gives 1.
int BackgroundActivity::count() const
{
    int total = 0;
    for (const std::shared_ptr<ChatSession> &session : m_app.sessions()) {
        if (session->status() == SessionStatus::running)
            ++total;
        for (const std::shared_ptr<SubagentRun> &run : session->activeSubagents()) {
            if (isLive(*run))
                ++total;
        }
    }
    return total;
}

QList<std::shared_ptr<ChatSession>> BackgroundActivity::runningSessions() const
{
    QList<std::shared_ptr<ChatSession>> out;
    for (const std::shared_ptr<ChatSession> &session : m_app.sessions()) {
        if (session->status() == SessionStatus::running)
            out.append(session);
    }
    return out;
}

QList<BackgroundActivity::SubagentRow> BackgroundActivity::subagentRows() const
{
    QList<SubagentRow> out;
    for (const std::shared_ptr<ChatSession> &session : m_app.sessions()) {
        for (const std::shared_ptr<SubagentRun> &run : session->activeSubagents()) {
            if (isLive(*run))
                out.append({session, run});
        }
    }
    return out;
}

QString BackgroundActivity::summary(int count)
{
    if (count < 1)
        return QStringLiteral("Background activity");
    if (count == 1)
        return QStringLiteral("1 background task running");
    return QStringLiteral("%1 background tasks running").arg(count);
}

void BackgroundActivity::rewire()
{
    // Old connections go first, or a session that stays in the list would be connected twice. The
    // sessionsChanged connection is not in m_wired and so survives. A destroyed object leaves a
    // null QPointer, and Qt has already dropped its connections.
    for (const QPointer<QObject> &object : std::as_const(m_wired)) {
        if (object)
            disconnect(object, nullptr, this, nullptr);
    }
    m_wired.clear();

    const auto onChange = [this] { scheduleChange(); };
    for (const std::shared_ptr<ChatSession> &session : m_app.sessions()) {
        ChatSession *s = session.get();
        connect(s, &ChatSession::statusChanged, this, onChange);
        connect(s, &ChatSession::titleChanged, this, onChange);
        connect(s, &ChatSession::branchChanged, this, onChange);
        // A new or dropped run is listened to from now on.
        connect(s, &ChatSession::activeSubagentsChanged, this, [this] {
            rewire();
            scheduleChange();
        });
        m_wired.append(s);
        for (const std::shared_ptr<SubagentRun> &run : session->activeSubagents()) {
            connect(run.get(), &SubagentRun::statusChanged, this, onChange);
            m_wired.append(run.get());
        }
    }
}

void BackgroundActivity::scheduleChange()
{
    if (m_changePending)
        return;
    m_changePending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Cleared before the emit, so a change made by a slot of changed() queues another
            // emission instead of being swallowed.
            m_changePending = false;
            emit changed();
        },
        Qt::QueuedConnection);
}

} // namespace quelvar
