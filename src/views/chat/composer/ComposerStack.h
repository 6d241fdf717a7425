#pragma once

#include <QWidget>

#include <memory>

namespace quelvar {

class AppModel;
class ChatSession;
class ComposerSubmission;
class ComposerView;
class MentionController;
class MentionMenu;
class SlashController;
class SlashMenu;

// The foot of a chat screen: the slash menu, the mention menu and the
// composer, top to bottom, the menus at the leading edge, each 6 above what
// follows, and the composer 8 below them. It owns
// the screen's two completion controllers and its submission, wired
// together; the screen installs the submission's command hooks.
class ComposerStack final : public QWidget {
    Q_OBJECT
public:
    // Above the composer's card.
    static constexpr int composerTop = 8;

    ComposerStack(std::shared_ptr<ChatSession> session, AppModel &app, QWidget *parent = nullptr);
    ~ComposerStack() override;

    SlashController &slash() const { return *m_slash; }
    MentionController &mention() const { return *m_mention; }
    ComposerSubmission &submission() const { return *m_submission; }
    ComposerView &composer() const { return *m_composer; }
    SlashMenu &slashMenu() const { return *m_slashMenu; }
    MentionMenu &mentionMenu() const { return *m_mentionMenu; }

private:
    std::shared_ptr<ChatSession> m_session;
    SlashController *m_slash;
    MentionController *m_mention;
    ComposerSubmission *m_submission;
    SlashMenu *m_slashMenu;
    MentionMenu *m_mentionMenu;
    ComposerView *m_composer;
};

} // namespace quelvar
