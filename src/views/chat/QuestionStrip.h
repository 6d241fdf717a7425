#pragma once

#include <QWidget>

class QVBoxLayout;

namespace quelvar {

class ChatSession;

// The agent's pending questions, one row each in order: the symbol, the
// question (up to three lines, whole in the tooltip) and one button per
// option, which answers through the session. Hidden while none is pending.
class QuestionStrip : public QWidget {
    Q_OBJECT
public:
    static constexpr int maxQuestionLines = 3;

    explicit QuestionStrip(ChatSession *session, QWidget *parent = nullptr);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void rebuild();

    ChatSession *m_session;
    QVBoxLayout *m_rows;
};

} // namespace quelvar
