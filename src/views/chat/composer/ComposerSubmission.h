#pragma once

#include "core/ModelCatalog.h"
#include "core/SlashCommand.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <functional>

class QWidget;

namespace quelvar {

class AppModel;
class ChatSession;
class MentionController;
class SlashController;

// The chat screen's operations on the composer's draft: submitting it as an
// application command, a prompt or a queued prompt; applying a choice from
// the slash and mention menus; asking for the model picker; adding image
// attachments; and keeping the context window and reasoning effort in step
// with the session's model. One per chat screen, over its session, the
// application model and the screen's two controllers (none is owned).
class ComposerSubmission final : public QObject {
    Q_OBJECT
public:
    // The attach dialog's title, which is also its message.
    static QString attachDialogTitle() { return QStringLiteral("Attach images to your message."); }

    ComposerSubmission(ChatSession &session, AppModel &app, SlashController &slash, MentionController &mention,
                       QObject *parent = nullptr);

    // Where client commands, actions and the model picker go: the screen
    // installs them. Until then a command only clears the draft and the
    // picker request is dropped.
    std::function<void(SlashCommand::ClientID, const QString &args)> runClient;
    std::function<void(SlashCommand::ActionID)> runAction;
    std::function<void()> showModelPicker;

    // Runs the draft: a client command or action, else a prompt (a template
    // or custom command expanded first) that is sent, or queued while a turn
    // runs. Without a key or agent path a note is posted and the draft stays.
    void submit();
    // Closes the slash menu and fills the draft from the chosen command (an
    // action runs at once). Sends nothing.
    void acceptSlash(const SlashCommand &command);
    // Replaces the "@" word being typed with the path and a space, and closes
    // the mention menu.
    void acceptMention(const QString &path);
    // Asks for the model picker while the model may still change: before the
    // agent opened a thread and while no turn runs.
    void pickModel();
    // Opens a window-modal image chooser over `parent` (never exec());
    // the chosen files are added as by addAttachmentFiles().
    void addAttachments(QWidget *parent);
    // Appends the local image files among `urls`, in order, leaving out any
    // already attached.
    void addAttachmentFiles(const QList<QUrl> &urls);
    // The context window from the catalog model of the session's model (none
    // when the catalog lacks it); an effort that model does not support is
    // cleared. Runs by itself on each later change of the session's model.
    void clampEffortToModel();

    // The template with "$ARGUMENTS" replaced by the trimmed arguments, or
    // the arguments appended after a blank line when it has no placeholder.
    static QString expandTemplate(const QString &templateText, const QString &args);
    // The catalog's model with this id, if the catalog has it.
    static const BrenvaldiumModel *catalogModel(const QList<BrenvaldiumModel> &models, const QString &id);

private:
    void runAutoRouter(const QString &prompt);

    ChatSession &m_session;
    AppModel &m_app;
    SlashController &m_slash;
    MentionController &m_mention;
};

} // namespace quelvar
