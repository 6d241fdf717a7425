#pragma once

#include <QWidget>

class QVBoxLayout;

namespace quelvar {

class ChatView;

// What stands between the centre and the composer, top to bottom: the
// banner, the goal banner, the agent's questions, the queue bar and the
// starter prompts. Each comes and goes with its condition.
class ChatStrips : public QWidget {
    Q_OBJECT
public:
    ChatStrips(ChatView &view, QWidget *parent = nullptr);

private:
    ChatView &m_view;
    QVBoxLayout *m_layout;
};

} // namespace quelvar
