/*
 * Decides whether a session goes at once or only after a question, and builds that question. A
 * session without a worktree is settled on the spot; for others a preview runs on a worker queue,
 * and its finished handler picks between asking and deleting. Time passes during the preview and
 * again while the question is open, so both handlers hold the model and session weakly and check
 * that the session is still listed. The preview that words the question also fills the
 * WorktreeOnDelete handed to the deletion.
 */
#include "views/shell/SessionDeletion.h"

#include "core/BlockingWork.h"
#include "services/git/GitService.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"

#include <QFutureWatcher>
#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QtConcurrent/QtConcurrentRun>

namespace quelvar {

namespace {

constexpr int questionTextWidth = 420;

// A live pointer is not enough: other holders can keep a session alive after it has left the list.
bool stillListed(const AppModel &app, const std::shared_ptr<ChatSession> &session)
{
    return app.sessions().contains(session);
}

} // namespace

QMessageBox *makeSessionDeleteQuestion(AppModel &app, const std::shared_ptr<ChatSession> &session, QWidget *window,
                                       bool running, const GitService::WorktreeDeletionPreview &found)
{
    const GitService::KeptLeftover &kept = found.kept;
    const qsizetype uncommitted = found.changes.size();
    // What the deletion does to the worktree is what this question says.
    WorktreeOnDelete onDelete;
    onDelete.leave = kept.keepsFolder();
    // The very changes counted in the text below, so the user's consent covers these and no later
    // ones.
    onDelete.mayLose = found.changes;
    const QString branchKeeps =
        found.branchWithCommits.isEmpty()
            ? QString()
            : QStringLiteral("Its commits stay on the branch \u201C%1\u201D.").arg(found.branchWithCommits);
    auto *box = new QMessageBox(window);
    box->setObjectName(QStringLiteral("session-delete-question"));
    // The box deletes itself when closed, so a caller must not keep the returned pointer beyond
    // that.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setTextFormat(Qt::PlainText);
    // Plain text throughout: the title is not markup.
    QString text = QStringLiteral("Delete \u201C%1\u201D?").arg(session->title());
    // Each entry is a full sentence, as they are joined with spaces into one paragraph.
    QStringList lost;
    if (running)
        lost << QStringLiteral("The agent is still working in this session; its turn will be stopped.");
    if (kept.keepsFolder()) {
        // Nothing of the worktree is lost: the folder stays where it is.
        lost << QStringLiteral("Quelvar keeps its worktree folder \u201C%1\u201D with everything in it: %2.")
                    .arg(kept.path, AppModel::keptReason(kept.kept, kept.where));
        if (!branchKeeps.isEmpty())
            lost << branchKeeps;
        lost << QStringLiteral("The transcript is deleted. This cannot be undone.");
    } else {
        if (uncommitted > 0)
            lost << QStringLiteral("Its worktree holds %1 uncommitted change%2, which will be lost with it.")
                        .arg(uncommitted)
                        .arg(uncommitted == 1 ? QString() : QStringLiteral("s"));
        if (!branchKeeps.isEmpty())
            lost << branchKeeps;
        lost << QStringLiteral("The transcript is deleted too. This cannot be undone.");
    }
    box->setText(text);
    box->setInformativeText(lost.join(QLatin1Char(' ')));
    // Looked up only now because setInformativeText() creates this label.
    if (auto *informative = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
    // A message box wraps its text at a narrow width of its own: a strut
    // across its grid gives the explanation room to read as a paragraph.
    if (auto *grid = qobject_cast<QGridLayout *>(box->layout()))
        grid->addItem(new QSpacerItem(questionTextWidth, 0, QSizePolicy::Minimum, QSizePolicy::Fixed),
                      grid->rowCount(), 0, 1, grid->columnCount());
    QPushButton *remove = box->addButton(QStringLiteral("Delete Session"), QMessageBox::DestructiveRole);
    QPushButton *cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // Moving the focus here must not make this the default button, so Return still means "Cancel".
    remove->setAutoDefault(false);
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    QPointer<AppModel> model(&app);
    std::weak_ptr<ChatSession> weak = session;
    // onDelete is captured by value, which fixes the deletion to what the question said however
    // long it stays open. Closing the box in any way other than the "Delete Session" button
    // deletes nothing.
    QObject::connect(box, &QMessageBox::finished, box, [box, remove, model, weak, onDelete] {
        if (box->clickedButton() != remove || !model)
            return;
        if (auto target = weak.lock(); target && stillListed(*model, target))
            model->deleteSession(target, onDelete);
    });
    return box;
}

namespace {

void ask(AppModel &app, const std::shared_ptr<ChatSession> &session, QWidget *window, bool running,
         const GitService::WorktreeDeletionPreview &found = {})
{
    makeSessionDeleteQuestion(app, session, window, running, found)->open();
}

} // namespace

void requestSessionDelete(AppModel &app, const std::shared_ptr<ChatSession> &session, QWidget *window)
{
    if (!session)
        return;
    // Used only for a session without a worktree; the handler below reads the status again.
    const bool running = session->status() == SessionStatus::running;
    const std::optional<QString> worktree = session->worktreePath();
    // With no worktree there are no files to lose, so only a running turn calls for a question.
    if (!worktree || worktree->isEmpty()) {
        if (running)
            ask(app, session, window, true);
        else
            app.deleteSession(session);
        return;
    }
    // The worktree's changes are counted now, not taken from the last
    // refresh, which may be stale; whether its folder would stay is told
    // by the rule the removal itself follows.
    auto *watcher = new QFutureWatcher<GitService::WorktreeDeletionPreview>();
    QPointer<AppModel> model(&app);
    // If the window goes away during the preview this becomes null, and the question opens without
    // a parent.
    QPointer<QWidget> parent(window);
    std::weak_ptr<ChatSession> weak = session;
    QObject::connect(watcher, &QFutureWatcher<GitService::WorktreeDeletionPreview>::finished, watcher,
                     [watcher, model, parent, weak] {
        // Comes first so that the early return below also frees the watcher, which has no parent.
        // Deletion waits for the event loop, so result() can still be read here.
        watcher->deleteLater();
        auto target = weak.lock();
        if (!model || !target || !stillListed(*model, target))
            return;
        const GitService::WorktreeDeletionPreview found = watcher->result();
        // The agent may have started or finished while the preview ran.
        const bool busy = target->status() == SessionStatus::running;
        if (busy || !found.changes.isEmpty() || found.kept.keepsFolder())
            ask(*model, target, parent, busy, found);
        else
            model->deleteSession(target);
    });
    // Plain values are copied out here so that the worker thread never touches the session.
    const QString folder = *worktree;
    const QString repo = session->repo().path;
    const QUuid id = session->id();
    // Set after the connection is made, so that even a preview that ends at once is reported.
    watcher->setFuture(QtConcurrent::run(BlockingWork::utilityQueue(), [folder, repo, id] {
        return GitService::previewRemoveWorktree(repo, folder, id);
    }));
}

} // namespace quelvar
