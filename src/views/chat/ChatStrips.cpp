#include "views/chat/ChatStrips.h"

#include "views/chat/ChatView.h"

#include <QVBoxLayout>

namespace quelvar {

ChatStrips::ChatStrips(ChatView &view, QWidget *parent) : QWidget(parent), m_view(view)
{
    setObjectName(QStringLiteral("chat.strips"));
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(0);
}

} // namespace quelvar
