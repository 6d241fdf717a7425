/*
 * Shows one session as a title above a read-only transcript and keeps both current. The
 * constructor builds the widgets, connects the session's change signals to refresh() and calls it
 * once for the first fill. The page shares ownership of the session, so the session lives at least
 * as long as the page.
 */
#include "views/shell/SessionPagePlaceholder.h"

#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Theme.h"

#include <QLabel>
#include <QPlainTextEdit>
#include <QVBoxLayout>

namespace quelvar {

namespace {
constexpr int pagePadding = 20;
constexpr int titleSpacing = 12;
} // namespace

SessionPagePlaceholder::SessionPagePlaceholder(std::shared_ptr<ChatSession> session, QWidget *parent)
    : QWidget(parent), m_session(std::move(session)), m_title(new QLabel(this)), m_transcript(new QPlainTextEdit(this))
{
    setObjectName(QStringLiteral("session-page"));
    m_title->setObjectName(QStringLiteral("session-page.title"));
    // Markup in a title shows literally instead of being rendered as rich text.
    m_title->setTextFormat(Qt::PlainText);
    m_title->setFont(Fonts::system(Fonts::size(TextStyle::body) + 4, QFont::DemiBold));
    m_transcript->setObjectName(QStringLiteral("session-page.transcript"));
    m_transcript->setReadOnly(true);
    m_transcript->setFrameShape(QFrame::NoFrame);
    m_transcript->setFont(Fonts::style(TextStyle::body));

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(pagePadding, pagePadding, pagePadding, pagePadding);
    layout->setSpacing(titleSpacing);
    layout->addWidget(m_title);
    layout->addWidget(m_transcript, 1);

    // The parameter has been moved from by now, so the connections go through the member.
    connect(m_session.get(), &ChatSession::titleChanged, this, &SessionPagePlaceholder::refresh);
    connect(m_session.get(), &ChatSession::entriesChanged, this, &SessionPagePlaceholder::refresh);
    refresh();
}

void SessionPagePlaceholder::refresh()
{
    m_title->setText(m_session->title());
    const QString text = m_session->selectableTranscript();
    // Setting the text resets cursor, selection and scroll position, so a change of title alone
    // must not touch the transcript.
    if (m_transcript->toPlainText() != text)
        m_transcript->setPlainText(text);
}

} // namespace quelvar
