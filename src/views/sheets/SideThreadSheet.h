#pragma once

#include "views/sheets/Sheet.h"

#include <QPointer>

#include <memory>

class QStackedWidget;
class QToolButton;

namespace quelvar {

class AppModel;
class ChatSession;
class ConversationView;
class PromptField;
class PromptRow;
class QuestionStrip;

// A throw-away conversation beside a session (640 × 560): a fresh session
// with the parent's repository and agent settings as they are at opening,
// working in the parent's folder with a read-only sandbox. It belongs to the
// sheet alone: never listed, never saved, and shut down when the sheet
// closes, whichever way.
class SideThreadSheet : public Sheet {
    Q_OBJECT
public:
    static constexpr int width = 640;
    static constexpr int height = 560;

    SideThreadSheet(ChatSession &parent, AppModel &app, QWidget *parentWidget);
    ~SideThreadSheet() override;

    // Shows the sheet; the side session is made on the first showing.
    void present();

    ChatSession *side() const { return m_side.get(); }
    PromptField *field() const;
    QToolButton *sendButton() const;
    QToolButton *stopButton() const;
    ConversationView *conversation() const { return m_conversation; }
    QuestionStrip *questions() const { return m_questions; }
    // Whether the spinner shows (no side session yet).
    bool showsSpinner() const;

protected:
    void showEvent(QShowEvent *event) override;
    void onDismissed() override;

private:
    void makeSide();
    void sendSide();
    void updateButtons();

    QPointer<ChatSession> m_parent;
    AppModel &m_app;
    std::unique_ptr<ChatSession> m_side;
    QStackedWidget *m_stack = nullptr;
    QWidget *m_spinnerPage = nullptr;
    QWidget *m_threadPage = nullptr;
    ConversationView *m_conversation = nullptr;
    QuestionStrip *m_questions = nullptr;
    PromptRow *m_prompt = nullptr;
};

} // namespace quelvar
