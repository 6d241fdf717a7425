#pragma once

#include <QWidget>

#include <memory>

class QLabel;
class QPlainTextEdit;

namespace quelvar {

class ChatSession;

// A session's page until the chat screen exists: its title and its
// transcript as plain read-only text, following the session.
class SessionPagePlaceholder : public QWidget {
    Q_OBJECT
public:
    explicit SessionPagePlaceholder(std::shared_ptr<ChatSession> session, QWidget *parent = nullptr);

    const std::shared_ptr<ChatSession> &session() const { return m_session; }

private:
    void refresh();

    std::shared_ptr<ChatSession> m_session;
    QLabel *m_title;
    QPlainTextEdit *m_transcript;
};

} // namespace quelvar
