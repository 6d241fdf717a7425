/*
 * Derives the guide's texts, badge and button from the app model each time they are asked for;
 * nothing derived is stored. App-wide signals and those of the pinned session all lead to changed,
 * after which a listener reads the getters again. The stage picks the branch both in the getters
 * and in primaryAction, so a label and the action behind it have to be edited together. Within the
 * first-task stage a failed worktree is tested before a failed turn in each of them.
 */
#include "views/onboarding/FirstRunGuideState.h"

#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "views/shell/InAppNotifications.h"

#include <QPointer>

namespace quelvar {

// Sent by runFirstTask when the session has not failed; a retry doesn't pass it again.
const QString FirstRunGuideState::guidedPrompt = QStringLiteral(
    "Make one small, useful documentation improvement to this repository's README. Preserve its existing "
    "style, verify the resulting diff, and avoid changing code or configuration.");

FirstRunGuideState::FirstRunGuideState(AppModel &app, QObject *parent) : QObject(parent), m_app(app)
{
    // The braced list compiles only because these signals share one signature; a signal with other
    // parameters needs a connect of its own.
    for (auto signal : {&AppModel::repositoriesChanged, &AppModel::hasKeyChanged, &AppModel::runtimeStatusChanged,
                        &AppModel::resolvedCodexPathChanged})
        connect(&m_app, signal, this, &FirstRunGuideState::changed);
    // This signal and the next can change which session is pinned, so they go through rewire,
    // which emits changed itself.
    connect(&m_app, &AppModel::sessionsChanged, this, &FirstRunGuideState::rewire);
    connect(&m_app, &AppModel::firstRunGuideSessionIDChanged, this, &FirstRunGuideState::rewire);
    rewire();
}

void FirstRunGuideState::rewire()
{
    // The old connections go first, even when the same session stays pinned. Otherwise, after two
    // more list changes, a single status change would emit changed three times.
    for (const QMetaObject::Connection &connection : std::as_const(m_sessionConnections))
        disconnect(connection);
    m_sessionConnections.clear();
    // The connections are made on the raw pointer and the shared one ends with this block, so the
    // guide doesn't keep the session alive. Qt drops the connections when the session is
    // destroyed.
    if (const std::shared_ptr<ChatSession> session = pinnedSession()) {
        for (auto signal : {&ChatSession::statusChanged, &ChatSession::worktreePathChanged,
                            &ChatSession::workspacePreparationInProgressChanged, &ChatSession::entriesChanged,
                            &ChatSession::workStateChanged, &ChatSession::changedFileCountChanged,
                            &ChatSession::sandboxChanged})
            m_sessionConnections.append(connect(session.get(), signal, this, &FirstRunGuideState::changed));
    }
    // Emitted without a pinned session too, since losing the pin can change the stage.
    emit changed();
}

std::shared_ptr<ChatSession> FirstRunGuideState::pinnedSession() const
{
    // Looked up by ID in the current list on each call, so a session that has left the list is not
    // held on to here.
    return FirstRunJourney::pinnedSession(m_app.firstRunGuideSessionID(), m_app.sessions());
}

FirstRunGuideState::Stage FirstRunGuideState::stage() const
{
    // The pointer is null when no session is pinned. The temporary shared pointer lives to the end
    // of this statement, which keeps the session alive during the call.
    return FirstRunJourney::stage(m_app.repositories(), pinnedSession().get());
}

bool FirstRunGuideState::isolationFailed() const
{
    // Having no session yet is not a failure, nor is a worktree still being made. Only past this
    // test does an absent or empty path mean that the setup failed.
    const auto session = pinnedSession();
    if (!session || session->workspacePreparationInProgress())
        return false;
    const std::optional<QString> worktree = session->worktreePath();
    return !worktree || worktree->isEmpty();
}

bool FirstRunGuideState::preparing() const
{
    const auto session = pinnedSession();
    return session && session->workspacePreparationInProgress();
}

bool FirstRunGuideState::failed() const
{
    const auto session = pinnedSession();
    return session && session->status() == SessionStatus::failed;
}

QString FirstRunGuideState::badgeSymbol() const
{
    switch (stage()) {
    case Stage::chooseRepository:
        return QStringLiteral("folder");
    case Stage::firstTask:
        return QStringLiteral("sparkles");
    case Stage::working:
        return QStringLiteral("circle.dotted");
    case Stage::review:
        return QStringLiteral("doc.text.magnifyingglass");
    case Stage::ship:
        return QStringLiteral("paperplane.fill");
    }
    return {};
}

QString FirstRunGuideState::title() const
{
    switch (stage()) {
    case Stage::chooseRepository:
        return QStringLiteral("Start with a repository");
    case Stage::firstTask:
        // Both failures can hold at once. The worktree is named first because the button then
        // retries the setup, not the turn.
        if (isolationFailed())
            return QStringLiteral("The safe workspace needs another try");
        if (failed())
            return QStringLiteral("The first task needs another try");
        return QStringLiteral("Try one small, useful task");
    case Stage::working:
        return QStringLiteral("Quelvar is working");
    case Stage::review:
        return QStringLiteral("Review the result");
    case Stage::ship:
        return QStringLiteral("Your result is ready to ship");
    }
    return {};
}

QString FirstRunGuideState::detail() const
{
    switch (stage()) {
    case Stage::chooseRepository:
        return QStringLiteral("Choose a project. Quelvar stays scoped to that folder.");
    case Stage::firstTask:
        if (isolationFailed())
            return QStringLiteral(
                "Quelvar did not touch your checkout. Retry the isolated setup when the repository is ready.");
        // Tested before the failed status, so a failed session whose worktree is being made shows
        // the preparation. Its order against isolationFailed doesn't matter, as that is false
        // while preparing.
        if (preparing())
            return QStringLiteral("Preparing a separate worktree so your existing changes stay untouched.");
        if (failed())
            return QStringLiteral("The failure is preserved. Retry when the model or connection is ready.");
        return QStringLiteral(
            "Quelvar will make a small README improvement in an isolated worktree and verify the diff.");
    case Stage::working:
        return QStringLiteral("You can follow along, or let it finish in the background.");
    case Stage::review:
        return QStringLiteral("Check exactly what changed, then mark it reviewed.");
    case Stage::ship:
        return QStringLiteral("Ship Center will guide you through commit, push, and pull request readiness.");
    }
    return {};
}

QString FirstRunGuideState::actionTitle() const
{
    switch (stage()) {
    case Stage::chooseRepository:
        return QStringLiteral("Choose Repository");
    case Stage::firstTask:
        // WorkspaceNotice::of names this button in its text for a failed worktree, so a new label
        // has to be changed there as well.
        if (isolationFailed())
            return QStringLiteral("Retry Safe Setup");
        return failed() ? QStringLiteral("Retry Task") : QStringLiteral("Run First Task");
    case Stage::working:
        return {};
    case Stage::review:
        return QStringLiteral("Review Changes");
    case Stage::ship:
        return QStringLiteral("Open Ship Center");
    }
    return {};
}

bool FirstRunGuideState::primaryEnabled() const
{
    // The other stages only choose a folder or open a page, which needs no agent turn. While
    // working the view hides the button, so the answer has no effect there.
    if (stage() != Stage::firstTask)
        return true;
    return m_app.canStartAgentTurn() && !preparing();
}

void FirstRunGuideState::primaryAction()
{
    // The stage is read at the moment of the press, so the action follows the model's present
    // state even if the card was drawn for an earlier one.
    switch (stage()) {
    case Stage::chooseRepository:
        chooseRepository();
        return;
    case Stage::firstTask:
        if (isolationFailed()) {
            // The answer lands in the guided chat: it is shown, also when
            // the button was pressed over another chat.
            if (const std::shared_ptr<ChatSession> session = pinnedSession())
                m_app.setSelectedSessionID(session->id());
            m_app.retryFirstRunIsolation();
        } else {
            runFirstTask();
        }
        return;
    case Stage::working:
        return;
    case Stage::review:
        openGuided(false);
        return;
    case Stage::ship:
        openGuided(true);
        return;
    }
}

void FirstRunGuideState::chooseRepository()
{
    // The folder dialog is modal: the guide may be gone, or dismissed, by
    // the time it returns.
    QPointer<FirstRunGuideState> self(this);
    // Taken before the dialog opens: m_app is reached through this object, which may no longer
    // exist afterwards. Past the dialog only locals are used.
    AppModel &app = m_app;
    const std::optional<Repository> repository = app.addRepositoryViaPanel();
    // Without a chosen repository, or with the guide turned off meanwhile, no session is made.
    if (!self || !repository || !app.firstRunGuideActive())
        return;
    app.newFirstRunSession(*repository);
}

void FirstRunGuideState::runFirstTask()
{
    // Finds or makes the session, collects what a turn needs, selects the session, and only then
    // starts the turn. Each step can end the press early.
    std::shared_ptr<ChatSession> session = pinnedSession();
    if (!session) {
        // The first listed repository, not the selected one.
        if (m_app.repositories().isEmpty())
            return;
        // A copy: making the session rewrites the list it comes from.
        const Repository first = m_app.repositories().constFirst();
        session = m_app.newFirstRunSession(first);
    }
    // Both the key and the path are passed to retry and send below. If either is absent the press
    // ends before the selection changes.
    const std::optional<QString> key = m_app.apiKey();
    if (!key)
        return;
    const std::optional<QString> codexPath = m_app.resolvedCodexPath();
    if (!codexPath)
        return;
    m_app.setSelectedSessionID(session->id());
    // A new session has no worktree yet: this press only prepares it.
    if (!FirstRunJourney::canRunTask(session.get()))
        return;
    // A failed turn is retried in place with its output kept; with any other status the guided
    // prompt is sent as a new message.
    if (session->status() == SessionStatus::failed)
        session->retry(*key, *codexPath, ChatSession::ManualRetryMode::keepOutput);
    else
        session->send(guidedPrompt, {}, *key, *codexPath);
}

void FirstRunGuideState::openGuided(bool shipCenter)
{
    // Without a pinned session nothing is selected and nothing is posted.
    const std::shared_ptr<ChatSession> session = pinnedSession();
    if (!session)
        return;
    const QUuid id = session->id();
    // Selecting builds the session's page at once, so it hears the post.
    m_app.setSelectedSessionID(id);
    if (shipCenter)
        InAppNotifications::center().postOpenGuidedShipCenter(id);
    else
        InAppNotifications::center().postOpenGuidedChanges(id);
}

void FirstRunGuideState::dismiss()
{
    // The guide is turned off before the pin is cleared, so whatever reacts to the unpinning finds
    // it already inactive.
    m_app.setFirstRunGuideActive(false);
    m_app.setFirstRunGuideSessionID(std::nullopt);
}

} // namespace quelvar
