/*
 * Measures a session's working folder, runs commits, pushes and pull requests on it, and keeps the
 * state shown around them. Blocking work goes through the functions in Services to a background
 * queue; coroutines then take the results, update the members and emit changed(). A generation
 * counter shared by refreshed() and workspaceChanged() decides whether a measurement still counts.
 * An action passes the enablement check, then perform(), then performTask(), which holds model and
 * session weakly and measures again at its end. The constructor measures nothing, so readiness()
 * stays empty until a refresh has finished.
 */
#include "views/ship/ShipCenterModel.h"

#include "core/BlockingWork.h"
#include "core/UserDefaults.h"
#include "services/GitHubCLI.h"
#include "services/git/Ship.h"
#include "state/ChatSession.h"
#include "views/components/ExternalLinks.h"

namespace quelvar {

namespace {

// Git takes an empty folder for the process's own working folder.
const QString noFolder = QStringLiteral("This session has no working folder.");

// A missing key counts as off. The setting is read on each call, so a change applies from the next
// event on.
bool telemetryEnabled()
{
    return openUserDefaults()->value(QLatin1String(ReliabilityTelemetry::enabledKey), false).toBool();
}

} // namespace

// An empty folder stops here: readiness answers with a default-constructed value, and the three
// actions answer with a failed outcome whose text becomes the result message.
ShipCenterModel::Services ShipCenterModel::Services::live()
{
    Services s;
    s.readiness = [](const QString &folder) {
        if (folder.isEmpty())
            return ShipReadiness{};
        return GitService::shipReadiness(folder);
    };
    s.commitAll = [](const QString &folder, const QString &message) {
        return folder.isEmpty() ? GitOutcome{false, noFolder} : GitService::commitAll(folder, message);
    };
    s.pushCurrentBranch = [](const QString &folder) {
        return folder.isEmpty() ? GitOutcome{false, noFolder} : GitService::pushCurrentBranch(folder);
    };
    s.createPullRequest = [](const QString &folder, const QString &title, const QString &body, bool draft) {
        return folder.isEmpty() ? GitOutcome{false, noFolder}
                                : GitHubService::createPullRequest(folder, title, body, draft);
    };
    s.openURL = [](const QUrl &url) { ExternalLinks::open(url); };
    s.record = [](ReliabilityTelemetry::EventName name) {
        ReliabilityTelemetry::record(name, std::nullopt, QStringLiteral("success"));
    };
    return s;
}

// Without a session nothing is connected, and the getters that read the session fall back to
// defaults.
ShipCenterModel::ShipCenterModel(ChatSession *session, Services services, QObject *parent)
    : QObject(parent), m_session(session), m_services(std::move(services))
{
    if (!session)
        return;
    for (auto signal : {&ChatSession::titleChanged, &ChatSession::repoChanged, &ChatSession::branchChanged,
                        &ChatSession::goalChanged, &ChatSession::workStateChanged, &ChatSession::statusChanged})
        connect(session, signal, this, &ShipCenterModel::changed);
    // Qt clears QPointers before it emits destroyed, so listeners of changed() already find
    // session() null.
    connect(session, &QObject::destroyed, this, &ShipCenterModel::changed);
    connect(session, &ChatSession::workspaceStateChanged, this, &ShipCenterModel::workspaceChanged);
    m_notice = WorkspaceNotice::of(*session);
}

void ShipCenterModel::workspaceChanged()
{
    // What was measured describes the folder shown until now.
    ++m_refreshGeneration;
    // With the counter raised, a measurement still running for the old folder is dropped: one
    // started as number 3 no longer matches 4.
    m_readiness.reset();
    m_notice = m_session ? WorkspaceNotice::of(*m_session) : std::nullopt;
    emit changed();
    // m_measuring stays set after the first refresh request, so a folder that becomes ready later
    // is measured without another call.
    if (m_measuring && !m_notice)
        refresh();
}

QString ShipCenterModel::repositoryLine() const
{
    if (!m_session)
        return {};
    QString line = m_session->repo().name;
    if (m_session->branch())
        line += QStringLiteral(" on ") + *m_session->branch();
    return line;
}

ShipRules::ReviewState ShipCenterModel::reviewState() const
{
    return m_session ? m_session->workState().reviewState : ShipRules::ReviewState::notRequested;
}

QString ShipCenterModel::verification() const { return m_session ? m_session->workState().verification : QString(); }

void ShipCenterModel::selectStage(ShipStage stage)
{
    m_selectedStage = stage;
    m_userSelectedStage = true;
    m_resultMessage.reset();
    emit changed();
}

// These setters emit changed() only for a different value. A text set back to empty is filled with
// its default again by the next apply().
void ShipCenterModel::setCommitMessage(const QString &text) { assign(m_commitMessage, text); }
void ShipCenterModel::setPullRequestTitle(const QString &text) { assign(m_pullRequestTitle, text); }
void ShipCenterModel::setPullRequestBody(const QString &text) { assign(m_pullRequestBody, text); }
void ShipCenterModel::setDraftPullRequest(bool draft) { assign(m_draftPullRequest, draft); }
void ShipCenterModel::setShowPullRequestDetails(bool show) { assign(m_showPullRequestDetails, show); }

bool ShipCenterModel::stageIsComplete(ShipStage stage) const
{
    return ShipRules::stageIsComplete(m_readiness, stage, reviewState());
}

// Gathers one snapshot for the rules. Without a session, turnRunning and workspaceReady are both
// false.
ShipRules::Inputs ShipCenterModel::inputs() const
{
    ShipRules::Inputs in;
    in.readiness = m_readiness;
    in.reviewState = reviewState();
    in.isWorking = m_isWorking;
    in.turnRunning = m_session && m_session->status() == SessionStatus::running;
    in.workspaceReady = m_session && !m_notice;
    in.commitMessage = m_commitMessage;
    in.pullRequestTitle = m_pullRequestTitle;
    return in;
}

// Empty when the session is gone or its URL is not a local file.
QString ShipCenterModel::workingFolder() const
{
    return m_session ? m_session->workingURL().toLocalFile() : QString();
}

// The returned task is dropped on purpose: a QCoro task starts at once and runs on without its
// handle.
void ShipCenterModel::refresh() { refreshed(); }

QCoro::Task<> ShipCenterModel::refreshed()
{
    if (!m_session)
        co_return;
    // Set before the notice is looked at, so that a request made while the folder is not ready is
    // remembered for workspaceChanged().
    m_measuring = true;
    const quint64 generation = ++m_refreshGeneration;
    m_notice = WorkspaceNotice::of(*m_session);
    if (m_notice) {
        m_readiness.reset();
        emit changed();
        co_return;
    }
    // The job owns copies of the function and the folder, so the worker thread never reads the
    // model.
    auto job = [measure = m_services.readiness, folder = workingFolder()] { return measure(folder); };
    auto task = BlockingWork::run(BlockingWork::utilityQueue(), this, std::move(job));
    // The empty result must be tested before the generation, because that is a member of a model
    // that may no longer exist.
    const std::optional<ShipReadiness> readiness = co_await task;
    // Gone with the sheet, or overtaken by a newer refresh: an older, slower
    // measurement never replaces a newer one.
    if (!readiness || generation != m_refreshGeneration)
        co_return;
    apply(*readiness);
}

void ShipCenterModel::apply(const ShipReadiness &readiness)
{
    m_readiness = readiness;
    // The recommendation moves the stage only while the user has not picked one.
    if (!m_userSelectedStage)
        m_selectedStage = recommendedShipStage(readiness, reviewState());
    if (m_session) {
        // Only an empty field takes its default; whitespace is the user's text.
        if (m_commitMessage.isEmpty())
            m_commitMessage = m_session->title();
        if (m_pullRequestTitle.isEmpty())
            m_pullRequestTitle = m_session->title();
        // Once filled, the body is no longer empty, so later changes to goal or verification do
        // not reach it.
        if (m_pullRequestBody.isEmpty())
            m_pullRequestBody = ShipRules::defaultPullRequestBody(m_session->title(), m_session->goal(),
                                                                  m_session->workState().verification);
    }
    emit changed();
}

void ShipCenterModel::runCommit()
{
    if (!enablement().commit)
        return;
    // Folder and message are copied now; edits made while the commit runs do not affect it.
    perform(Action::commit, [commit = m_services.commitAll, folder = workingFolder(),
                             message = m_commitMessage.trimmed()] { return commit(folder, message); });
}

void ShipCenterModel::runPush()
{
    if (!enablement().push)
        return;
    perform(Action::push, [push = m_services.pushCurrentBranch, folder = workingFolder()] { return push(folder); });
}

void ShipCenterModel::runPullRequest()
{
    if (!enablement().pullRequest)
        return;
    perform(Action::pullRequest,
            [create = m_services.createPullRequest, folder = workingFolder(), title = m_pullRequestTitle.trimmed(),
             body = m_pullRequestBody.trimmed(), draft = m_draftPullRequest] {
                return create(folder, title, body, draft);
            });
}

void ShipCenterModel::perform(Action action, std::function<GitOutcome()> work)
{
    m_isWorking = true;
    m_resultMessage.reset();
    emit changed();
    // Everything is handed over as copies or weak pointers, so the coroutine does not depend on
    // this object.
    performTask(this, m_session, m_services, action, std::move(work));
}

// Static, with its parameters by value: they live in the coroutine's frame, whereas a member
// function would keep a bare this pointer across the waits.
QCoro::Task<> ShipCenterModel::performTask(QPointer<ShipCenterModel> self, QPointer<ChatSession> session,
                                           Services services, Action action, std::function<GitOutcome()> work)
{
    // Not guarded by the model: the work and its aftermath outlive the sheet.
    auto job = [work = std::move(work)] { return work(); };
    auto task = BlockingWork::run(BlockingWork::utilityQueue(), std::move(job));
    const GitOutcome outcome = co_await task;

    if (self) {
        self->m_resultIsError = !outcome.ok;
        self->m_resultMessage = outcome.detail;
    }
    // The event names the action that ran, whichever stage is shown now.
    if (outcome.ok && telemetryEnabled()) {
        switch (action) {
        case Action::commit:
            services.record(ReliabilityTelemetry::EventName::commitCompleted);
            break;
        case Action::push:
            services.record(ReliabilityTelemetry::EventName::pushCompleted);
            break;
        case Action::pullRequest:
            services.record(ReliabilityTelemetry::EventName::pullRequestCompleted);
            break;
        }
    }
    // This one signal shows both the result stored above and the end of the work. Its listeners
    // may destroy the model, hence the new check of self below.
    if (self) {
        self->m_isWorking = false;
        emit self->changed();
    }
    if (session)
        session->refreshRepoMeta();
    if (self) {
        // Cleared after failure as well as success, so the measurement that follows chooses the
        // stage.
        self->m_userSelectedStage = false;
        co_await self->refreshed();
    }
    // Past the last wait only the coroutine's own copies are used, so the page opens even if the
    // model is gone. Without an address in the outcome's text nothing opens.
    if (action == Action::pullRequest && outcome.ok) {
        if (const std::optional<QUrl> address = GitHubService::pullRequestAddress(outcome.detail))
            services.openURL(*address);
    }
}

void ShipCenterModel::markReviewed()
{
    if (!m_session)
        return;
    // One timestamp serves both fields, so they are equal.
    const Timestamp now = Timestamp::now();
    m_session->mutateWorkState([now](SessionWorkState &state) {
        state.reviewState = SessionWorkState::ReviewState::ready;
        state.lastReviewedAt = now;
        state.updatedAt = now;
    });
    if (telemetryEnabled())
        m_services.record(ReliabilityTelemetry::EventName::reviewCompleted);
    m_selectedStage = ShipStage::commit;
    // Commit is shown for now; the next refresh may move on to the recommended stage.
    m_userSelectedStage = false;
    emit changed();
}

} // namespace quelvar
