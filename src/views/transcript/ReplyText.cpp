/*
 * Holds a reply in a word-wrapped, mouse-selectable label of limited width, and offers links to a
 * callback before opening them externally. The text and width are also kept as members for the
 * getters.
 */
#include "views/transcript/ReplyText.h"

#include "views/components/ExternalLinks.h"
#include "views/transcript/RoleLabel.h"

#include <QUrl>
#include <QVBoxLayout>

namespace quelvar {

ReplyText::ReplyText(QWidget *parent) : QWidget(parent), m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_body = new RoleLabel(QString(), ProseStyle::body().font(), ProseStyle::body().color, this);
    m_body->setWordWrap(true);
    m_body->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_layout->addWidget(m_body);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Minimum);
}

void ReplyText::setText(const QString &text)
{
    if (text == m_text)
        return;
    m_text = text;
    m_body->setText(text);
}

void ReplyText::setProseWidth(qreal width)
{
    m_proseWidth = width;
    // The fraction is dropped for the label: 600.5 caps it at 600, while proseWidth() still
    // returns 600.5.
    m_body->setMaximumWidth(int(width));
}

void ReplyText::setFillsAvailableWidth(bool) {}

void ReplyText::setTextRole(ColorRole role) { m_body->setRole(role); }

void ReplyText::activateLink(const QString &link)
{
    // An unset callback and one that returns false both fall through to the external opener.
    if (onCodeReference && onCodeReference(link))
        return;
    ExternalLinks::open(QUrl(link));
}

} // namespace quelvar
