#pragma once

#include "core/Clock.h"
#include "core/DiffLoadCoordinator.h"
#include "views/changes/DiffReview.h"
#include "views/components/SymbolIcon.h"
#include "views/components/WorkspaceNotice.h"

#include <QPointer>
#include <QSet>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QAbstractButton;
class QLabel;
class QMessageBox;
class QPushButton;
class QStackedWidget;

namespace quelvar {

class AppModel;
class ChangesFileList;
class ChatSession;
class CommitSheet;
class DiffStatBar;
class FileDiffRow;
class Pill;
class ReviewTextField;
class WorkspaceNoticeView;

// The review surface of a session's working-tree diff, shown by the chat
// screen in place of the transcript: a header with the branch and the
// actions, the totals, the file rows (loading, failure and empty states),
// and the feedback area for queued review comments. Reverts and the commit
// run on Git one after another off the GUI thread; the review comments and
// the overall note live in the application's ReviewCommentStore.
class ChangesPanel : public QWidget {
    Q_OBJECT
public:
    // A hunk awaiting its revert confirmation: the file, the header and the
    // hunk's lines as shown.
    struct HunkTarget {
        QString path;
        QString header;
        QStringList lines;
        QString id() const { return path + header; }
    };

    static inline const QString waitForTurn = QStringLiteral("Wait for the agent's turn to finish.");

    // `loader` and `clock` default to the Git loader and the current clock.
    ChangesPanel(std::shared_ptr<ChatSession> session, AppModel &app, std::function<void()> onClose,
                 QWidget *parent = nullptr, DiffLoadCoordinator::Loader loader = {}, Clock *clock = nullptr);
    ~ChangesPanel() override;

    void reload();
    DiffLoadCoordinator &diffLoader() { return *m_loader; }
    const QSet<QString> &expandedPaths() const { return m_expanded; }
    void setExpanded(const QString &path, bool expanded);
    bool allFilesExpanded() const;
    void toggleExpandAll();
    int totalAdditions() const;
    int totalDeletions() const;

    // Review comments and the overall note of this session.
    const std::vector<DiffComment> &comments() const;
    QString generalNote() const;
    void sendFeedback();
    void discardFeedback();

    void markReviewed();
    // Open the confirmations and the sheet as the row and header controls do.
    void requestRevert(const FileDiff &file);
    void requestRevertHunk(const HunkTarget &target);
    void openCommitSheet();
    // Git work started by this panel and not finished yet.
    int gitJobsRunning() const { return m_gitJobs; }

    // What is shown, for tests and the screens tour.
    QPushButton *markReviewedButton() const { return m_markReviewed; }
    QAbstractButton *commitButton() const { return m_commit; }
    QAbstractButton *expandAllButton() const { return m_expandAll; }
    QAbstractButton *refreshButton() const { return m_refresh; }
    QAbstractButton *revealButton() const { return m_reveal; }
    QAbstractButton *closeButton() const { return m_close; }
    Pill *branchPill() const { return m_branch; }
    QWidget *summaryBar() const { return m_summary; }
    QString summaryText() const;
    QString additionsText() const;
    QString deletionsText() const;
    // preparing: the session's worktree is being made; unavailable: it could
    // not be made or is gone. Neither lists a file or offers a Git action.
    enum class Content { loading, failed, empty, list, preparing, unavailable };
    Content content() const;
    QString failureMessage() const;
    // The title and detail shown while preparing or unavailable, else empty.
    QString workspaceNoticeText() const;
    WorkspaceNoticeView *workspaceNoticeView() const { return m_noticeView; }
    QPushButton *tryAgainButton() const { return m_tryAgain; }
    ChangesFileList *fileList() const { return m_list; }
    FileDiffRow *rowFor(const QString &path) const;
    QWidget *feedbackArea() const { return m_feedback; }
    ReviewTextField *noteField() const { return m_note; }
    QString commentCountText() const;
    QPushButton *sendButton() const { return m_send; }
    QPushButton *discardButton() const { return m_discard; }
    QMessageBox *openDialog() const;
    CommitSheet *commitSheet() const;
    const QString &commitMessage() const { return m_commitMessage; }

signals:
    // A revert or commit finished and its reload started.
    void gitWorkFinished();

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildHeader(QWidget *header);
    QWidget *buildSummary();
    QWidget *buildContent();
    QWidget *buildFeedback();
    FileDiffRow *makeRow(const FileDiff &file);
    void loaded(const std::vector<FileDiff> &files);
    void refresh();
    void refreshHeader();
    void refreshFeedback();
    void refreshRevertAllowed();
    // The content's least height: a couple of rows of the list, or the whole
    // of a state page (its lines wrap by the width), so whoever shares the
    // screen with the panel (the terminal) leaves it that much.
    void fitContentHeight();
    bool turnRunning() const;
    // The session's folder changed state: nothing listed or asked about
    // stays, and its own folder is loaded when there is one.
    void workspaceChanged();
    // The folder a revert or commit acts on: the session's folder when it
    // is the one the shown list was loaded from, else empty (nothing runs).
    QString actionFolder() const;
    bool refuseWithoutFolder(const QString &what);
    QMessageBox *messageBox(const QString &title, const QString &message, int button);
    QMessageBox *question(const QString &title, const QString &message, const QString &destructive,
                          std::function<void()> onAccept);
    void alert(const QString &title, const QString &message);
    bool refuseWhileTurnRuns();
    void performRevert(const FileDiff &file);
    void performRevertHunk(const HunkTarget &target);
    void performCommit();
    void gitJobStarted() { ++m_gitJobs; }
    void gitJobEnded();
    friend struct ChangesPanelJobs;

    std::shared_ptr<ChatSession> m_session;
    AppModel &m_app;
    std::function<void()> m_onClose;
    std::unique_ptr<DiffLoadCoordinator> m_loader;
    // Why the session's folder cannot be read now; none when it can.
    std::optional<WorkspaceNotice> m_notice;
    // The folder the files shown were loaded from.
    QString m_loadedFolder;
    QSet<QString> m_expanded;
    QString m_commitMessage;
    int m_gitJobs = 0;

    Pill *m_branch = nullptr;
    QPushButton *m_markReviewed = nullptr;
    QAbstractButton *m_commit = nullptr;
    SymbolButton *m_expandAll = nullptr;
    QAbstractButton *m_refresh = nullptr;
    QAbstractButton *m_reveal = nullptr;
    QAbstractButton *m_close = nullptr;
    QWidget *m_summary = nullptr;
    QWidget *m_summaryDivider = nullptr;
    QLabel *m_summaryLabel = nullptr;
    QWidget *m_statHolder = nullptr;
    DiffStatBar *m_statBar = nullptr;
    QLabel *m_plus = nullptr;
    QLabel *m_minus = nullptr;
    QStackedWidget *m_content = nullptr;
    QWidget *m_loading = nullptr;
    QWidget *m_failed = nullptr;
    QLabel *m_failure = nullptr;
    QPushButton *m_tryAgain = nullptr;
    QWidget *m_empty = nullptr;
    WorkspaceNoticeView *m_noticeView = nullptr;
    ChangesFileList *m_list = nullptr;
    QWidget *m_feedbackDivider = nullptr;
    QWidget *m_feedback = nullptr;
    ReviewTextField *m_note = nullptr;
    QLabel *m_count = nullptr;
    QPushButton *m_send = nullptr;
    QPushButton *m_discard = nullptr;
    QPointer<QMessageBox> m_dialog;
    QPointer<CommitSheet> m_sheet;
};

} // namespace quelvar
