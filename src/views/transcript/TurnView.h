#pragma once

#include "views/transcript/TranscriptContext.h"
#include "views/transcript/TurnGrouping.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <optional>

class QDialog;
class QMenu;
class QMessageBox;
class QToolButton;

namespace quelvar {

class ChatSession;
class MarkdownText;
class ThemedLabel;

// The two Git steps of a restore, replaceable in tests.
struct WorkspaceRestoreSteps {
    std::function<std::optional<QString>(const QString &folder)> safetySnapshot;
    // Refused when files Git does not track are in the way; they are named in `inTheWay`.
    std::function<bool(const QString &folder, const QString &snapshot, const std::optional<QString> &safety,
                       QStringList *inTheWay)>
        restore;

    static WorkspaceRestoreSteps git();
};

// A prompt at the trailing edge with its turn actions: branch from here and
// restore the workspace to before the turn.
class UserBubble : public QWidget {
    Q_OBJECT
public:
    static inline const QString restoreTitle = QStringLiteral("Restore the workspace to its state before this turn?");
    static inline const QString branchLabel = QStringLiteral("Branch from here");
    static inline const QString restoreLabel = QStringLiteral("Restore workspace to before this turn");

    UserBubble(std::shared_ptr<UserEntry> entry, TranscriptContext *context, QWidget *parent = nullptr);

    void setProseWidth(qreal width);
    UserEntry *entry() const { return m_entry.get(); }
    QToolButton *actionsButton() const { return m_actionsButton; }
    // The turn actions as they stand now; the button's and the context
    // menu's are built from it.
    QMenu *buildMenu(QWidget *parent);
    bool isRestoring() const { return m_isRestoring; }
    // Whether the actions button shows: the pointer is over the row, or the
    // button has the keyboard focus. It keeps its place either way.
    bool actionsShown() const;
    // The attachment row, absent without attachments.
    QWidget *attachmentRow() const { return m_attachments; }
    // Opens the window-modal preview of an attachment; returned for tests.
    QDialog *showPreview(const QString &path);
    QString promptText() const;

    // The restore confirmation for a working folder named `folderName`.
    static QMessageBox *makeConfirmation(const QString &folderName, QWidget *parent);
    // Opens the restore confirmation; the dialog is returned for tests.
    QWidget *confirmRestore();
    // Runs the restore, unless a turn started or the session lost its own
    // folder since the confirmation opened (a note then says so).
    void restore();
    // A restore may start now: no turn runs, none of this bubble runs, and
    // the session's own folder is there (never the checkout in the place of
    // a worktree being made).
    bool restoreAllowed() const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;

    // Replaces the Git steps of every later restore; tests only.
    static void setRestoreStepsForTesting(std::optional<WorkspaceRestoreSteps> steps);

protected:
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void contextMenuEvent(QContextMenuEvent *event) override;
    bool event(QEvent *event) override;

private:
    struct Geometry {
        QRect button;
        QRect bubble;
        QRect attachments;
        QRect text;
    };
    Geometry geometryFor(int width) const;
    void placeParts();
    void setHovering(bool hovering);
    void updateAttachments();

    std::shared_ptr<UserEntry> m_entry;
    TranscriptContext *m_context;
    QPointer<ChatSession> m_session;
    QToolButton *m_actionsButton;
    QWidget *m_attachments = nullptr;
    MarkdownText *m_text;
    bool m_hovering = false;
    bool m_isRestoring = false;
    QPointer<QWidget> m_dialog;
};

// One turn: its bubble, then a view per block.
class TurnView : public QWidget {
    Q_OBJECT
public:
    TurnView(const Turn &turn, TranscriptContext *context, QWidget *parent = nullptr);

    // Takes a regrouped turn: blocks whose id and first entry remain keep their view.
    void setTurn(const Turn &turn);
    void setProseWidth(qreal width);
    const Turn &turn() const { return m_turn; }
    UserBubble *bubble() const { return m_bubble; }
    // The blocks' views, in order.
    QList<QWidget *> blockViews() const;

signals:
    // One of the turn's entries changed in place; its height may have too.
    void contentChanged();

private:
    void watchEntries();

    QWidget *makeBlockView(const TurnBlock &block);

    Turn m_turn;
    TranscriptContext *m_context;
    UserBubble *m_bubble = nullptr;
    struct Shown {
        QString id;
        TimelineEntryObject *first;
        int size;
        QWidget *view;
    };
    QList<Shown> m_shown;
    qreal m_proseWidth = 0;
    QList<QMetaObject::Connection> m_entryConnections;
};

} // namespace quelvar
