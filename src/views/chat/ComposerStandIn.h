#pragma once

#include <QPlainTextEdit>

#include <memory>

namespace quelvar {

class ChatSession;

// The composer's place until the composer exists: a plain field bound to
// the session's draft in both directions.
class ComposerStandIn : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit ComposerStandIn(std::shared_ptr<ChatSession> session, QWidget *parent = nullptr);

    QSize sizeHint() const override;

private:
    void showDraft();

    std::shared_ptr<ChatSession> m_session;
};

} // namespace quelvar
