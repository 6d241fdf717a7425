#pragma once

#include "core/ShipStage.h"
#include "services/ReliabilityTelemetry.h"
#include "services/git/ShipOutcome.h"
#include "state/ChatSession.h"
#include "views/components/WorkspaceNotice.h"
#include "views/ship/ShipRules.h"

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>
#include <optional>

namespace quelvar {

// The ship center's state and rules for one session, without widgets: the
// readiness of the session's working folder, the stage shown, the commit and
// pull-request texts, the running action and its result. Git and `gh` run on
// the utility queue; only their results come back to the GUI thread.
//
// An action is never cancelled: when the model goes away while one runs, its
// aftermath (the session's repository refresh, telemetry, opening a new pull
// request) still happens, holding the session weakly.
class ShipCenterModel : public QObject {
    Q_OBJECT
public:
    // What the model reaches outside; tests hand in their own.
    struct Services {
        std::function<ShipReadiness(const QString &folder)> readiness;
        std::function<GitOutcome(const QString &folder, const QString &message)> commitAll;
        std::function<GitOutcome(const QString &folder)> pushCurrentBranch;
        std::function<GitOutcome(const QString &folder, const QString &title, const QString &body, bool draft)>
            createPullRequest;
        // Opens a created pull request's address (GUI thread).
        std::function<void(const QUrl &)> openURL;
        // Records a completed stage (GUI thread; only called while the
        // user's telemetry opt-in is on).
        std::function<void(ReliabilityTelemetry::EventName)> record;

        // Git, `gh` found in the usual places, the desktop, the telemetry.
        static Services live();
    };

    explicit ShipCenterModel(ChatSession *session, Services services = Services::live(), QObject *parent = nullptr);

    // Null once the session is gone.
    ChatSession *session() const { return m_session; }

    const std::optional<ShipReadiness> &readiness() const { return m_readiness; }
    ShipStage selectedStage() const { return m_selectedStage; }
    bool userSelectedStage() const { return m_userSelectedStage; }
    const QString &commitMessage() const { return m_commitMessage; }
    const QString &pullRequestTitle() const { return m_pullRequestTitle; }
    const QString &pullRequestBody() const { return m_pullRequestBody; }
    bool draftPullRequest() const { return m_draftPullRequest; }
    bool showPullRequestDetails() const { return m_showPullRequestDetails; }
    bool isWorking() const { return m_isWorking; }
    const std::optional<QString> &resultMessage() const { return m_resultMessage; }
    bool resultIsError() const { return m_resultIsError; }

    // Why the session's folder cannot be measured or shipped from now (its
    // worktree being made, not made or gone); none when it can. Meanwhile
    // nothing is measured and every action is off; the model measures the
    // folder by itself once it is there, when it was asked to before.
    const std::optional<WorkspaceNotice> &workspaceNotice() const { return m_notice; }

    // The session's values the sheet shows (defaults once it is gone).
    QString repositoryLine() const; // "<repository> on <branch>"
    ShipRules::ReviewState reviewState() const;
    QString verification() const;

    // The user picks a stage: it stays across refreshes until an action ends
    // or "Mark Reviewed"; the result banner goes.
    void selectStage(ShipStage stage);
    void setCommitMessage(const QString &text);
    void setPullRequestTitle(const QString &text);
    void setPullRequestBody(const QString &text);
    void setDraftPullRequest(bool draft);
    void setShowPullRequestDetails(bool show);

    bool stageIsComplete(ShipStage stage) const;
    QString changedFilesLabel() const { return ShipRules::changedFilesLabel(m_readiness); }
    QString pushDetail() const { return ShipRules::pushDetail(m_readiness); }
    QString pullRequestDetail() const { return ShipRules::pullRequestDetail(m_readiness); }
    ShipRules::Inputs inputs() const;
    ShipRules::Enablement enablement() const { return ShipRules::enablement(inputs()); }
    std::optional<QString> commitHint() const { return ShipRules::commitHint(inputs()); }

    // Measures the working folder again; the stage follows the recommendation
    // unless the user picked one, and empty texts get their defaults. When
    // refreshes overlap, only the newest one started is applied.
    void refresh();
    QCoro::Task<> refreshed();

    // The actions; each does nothing while its button is disabled.
    void runCommit();
    void runPush();
    void runPullRequest();
    // Marks the changes reviewed at once and moves on to the commit stage.
    void markReviewed();

signals:
    // Any state of the model or the session's shown values changed.
    void changed();

private:
    enum class Action { commit, push, pullRequest };

    void apply(const ShipReadiness &readiness);
    void workspaceChanged();
    QString workingFolder() const;
    void perform(Action action, std::function<GitOutcome()> work);
    static QCoro::Task<> performTask(QPointer<ShipCenterModel> self, QPointer<ChatSession> session, Services services,
                                     Action action, std::function<GitOutcome()> work);
    template <typename T>
    void assign(T &field, const T &value)
    {
        if (field == value)
            return;
        field = value;
        emit changed();
    }

    QPointer<ChatSession> m_session;
    Services m_services;
    std::optional<ShipReadiness> m_readiness;
    ShipStage m_selectedStage = ShipStage::review;
    bool m_userSelectedStage = false;
    QString m_commitMessage;
    QString m_pullRequestTitle;
    QString m_pullRequestBody;
    bool m_draftPullRequest = false;
    bool m_showPullRequestDetails = false;
    bool m_isWorking = false;
    std::optional<QString> m_resultMessage;
    bool m_resultIsError = false;
    quint64 m_refreshGeneration = 0;
    std::optional<WorkspaceNotice> m_notice;
    // A refresh was asked for: the sheet is showing.
    bool m_measuring = false;
};

} // namespace quelvar
