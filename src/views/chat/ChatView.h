#pragma once

#include "core/AgentSettings.h"
#include "state/ChatSession.h"
#include "state/ArenaController.h"
#include "theme/Motion.h"

#include <QDialog>
#include <QHash>
#include <QKeySequence>
#include <QPointer>
#include "views/chat/TranscriptSelectionView.h"
#include "views/terminal/TerminalPanel.h"
#include "views/terminal/TerminalView.h"
#include <QToolBar>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QStackedLayout;
class QVBoxLayout;
class QVariantAnimation;

namespace quelvar {

class AppModel;
class ChatCommands;
class ChatLoaders;
class ChatSession;
class ChatStrips;
class ConversationView;
class TerminalPanel;
class TranscriptSelectAllCatcher;
class TranscriptSelectionView;

// The chat screen of one session: the centre (the changes panel, else the
// whole-transcript selection, else the conversation), the terminal, the
// strips above the composer and the composer; its part of the window's
// toolbar, the window title, the panels under the toolbar and the sheets.
// The flags are this screen's own and all start false; another session gets
// another screen.
class ChatView : public QWidget {
    Q_OBJECT
public:
    enum class Flag {
        showModelPicker,
        showContextDetail,
        showChanges,
        showActivity,
        showTerminal,
        showDiff,
        showRename,
        showSide,
        showArena,
        showShipCenter,
        showTranscriptSelection,
    };

    // The centre keeps at least this much height (or what the view in it
    // needs for its own header and footer and a few lines, when that is
    // more): the terminal gives way first.
    static constexpr int centreMinimumHeight = 120;
    static constexpr int stripInset = 18;
    // Below the composer's card.
    static constexpr int composerBottom = 14;
    static inline const QKeySequence terminalShortcut{Qt::CTRL | Qt::Key_QuoteLeft};
    static inline const QKeySequence changesShortcut{Qt::CTRL | Qt::Key_D};
    static inline const QKeySequence arenaShortcut{Qt::CTRL | Qt::SHIFT | Qt::Key_A};
    static inline const QString subtitleSeparator = QStringLiteral("  \u00B7  ");

    ChatView(std::shared_ptr<ChatSession> session, AppModel &app, QWidget *parent = nullptr);
    ~ChatView() override;

    ChatSession &session() const { return *m_session; }
    const std::shared_ptr<ChatSession> &sharedSession() const { return m_session; }
    AppModel &app() const { return m_app; }

    bool isSet(Flag flag) const { return m_flags.value(flag, false); }
    void set(Flag flag, bool on);
    void toggle(Flag flag) { set(flag, !isSet(flag)); }

    bool enteredViaSelectAll() const { return m_enteredViaSelectAll; }
    const QString &renameText() const { return m_renameText; }
    void setRenameText(const QString &text) { m_renameText = text; }
    ArenaMode arenaLaunchMode() const { return m_arenaLaunchMode; }
    void setArenaLaunchMode(ArenaMode mode) { m_arenaLaunchMode = mode; }
    std::optional<qreal> toolbarDetailAnchorWindowX() const { return m_toolbarDetailAnchorWindowX; }
    void setToolbarDetailAnchorWindowX(std::optional<qreal> x) { m_toolbarDetailAnchorWindowX = x; }

    // The select-all trigger: the selection view with everything selected.
    void selectWholeTranscript();
    // Opens the usage or activity panel centred under `anchorWindowX` (the
    // pointer's position without one), or closes it when it is open.
    void presentToolbarDetail(Flag flag, std::optional<qreal> anchorWindowX);
    // The arena sheet, opening in `mode` (read-only while the session has
    // changed files).
    void openArena(ArenaMode mode);
    // The ship center, opened after the current event; ends the first-run
    // guide.
    void presentShipCenter();
    // Toggles the terminal or the changes panel, as their buttons and keys do.
    void toggleFromToolbar(Flag flag);
    // Leaves the breadcrumb of a user action for hang and crash reports.
    static void noteAction(const QString &action);
    // The rename action: the dialog, filled with the session's title.
    void beginRename();
    // Sends the failed prompt again in `mode` with the key and agent the
    // application holds now; without either, a note says which is missing.
    void retry(ChatSession::ManualRetryMode mode);

    // Repository, branch and used tokens, joined by the separator.
    static QString subtitleFor(const ChatSession &session);

    // What the screen shows now.
    QWidget *centre() const;
    ConversationView *conversation() const { return m_conversation; }
    TranscriptSelectionView *selectionView() const { return m_selectionView; }
    QWidget *changesPanel() const { return m_changesPanel; }
    TerminalPanel *terminal() const { return m_terminal; }
    QWidget *composer() const { return m_composer; }
    ChatStrips *strips() const { return m_strips; }
    QWidget *toolbarPanel() const { return m_toolbarPanel; }
    // The open dialog of a sheet flag or of the rename flag, else null.
    QDialog *dialog(Flag flag) const { return m_dialogs.value(flag); }
    QToolBar *toolbar() const { return m_toolbar; }
    QLabel *subtitleLabel() const { return m_subtitle; }
    TranscriptSelectAllCatcher *selectAllCatcher() const { return m_catcher; }
    // The slash commands that run in the application, and the screen's loaders.
    ChatCommands &commands() const { return *m_commands; }
    ChatLoaders &loaders() const { return *m_loaders; }

signals:
    void flagChanged(quelvar::ChatView::Flag flag, bool on);

protected:
    bool event(QEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *makeComposer();
    void makeToolbar();
    void placeToolbar();
    void updateTitle();
    void updateSubtitle();
    void updateCentre();
    void updateTerminal();
    void updateTerminalRoom();
    void updateToolbarPanel();
    // Sets `flag`, the panel under the toolbar that closes going over
    // `leaving` (at once for none).
    void setToolbarDetail(Flag flag, bool on, Motion::Duration leaving);
    void updateDialog(Flag flag);
    QDialog *makeDialog(Flag flag);
    void placeToolbarPanel();
    void closeTerminalNow();

    std::shared_ptr<ChatSession> m_session;
    AppModel &m_app;
    QHash<Flag, bool> m_flags;
    bool m_enteredViaSelectAll = false;
    QString m_renameText;
    ArenaMode m_arenaLaunchMode = ArenaMode::isolatedWorktrees;
    std::optional<qreal> m_toolbarDetailAnchorWindowX;
    // How long the panel under the toolbar that closes next takes to go:
    // Escape's and any other flag change's, unless its button's toggle or
    // the panel's own close says otherwise.
    Motion::Duration m_toolbarPanelLeaving = Motion::toolbarPanelDismiss;

    QVBoxLayout *m_column;
    QWidget *m_centreArea;
    QStackedLayout *m_centre;
    ConversationView *m_conversation;
    QPointer<TranscriptSelectionView> m_selectionView;
    QPointer<QWidget> m_changesPanel;
    QWidget *m_terminalSlot;
    QPointer<TerminalPanel> m_terminal;
    QVariantAnimation *m_terminalSlide = nullptr;
    ChatStrips *m_strips;
    QWidget *m_composer = nullptr;
    QPointer<QWidget> m_toolbarPanel;
    QHash<Flag, QPointer<QDialog>> m_dialogs;
    QPointer<QToolBar> m_toolbar;
    QLabel *m_subtitle = nullptr;
    TranscriptSelectAllCatcher *m_catcher;
    std::unique_ptr<ChatCommands> m_commands;
    ChatLoaders *m_loaders = nullptr;
};

} // namespace quelvar
