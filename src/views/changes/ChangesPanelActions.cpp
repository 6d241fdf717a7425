// The changes panel's actions: marking the changes reviewed, the revert and
// commit flows with their confirmations and alerts, and the review feedback.
#include "views/changes/ChangesPanel.h"

#include "core/BlockingWork.h"
#include "services/ReliabilityTelemetry.h"
#include "services/git/GitService.h"
#include "services/git/Ship.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "views/changes/CommitSheet.h"
#include "views/changes/ReviewCommentStore.h"
#include "views/changes/ReviewPrompt.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

namespace quelvar {

namespace {

// The session of a Git job, when it is still part of the application.
std::shared_ptr<ChatSession> liveSession(const std::weak_ptr<ChatSession> &weak)
{
    auto session = weak.lock();
    return session && !session->isShutDown() ? session : nullptr;
}

} // namespace

// The panel's Git jobs. Each runs its one Git operation on the serial
// blocking-work queue (so two reverts never race for the index lock), then
// tells the session, if it still exists, and the panel, if it is still
// shown. The session is held weakly.
struct ChangesPanelJobs {
    static QCoro::Task<> revertFile(QPointer<ChangesPanel> panel, std::weak_ptr<ChatSession> weak, QString folder,
                                    FileDiff file)
    {
        const bool added = file.status == FileDiff::Status::added;
        const std::optional<QString> oldPath = file.status == FileDiff::Status::renamed ? file.oldPath : std::nullopt;
        auto job = [folder, path = file.path, added, oldPath] {
            QStringList inTheWay;
            const bool ok = GitService::revertFile(folder, path, added, oldPath, &inTheWay);
            return std::pair{ok, inTheWay};
        };
        const auto [ok, inTheWay] = co_await BlockingWork::run(BlockingWork::promptQueue(), std::move(job));
        auto session = liveSession(weak);
        if (!ok && session)
            session->postSystemNote(
                inTheWay.isEmpty()
                    ? QStringLiteral("Couldn't revert %1. Refresh the diff and try again.").arg(file.path)
                    : QStringLiteral("Couldn't revert %1: it would replace files Git does not track: %2. Move them "
                                     "out of the way, then try again.")
                          .arg(file.path, GitService::pathList(inTheWay)),
                QStringLiteral("exclamationmark.triangle"));
        finish(panel, session);
    }

    static QCoro::Task<> revertHunk(QPointer<ChangesPanel> panel, std::weak_ptr<ChatSession> weak, QString folder,
                                    ChangesPanel::HunkTarget target)
    {
        auto job = [folder, target] { return GitService::revertHunk(folder, target.path, target.header, target.lines); };
        const bool ok = co_await BlockingWork::run(BlockingWork::promptQueue(), std::move(job));
        auto session = liveSession(weak);
        if (!ok && panel)
            panel->alert(QStringLiteral("Couldn't revert the hunk"),
                         QStringLiteral("The diff may have changed since it was displayed \u2014 refresh the panel and "
                                        "try again."));
        finish(panel, session);
    }

    static QCoro::Task<> commit(QPointer<ChangesPanel> panel, std::weak_ptr<ChatSession> weak, QString folder,
                                QString message)
    {
        auto job = [folder, message] { return GitService::commitAll(folder, message); };
        const GitOutcome outcome = co_await BlockingWork::run(BlockingWork::promptQueue(), std::move(job));
        auto session = liveSession(weak);
        if (!outcome.ok) {
            // The message stays and the diff is not reloaded.
            if (panel) {
                panel->alert(QStringLiteral("Commit failed"), outcome.detail);
                panel->gitJobEnded();
            }
            co_return;
        }
        if (panel)
            panel->m_commitMessage.clear();
        finish(panel, session);
    }

private:
    static void finish(const QPointer<ChangesPanel> &panel, const std::shared_ptr<ChatSession> &session)
    {
        if (panel)
            panel->reload();
        if (session)
            session->refreshRepoMeta();
        if (panel)
            panel->gitJobEnded();
    }
};

void ChangesPanel::gitJobEnded()
{
    m_gitJobs = std::max(0, m_gitJobs - 1);
    emit gitWorkFinished();
}

void ChangesPanel::markReviewed()
{
    if (m_session->workState().reviewState == SessionWorkState::ReviewState::ready)
        return;
    // One change of the work state; its hook asks for the one save.
    m_session->mutateWorkState([](SessionWorkState &state) {
        state.reviewState = SessionWorkState::ReviewState::ready;
        const Timestamp now = Timestamp::now();
        state.lastReviewedAt = now;
        state.updatedAt = now;
    });
    ReliabilityTelemetry::record(ReliabilityTelemetry::EventName::reviewCompleted, std::nullopt,
                                 QStringLiteral("success"));
}

// A window-modal message box of the panel with a title and a message, both
// plain text; it replaces the one shown before.
QMessageBox *ChangesPanel::messageBox(const QString &title, const QString &message, int standardButton)
{
    const auto button = QMessageBox::StandardButton(standardButton);
    if (m_dialog)
        m_dialog->deleteLater();
    auto *box = new QMessageBox(QMessageBox::Warning, title, title, button, this);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(message);
    if (auto *informative = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    box->setDefaultButton(button);
    box->setEscapeButton(button);
    m_dialog = box;
    return box;
}

QMessageBox *ChangesPanel::question(const QString &title, const QString &message, const QString &destructive,
                                    std::function<void()> onAccept)
{
    QMessageBox *box = messageBox(title, message, QMessageBox::Cancel);
    QPushButton *accept = box->addButton(destructive, QMessageBox::DestructiveRole);
    accept->setAutoDefault(false);
    box->setDefaultButton(QMessageBox::Cancel);
    connect(box, &QMessageBox::buttonClicked, this, [accept, onAccept = std::move(onAccept)](QAbstractButton *b) {
        if (b == accept)
            onAccept();
    });
    box->open();
    return box;
}

void ChangesPanel::alert(const QString &title, const QString &message)
{
    messageBox(title, message, QMessageBox::Ok)->open();
}

void ChangesPanel::requestRevert(const FileDiff &file)
{
    if (turnRunning() || refuseWithoutFolder(tr("Nothing was reverted")))
        return;
    const QString name = file.path.section(QLatin1Char('/'), -1);
    question(tr("Revert changes?"),
             QStringLiteral("Discards all changes to %1. This can't be undone.").arg(file.path),
             QStringLiteral("Revert %1").arg(name), [this, file] { performRevert(file); });
}

void ChangesPanel::requestRevertHunk(const HunkTarget &target)
{
    if (turnRunning() || refuseWithoutFolder(tr("Nothing was reverted")))
        return;
    question(tr("Revert this hunk?"),
             QStringLiteral("Discards just this hunk of %1; the file's other changes stay. This can't be undone.")
                 .arg(target.path),
             tr("Revert Hunk"), [this, target] { performRevertHunk(target); });
}

// A confirmation can be accepted after a turn began: the agent may be
// writing the very file, so nothing runs and the user hears why.
bool ChangesPanel::refuseWhileTurnRuns()
{
    if (!turnRunning())
        return false;
    alert(tr("Nothing was reverted"), waitForTurn);
    return true;
}

// The same for a session whose folder is not the one the list came from
// (its worktree being made, gone since the list loaded, or arrived since):
// the panel first shows what the session's folder is now (its notice, or
// a new load), so the list that offered the action goes.
bool ChangesPanel::refuseWithoutFolder(const QString &what)
{
    if (!actionFolder().isEmpty())
        return false;
    const std::optional<WorkspaceNotice> notice = WorkspaceNotice::of(*m_session);
    alert(what, notice ? notice->title : tr("The session\u2019s folder changed. Refresh the panel and try again."));
    // Once this press is handled: the row that was pressed goes with the
    // list.
    if (notice != m_notice || !notice)
        QMetaObject::invokeMethod(this, [this] { reload(); }, Qt::QueuedConnection);
    return true;
}

void ChangesPanel::performRevert(const FileDiff &file)
{
    if (refuseWhileTurnRuns() || refuseWithoutFolder(tr("Nothing was reverted")))
        return;
    gitJobStarted();
    ChangesPanelJobs::revertFile(this, m_session, actionFolder(), file);
}

void ChangesPanel::performRevertHunk(const HunkTarget &target)
{
    if (refuseWhileTurnRuns() || refuseWithoutFolder(tr("Nothing was reverted")))
        return;
    gitJobStarted();
    ChangesPanelJobs::revertHunk(this, m_session, actionFolder(), target);
}

void ChangesPanel::openCommitSheet()
{
    if (turnRunning() || refuseWithoutFolder(tr("Nothing was committed")))
        return;
    m_commitMessage.clear();
    if (m_sheet)
        m_sheet->deleteLater();
    auto *sheet = new CommitSheet(int(m_loader->files().size()), m_commitMessage, [this] { performCommit(); }, this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    connect(sheet, &CommitSheet::messageChanged, this, [this](const QString &message) { m_commitMessage = message; });
    m_sheet = sheet;
    sheet->open();
}

void ChangesPanel::performCommit()
{
    const QString message = m_commitMessage.trimmed();
    if (message.isEmpty())
        return;
    // The sheet stays open with the message typed so far.
    if (turnRunning()) {
        if (m_sheet)
            m_sheet->setNotice(waitForTurn);
        return;
    }
    const QString folder = actionFolder();
    if (m_sheet)
        m_sheet->accept();
    if (folder.isEmpty()) {
        refuseWithoutFolder(tr("Nothing was committed"));
        return;
    }
    gitJobStarted();
    ChangesPanelJobs::commit(this, m_session, folder, message);
}

void ChangesPanel::sendFeedback()
{
    const std::optional<QString> key = m_app.apiKey();
    const std::optional<QString> codex = m_app.resolvedCodexPath();
    if (!key || !codex || comments().empty())
        return;
    const QString prompt = ReviewPrompt::build(comments(), generalNote());
    if (turnRunning())
        m_session->enqueue(prompt, {});
    else if (!m_session->send(prompt, {}, *key, *codex))
        return; // the comments stay for the next try
    ReviewCommentStore::of(m_app).clear(m_session->id());
}

void ChangesPanel::discardFeedback()
{
    ReviewCommentStore::of(m_app).clear(m_session->id());
}

} // namespace quelvar
