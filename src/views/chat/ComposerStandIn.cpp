/*
 * Keeps a plain text field and the session's draft equal: typing writes the draft, and a changed
 * draft refills the field through showDraft(), whose equality test ends the round trip.
 */
#include "views/chat/ComposerStandIn.h"

#include "state/ChatSession.h"
#include "theme/Fonts.h"

#include <QTextCursor>

namespace quelvar {

namespace {

constexpr int visibleLines = 3;

} // namespace

ComposerStandIn::ComposerStandIn(std::shared_ptr<ChatSession> session, QWidget *parent)
    : QPlainTextEdit(parent), m_session(std::move(session))
{
    setObjectName(QStringLiteral("composer"));
    setAccessibleName(QStringLiteral("Message"));
    setPlaceholderText(QStringLiteral("Composer"));
    setFont(Fonts::style(TextStyle::body));
    setTabChangesFocus(true);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    showDraft();
    connect(this, &QPlainTextEdit::textChanged, this, [this] { m_session->setDraft(toPlainText()); });
    connect(m_session.get(), &ChatSession::draftChanged, this, &ComposerStandIn::showDraft);
}

void ComposerStandIn::showDraft()
{
    // When typing comes back here through draftChanged the texts are equal. Without this return,
    // setPlainText would reset the cursor and the undo history while the user types.
    if (toPlainText() == m_session->draft())
        return;
    setPlainText(m_session->draft());
    moveCursor(QTextCursor::End);
}

QSize ComposerStandIn::sizeHint() const
{
    const int lines = fontMetrics().lineSpacing() * visibleLines;
    return {QPlainTextEdit::sizeHint().width(), lines + 2 * (frameWidth() + int(document()->documentMargin()))};
}

} // namespace quelvar
