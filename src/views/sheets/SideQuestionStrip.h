#pragma once

#include <QPointer>
#include <QWidget>

class QVBoxLayout;

namespace quelvar {

class ChatSession;

// The agent's pending questions of one session, one card per question: the
// question, then one button per option; a click answers it through the
// session. Hidden while nothing is asked.
class SideQuestionStrip : public QWidget {
    Q_OBJECT
public:
    explicit SideQuestionStrip(ChatSession *session, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void rebuild();

    QPointer<ChatSession> m_session;
    QVBoxLayout *m_column = nullptr;
};

} // namespace quelvar
