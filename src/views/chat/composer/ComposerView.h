#pragma once

#include "core/SlashCommand.h"
#include "views/chat/composer/ComposerInputs.h"
#include "views/chat/composer/ComposerText.h"

#include <QPointer>
#include <QList>
#include <QString>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class QKeyEvent;
class QMimeData;
class QSpacerItem;

namespace quelvar {

class AppModel;
class ChatSession;
class CommandChip;
class AttachmentStrip;
class ComposerControls;
class ComposerDrop;
class ComposerInput;
class MentionController;
class SlashController;

// The composer card: the chip of a recognised slash command and the growing
// text field over the session's draft. The field shows the draft without
// its command and writes every edit back; it is rewritten from the draft
// only when the draft changed elsewhere (a command filled it, a send cleared
// it), so typing keeps the caret, the selection and the undo history. Keys:
// an open menu takes Up, Down, Tab, Return and Escape; Return sends (Shift+
// Return breaks the line); Backspace in an empty field after the chip
// removes the command. The screen installs the actions.
class ComposerView final : public QWidget {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> submit;
        std::function<void()> stop;
        std::function<void()> pickModel;
        std::function<void()> attach;
        std::function<void(const SlashCommand &)> acceptCommand;
        std::function<void(const QString &)> acceptMention;
        // The image paste: given the clipboard's data, answers whether it
        // attached images (then no text is pasted). Asked only while the
        // session's model takes images.
        std::function<bool(const QMimeData *)> pasteImages;
        // Adds dropped image files to the draft, leaving out those attached.
        std::function<void(const QList<QUrl> &)> addImages;
    };

    // The room the view keeps below its card for the card's shadow.
    static constexpr int shadowRoom = 4;

    ComposerView(ChatSession &session, AppModel &app, SlashController &slash, MentionController &mention,
                 QWidget *parent = nullptr);
    ~ComposerView() override;

    void setActions(Actions actions);
    const Actions &actions() const { return m_actions; }

    // Whether a turn may start, and what the session's model accepts, now.
    ComposerInputs inputs() const;
    // The draft holds more than white space.
    bool hasText() const;

    std::optional<ComposerText::CommandToken> commandToken() const;
    QString placeholder() const;

    // Sends, queues or runs the draft when sending is allowed and it holds
    // text, after leaving the breadcrumb of the user's action.
    void attemptSubmit();

    ComposerInput *input() const { return m_input; }
    CommandChip *chip() const { return m_chip; }
    // The controls row under the field.
    ComposerControls *controls() const { return m_controls; }
    // The strip of attached images above the field, and the drop target.
    AttachmentStrip *attachmentStrip() const { return m_strip; }
    ComposerDrop *drop() const { return m_drop; }
    bool isFocused() const { return m_focused; }
    // The card as drawn: the whole view but its shadow's room below it.
    QRect cardRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    bool handleKey(QKeyEvent *key);
    bool wantsKey(QKeyEvent *key) const;
    bool pasteImages(const QMimeData *data);
    void draftChanged();
    void fieldEdited();
    void refresh();
    void removeCommand();

    ChatSession &m_session;
    AppModel &m_app;
    SlashController &m_slash;
    MentionController &m_mention;
    Actions m_actions;

    CommandChip *m_chip;
    ComposerInput *m_input;
    ComposerControls *m_controls = nullptr;
    AttachmentStrip *m_strip = nullptr;
    ComposerDrop *m_drop = nullptr;
    QSpacerItem *m_chipDrop = nullptr;
    QSpacerItem *m_inputDrop = nullptr;
    bool m_focused = false;
    bool m_shownOnce = false;
    // Set while the field is written from the draft, so the edit is not
    // written back.
    bool m_writingField = false;
    // The draft the field stands for; a draft that differs came from
    // elsewhere.
    QString m_fieldDraft;
};

} // namespace quelvar
