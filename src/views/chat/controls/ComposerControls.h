#pragma once

#include "core/AgentSettings.h"
#include "views/chat/controls/ComposerMenu.h"

#include <QFrame>
#include <QPointer>
#include <QWidget>

#include <optional>

namespace quelvar {

class AppModel;
class ChatSession;
class CircleSymbolButton;
class ComposerView;

// The bottom row of the composer card, left to right: the attach button
// (while the model takes images), the model button, the effort picker
// (while the model lists efforts), the sandbox picker, the approval picker
// (app-server sessions only), a flexible space, the stop button (while a
// turn runs) and the send button, which queues while a turn runs. The
// pickers write the session's settings; everything else goes out through
// the composer's actions. A click on the model button while the model is
// locked (a thread exists or a turn runs) opens a popup explaining the lock
// instead of the picker.
class ComposerControls final : public QWidget {
    Q_OBJECT
public:
    using EffortMenu = ComposerMenu<std::optional<ReasoningEffort>>;
    using SandboxMenu = ComposerMenu<SandboxMode>;
    using ApprovalMenu = ComposerMenu<ApprovalPolicy>;

    ComposerControls(ComposerView &composer, ChatSession &session, AppModel &app, QWidget *parent = nullptr);
    ~ComposerControls() override;

    // The model is still to be chosen by the router from the first prompt.
    bool showsAuto() const;
    // The model may no longer change: a thread exists or a turn runs.
    bool modelLocked() const;
    // The send button's tooltip for the session's state.
    QString sendTooltip() const;
    // The locked-model popup's text, naming the New Session shortcut.
    static QString lockedModelText();

    CircleSymbolButton *attachButton() const { return m_attach; }
    ControlLabel *modelButton() const { return m_model; }
    EffortMenu *effortMenu() const { return m_effort; }
    SandboxMenu *sandboxMenu() const { return m_sandbox; }
    ApprovalMenu *approvalMenu() const { return m_approval; }
    CircleSymbolButton *stopButton() const { return m_stop; }
    CircleSymbolButton *sendButton() const { return m_send; }
    // The locked-model popup while it shows.
    QFrame *lockedModelPopup() const { return m_lockedPopup && m_lockedPopup->isVisible() ? m_lockedPopup.data() : nullptr; }

    void refresh();

private:
    void modelClicked();
    void showLockedModelInfo();

    ComposerView &m_composer;
    ChatSession &m_session;
    AppModel &m_app;
    CircleSymbolButton *m_attach;
    QWidget *m_attachGap;
    ControlLabel *m_model;
    EffortMenu *m_effort;
    SandboxMenu *m_sandbox;
    ApprovalMenu *m_approval;
    CircleSymbolButton *m_stop;
    CircleSymbolButton *m_send;
    QPointer<QFrame> m_lockedPopup;
};

} // namespace quelvar
