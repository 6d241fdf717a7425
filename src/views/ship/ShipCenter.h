#pragma once

#include "views/ship/ShipCenterModel.h"

#include <QDialog>

#include <functional>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace quelvar {

class ActivityIndicator;
class ChatSession;
class ClampedText;
class ShipRepositoryNode;
class ShipResultBanner;
class ShipStagePicker;
class ShipStatusPill;
class StatusLine;
class ThemedLabel;
class WorkspaceNoticeView;

// The ship center of one session: a fixed-size, window-modal sheet that walks
// through review, commit, push and pull request for the session's working
// folder. Open it with open(); it measures the folder when first shown.
// "Done", Escape and the window's close button close it; an action that runs
// then still finishes (see ShipCenterModel). "Review Changes" closes it and
// then calls `onReviewChanges`.
class ShipCenter : public QDialog {
    Q_OBJECT
public:
    static constexpr int sheetWidth = 720;
    static constexpr int sheetHeight = 540;

    ShipCenter(ChatSession *session, std::function<void()> onReviewChanges, QWidget *parent = nullptr,
               ShipCenterModel::Services services = ShipCenterModel::Services::live());

    ShipCenterModel &model() { return *m_model; }
    // What stands in the stages' place while the session has no folder.
    WorkspaceNoticeView *workspaceNotice() const { return m_workspaceNotice; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    QWidget *makeHeader();
    QWidget *makeCheckingPage();
    QWidget *makeWorkspacePage();
    QWidget *makeReviewPage();
    QWidget *makeCommitPage();
    QWidget *makePushPage();
    QWidget *makePullRequestPage();
    QPushButton *makeButton(const QString &text, const QString &objectName, bool prominent);
    QToolButton *makeRefreshButton(const QString &objectName);
    void reviewChanges();
    void sync();
    void syncReview();
    void syncCommit();
    void syncPush();
    void syncPullRequest();
    void syncWorkspace();

    ShipCenterModel *m_model;
    std::function<void()> m_onReviewChanges;
    bool m_refreshedOnShow = false;

    ThemedLabel *m_repositoryLine = nullptr;
    ActivityIndicator *m_working = nullptr;
    ShipStatusPill *m_headerPill = nullptr;
    ShipStagePicker *m_picker = nullptr;
    QStackedWidget *m_pages = nullptr;
    QWidget *m_bannerRow = nullptr;
    ShipResultBanner *m_banner = nullptr;

    // the session's folder is not there
    WorkspaceNoticeView *m_workspaceNotice = nullptr;

    // review
    ThemedLabel *m_reviewTitle = nullptr;
    ThemedLabel *m_reviewDetail = nullptr;
    ShipStatusPill *m_reviewStatePill = nullptr;
    ShipStatusPill *m_verificationPill = nullptr;
    ClampedText *m_verificationText = nullptr;
    QPushButton *m_reviewChanges = nullptr;
    QPushButton *m_markReviewed = nullptr;
    QToolButton *m_refresh = nullptr;
    // commit
    ThemedLabel *m_commitTitle = nullptr;
    ThemedLabel *m_commitDetail = nullptr;
    QWidget *m_commitForm = nullptr;
    QLineEdit *m_commitMessage = nullptr;
    ThemedLabel *m_commitScope = nullptr;
    QPushButton *m_commit = nullptr;
    // push
    ThemedLabel *m_pushTitle = nullptr;
    ThemedLabel *m_pushDetail = nullptr;
    ShipRepositoryNode *m_branchNode = nullptr;
    ShipRepositoryNode *m_remoteNode = nullptr;
    StatusLine *m_pushNotice = nullptr;
    QPushButton *m_push = nullptr;
    // pull request
    ThemedLabel *m_pullRequestDetail = nullptr;
    ShipStatusPill *m_pullRequestKindPill = nullptr;
    ShipStatusPill *m_branchPill = nullptr;
    QToolButton *m_detailsToggle = nullptr;
    QWidget *m_details = nullptr;
    QLineEdit *m_pullRequestTitle = nullptr;
    QPlainTextEdit *m_pullRequestBody = nullptr;
    QCheckBox *m_draft = nullptr;
    QPushButton *m_createPullRequest = nullptr;
};

} // namespace quelvar
