/*
 * Builds the foot of a chat screen and routes its events. The controllers are created first, the
 * submission over them next, and then the menus and composer that read them. Choices and composer
 * actions pass through lambdas to the submission, except stopping, which goes straight to the
 * session. Teardown removes the views first.
 */
#include "views/chat/composer/ComposerStack.h"

#include "services/AttachmentIntake.h"
#include "state/ChatSession.h"
#include "views/chat/composer/CompletionMenus.h"
#include "views/chat/composer/ComposerSubmission.h"
#include "views/chat/composer/ComposerView.h"
#include "views/chat/composer/MentionController.h"
#include "views/chat/composer/SlashController.h"

#include <QVBoxLayout>

namespace quelvar {

// Members initialise in the order the header declares them, so m_session is filled before it is
// dereferenced and both controllers exist before the submission takes them. The session must not
// be null.
ComposerStack::ComposerStack(std::shared_ptr<ChatSession> session, AppModel &app, QWidget *parent)
    : QWidget(parent)
    , m_session(std::move(session))
    , m_slash(new SlashController(this))
    , m_mention(new MentionController(this))
    , m_submission(new ComposerSubmission(*m_session, app, *m_slash, *m_mention, this))
{
    setObjectName(QStringLiteral("composer-stack"));
    // A pick in the menu and the composer's acceptCommand below end in the same acceptSlash()
    // call, so both fill the draft alike.
    m_slashMenu = new SlashMenu(*m_slash, [this](const SlashCommand &c) { m_submission->acceptSlash(c); }, this);
    m_mentionMenu = new MentionMenu(*m_mention, [this](const QString &path) { m_submission->acceptMention(path); },
                                    this);
    m_composer = new ComposerView(*m_session, app, *m_slash, *m_mention, this);
    ComposerView::Actions actions;
    actions.submit = [this] { m_submission->submit(); };
    actions.stop = [this] { m_session->stop(); };
    actions.pickModel = [this] { m_submission->pickModel(); };
    actions.attach = [this] { m_submission->addAttachments(this); };
    actions.acceptCommand = [this](const SlashCommand &c) { m_submission->acceptSlash(c); };
    actions.acceptMention = [this](const QString &path) { m_submission->acceptMention(path); };
    // A paste that carried images swallows the key, even when every one of
    // them was attached already.
    actions.pasteImages = [this](const QMimeData *data) {
        const QList<QUrl> urls = AttachmentIntake::imagesFromPasteboard(data);
        m_submission->addAttachmentFiles(urls);
        return !urls.isEmpty();
    };
    actions.addImages = [this](const QList<QUrl> &urls) { m_submission->addAttachmentFiles(urls); };
    m_composer->setActions(actions);

    // The menus keep their own room below their cards.
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_slashMenu, 0, Qt::AlignLeft);
    layout->addWidget(m_mentionMenu, 0, Qt::AlignLeft);
    // A nested layout gives the composer its own top margin of 8, while the outer spacing stays 0,
    // so the gap does not depend on which menus are shown.
    auto *composerRow = new QVBoxLayout;
    composerRow->setContentsMargins(0, composerTop, 0, 0);
    composerRow->addWidget(m_composer);
    layout->addLayout(composerRow);
    // Focus given to the stack lands in the composer.
    setFocusProxy(m_composer);
}

// Left to the parent, Qt would delete the children in the order they were added, controllers
// first.
ComposerStack::~ComposerStack()
{
    // The views go before the controllers and the submission they read.
    delete m_composer;
    delete m_slashMenu;
    delete m_mentionMenu;
}

} // namespace quelvar
