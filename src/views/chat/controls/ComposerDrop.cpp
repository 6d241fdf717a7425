/*
 * Filters the drag and drop events of the composer card and its field before those widgets handle
 * them. Returning true ends an event here, while returning false lets the widget treat it as
 * usual, for example as text. Hovering only switches the hint through setTargeted(); the drop
 * itself starts the loading.
 */
#include "views/chat/controls/ComposerDrop.h"

#include "services/AttachmentIntake.h"
#include "views/chat/composer/ComposerView.h"
#include "views/chat/controls/AttachmentStrip.h"

#include <QDragMoveEvent>
#include <QDropEvent>
#include <QMimeData>

#include <algorithm>

namespace quelvar {

ComposerDrop::ComposerDrop(ComposerView &card, QWidget *field, int bottomInset, std::function<void(QList<QUrl>)> add)
    : QObject(&card), m_card(card), m_bottomInset(bottomInset), m_add(std::move(add)), m_hint(new DropHint(&card))
{
    m_hint->hide();
    card.setAcceptDrops(true);
    card.installEventFilter(this);
    field->installEventFilter(this);
}

bool ComposerDrop::carriesImages(const QMimeData *data)
{
    if (!data)
        return false;
    if (data->hasImage())
        return true;
    // Web links are no files: they go on to the field, which takes them as text.
    const QList<QUrl> urls = data->urls();
    // One local file is enough, whatever its type: a web link plus a local file counts.
    return std::any_of(urls.begin(), urls.end(), [](const QUrl &url) { return url.isLocalFile(); });
}

bool ComposerDrop::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::DragEnter:
    case QEvent::DragMove: {
        // QDragEnterEvent derives from QDragMoveEvent, so one cast serves both.
        auto *drag = static_cast<QDragMoveEvent *>(event);
        if (!carriesImages(drag->mimeData()))
            return false;
        if (!m_card.inputs().modelSupportsImages) {
            // Ignored yet reported as handled, so the field cannot insert the file's address as
            // text.
            drag->ignore();
            setTargeted(false);
            return true;
        }
        drag->acceptProposedAction();
        setTargeted(true);
        return true;
    }
    case QEvent::DragLeave:
        setTargeted(false);
        return false;
    case QEvent::Drop: {
        auto *drop = static_cast<QDropEvent *>(event);
        if (!carriesImages(drop->mimeData()))
            return false;
        // A drop is not followed by a leave event, so the hint is cleared here for either outcome.
        setTargeted(false);
        if (!m_card.inputs().modelSupportsImages) {
            drop->ignore();
            return true;
        }
        drop->acceptProposedAction();
        AttachmentIntake::load(drop->mimeData(), this, [this](QList<QUrl> urls) {
            if (m_add && !urls.isEmpty())
                m_add(std::move(urls));
        });
        return true;
    }
    case QEvent::Resize:
        if (watched == &m_card)
            placeHint();
        return false;
    default:
        return false;
    }
}

void ComposerDrop::setTargeted(bool targeted)
{
    // Move events arrive repeatedly during a drag; only a real change goes further.
    if (m_targeted == targeted)
        return;
    m_targeted = targeted;
    if (targeted) {
        placeHint();
        m_hint->raise();
    }
    m_hint->setVisible(targeted);
    m_card.update();
}

void ComposerDrop::placeHint()
{
    // With a 600 x 120 card and an inset of 40, the hint covers the top 600 x 80.
    m_hint->setGeometry(m_card.rect().adjusted(0, 0, 0, -m_bottomInset));
}

} // namespace quelvar
