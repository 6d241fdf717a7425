#include "views/shell/ChatDetailView.h"

#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "views/shell/HomeView.h"

#include <QVBoxLayout>

namespace quelvar {

ChatDetailView::ChatDetailView(const ShellContext &context, PageFactory makePage, QWidget *parent)
    : QWidget(parent), m_context(context), m_makePage(std::move(makePage))
{
    setObjectName(QStringLiteral("chat-detail"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    connect(&m_context.app, &AppModel::selectedSessionIDChanged, this, &ChatDetailView::update);
    // A deleted session takes its page with it.
    connect(&m_context.app, &AppModel::sessionsChanged, this, &ChatDetailView::update);
    update();
}

HomeView *ChatDetailView::homeView() const
{
    return qobject_cast<HomeView *>(m_content.data());
}

void ChatDetailView::update()
{
    const std::shared_ptr<ChatSession> session = m_context.app.selectedSession();
    const std::optional<QUuid> target = session ? std::optional(session->id()) : std::nullopt;
    if (m_content && target == m_shownSessionID)
        return;

    if (m_content) {
        // The old content may be the sender of this change (a home card's
        // click): it goes once control is back in the event loop.
        m_content->hide();
        layout()->removeWidget(m_content);
        m_content->deleteLater();
    }
    m_shownSessionID = target;
    QWidget *next = nullptr;
    if (session && m_makePage)
        next = m_makePage(m_context, session, this);
    if (!next)
        next = new HomeView(m_context, this);
    m_content = next;
    layout()->addWidget(next);
    next->show();
}

} // namespace quelvar
