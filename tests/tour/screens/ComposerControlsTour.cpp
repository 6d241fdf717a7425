/*
 * Builds the composer's screens: its controls, their menus and popups, attachments, the drop
 * highlight, message thumbnails and the attachment preview. Most start from a fresh session whose
 * model is also put in the catalog, then change one thing and place a composer stack on a page.
 * For an open menu, the menu is opened first and its popup is then moved into a host widget, which
 * keeps it above its button. The pictures are drawn and saved as real files, since the views are
 * given paths.
 */
#include "Tour.h"

#include "core/TimelineEntries.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "views/chat/composer/ComposerStack.h"
#include "views/chat/composer/ComposerView.h"
#include "views/chat/controls/ComposerControls.h"
#include "views/chat/controls/ComposerDrop.h"
#include "views/chat/controls/AttachmentStrip.h"
#include "views/transcript/AttachmentPreview.h"
#include "views/transcript/TranscriptContext.h"
#include "views/transcript/TurnView.h"

#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QMimeData>
#include <QFrame>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QStandardPaths>
#include <QVBoxLayout>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

// A catalog model that takes images and lists every effort level.
void catalogFor(TourContext &c, const QString &id)
{
    using Caps = BrenvaldiumModel::Capabilities;
    BrenvaldiumModel model;
    model.id = id;
    Caps caps;
    caps.imageInput = Caps::Flag{true};
    // The optional has to hold a value before its levels can be set through it.
    caps.effort = Caps::EffortCapability();
    caps.effort->supported = true;
    caps.effort->low = Caps::Flag{true};
    caps.effort->medium = Caps::Flag{true};
    caps.effort->high = Caps::Flag{true};
    caps.effort->xhigh = Caps::Flag{true};
    model.capabilities = caps;
    c.app().setModels({model});
}

std::shared_ptr<ChatSession> freshSession(TourContext &c)
{
    auto session = c.app().createSession(c.app().repositories().first(), false, true);
    session->setModelID(QStringLiteral("vendor/gpt-large"));
    session->setEngineKind(EngineKind::appServer);
    session->setSandbox(SandboxMode::workspaceWrite);
    session->setApprovalPolicy(ApprovalPolicy::onRequest);
    session->setReasoningEffort(ReasoningEffort::medium);
    // The catalog gets the very id the session uses, so the controls can look up what its model is
    // able to do.
    catalogFor(c, session->modelID());
    return session;
}

// Small made-up pictures in a scratch folder, as attachments would be.
QList<QUrl> pictures(const QString &folder)
{
    QDir().mkpath(folder);
    const QList<QPair<QString, QColor>> specs{{QStringLiteral("sketch.png"), QColor(70, 130, 220)},
                                               {QStringLiteral("screenshot.png"), QColor(230, 150, 60)},
                                               {QStringLiteral("diagram.png"), QColor(80, 170, 120)}};
    QList<QUrl> out;
    for (const auto &[name, color] : specs) {
        QImage image(320, 200, QImage::Format_RGB32);
        QPainter p(&image);
        // The gradient runs from corner to corner, lighter at the top left and darker at the
        // bottom right, so the three pictures differ by color and keep one shape.
        QLinearGradient g(0, 0, 320, 200);
        g.setColorAt(0, color.lighter(150));
        g.setColorAt(1, color.darker(130));
        p.fillRect(image.rect(), g);
        p.setPen(QPen(Qt::white, 6));
        // Centered: (320 - 100) / 2 is 110 across and (200 - 100) / 2 is 50 down.
        p.drawEllipse(QRect(110, 50, 100, 100));
        // Painting has to end before the image is saved.
        p.end();
        const QString path = QDir(folder).filePath(name);
        image.save(path, "PNG");
        out << QUrl::fromLocalFile(path);
    }
    return out;
}

// Holds a popup as a child, placed above its anchor, so the picture shows
// it (a real popup is a window of its own).
class PopupHost final : public QWidget {
public:
    // The anchor must lie inside the content, since its position is later mapped to this widget.
    // Both the content and the popup become children here and are destroyed with it.
    PopupHost(QWidget *content, QWidget *anchor, QWidget *popup) : m_anchor(anchor), m_popup(popup)
    {
        auto *column = new QVBoxLayout(this);
        column->setContentsMargins(16, 16, 16, 16);
        // The stretch pushes the content to the bottom and leaves the room above it to the popup.
        column->addStretch(1);
        column->addWidget(content);
        // Plain widget flags turn the popup from a window into a child. Changing the parent also
        // hides it, so it has to be shown again.
        popup->setParent(this, Qt::Widget);
        popup->show();
    }

protected:
    void resizeEvent(QResizeEvent *) override { place(); }
    void showEvent(QShowEvent *) override { place(); }
    // Painting places it too, which catches an anchor or popup that changed its size without a
    // resize of this widget.
    void paintEvent(QPaintEvent *) override { place(); }

private:
    void place()
    {
        // Brings the layout up to date first, or the anchor would be mapped from an old position.
        layout()->activate();
        const QPoint at = m_anchor->mapTo(this, QPoint(0, 0));
        // Left edges line up, with a gap of 4 between popup and anchor. For an anchor at y 200 and
        // a popup 120 tall, the popup starts at 76.
        const QPoint target(at.x(), at.y() - m_popup->height() - 4);
        // Moves only on a real change. This also runs while painting, where a move each time would
        // ask for another paint without end.
        if (m_popup->pos() != target)
            m_popup->move(target);
        m_popup->raise();
    }
    QWidget *m_anchor;
    QWidget *m_popup;
};

QWidget *stackPage(std::shared_ptr<ChatSession> session, TourContext &c)
{
    return page(new ComposerStack(std::move(session), c.app()), 16);
}

// The composer with `open` of its menus (or the lock popup) open above it.
QWidget *openPage(std::shared_ptr<ChatSession> session, TourContext &c,
                  const std::function<QPair<QWidget *, QWidget *>(ComposerControls &)> &open)
{
    auto *stack = new ComposerStack(std::move(session), c.app());
    // The stack is in no layout yet, so it gets a size of its own before the menu opens over it.
    stack->resize(600, stack->sizeHint().height());
    // The callback opens the popup and returns the anchor first, then the popup. The order counts,
    // as both are plain widgets and a swap would still compile.
    const auto [anchor, popup] = open(*stack->composer().controls());
    auto *host = new PopupHost(stack, anchor, popup);
    return host;
}

// Takes a plain function pointer, so only lambdas without captures fit, and their return type has
// to be exactly this one. The callers therefore spell it out.
QWidget *menuPage(TourContext &c, ComposerMenuButton *(*pick)(ComposerControls &))
{
    return openPage(freshSession(c), c, [pick](ComposerControls &controls) {
        ComposerMenuButton *menu = pick(controls);
        menu->open();
        // The popup is asked for only after the menu has been opened.
        return QPair<QWidget *, QWidget *>(menu, menu->popup());
    });
}

} // namespace

QUELVAR_TOUR_SCREEN("composer-controls", "auto", 640, 140, [](TourContext &c) -> QWidget * {
    auto session = freshSession(c);
    session->setAutoRoute(true);
    session->setDraft(QStringLiteral("Add a retry to the upload client"));
    return stackPage(session, c);
});

QUELVAR_TOUR_SCREEN("composer-controls", "changeable-model", 640, 140, [](TourContext &c) -> QWidget * {
    return stackPage(freshSession(c), c);
});

QUELVAR_TOUR_SCREEN("composer-controls", "locked-model", 640, 300, [](TourContext &c) -> QWidget * {
    auto session = freshSession(c);
    // With a thread id the session's model is locked, and a click on the model button brings up
    // the lock popup in place of a choice of models.
    session->setThreadId(QStringLiteral("thread-tour"));
    return openPage(session, c, [](ComposerControls &controls) {
        controls.modelButton()->click();
        return QPair<QWidget *, QWidget *>(controls.modelButton(), controls.lockedModelPopup());
    });
});

QUELVAR_TOUR_SCREEN("composer-controls", "effort-menu", 640, 340, [](TourContext &c) -> QWidget * {
    return menuPage(c, [](ComposerControls &controls) -> ComposerMenuButton * { return controls.effortMenu(); });
});

QUELVAR_TOUR_SCREEN("composer-controls", "sandbox-menu", 640, 280, [](TourContext &c) -> QWidget * {
    return menuPage(c, [](ComposerControls &controls) -> ComposerMenuButton * { return controls.sandboxMenu(); });
});

QUELVAR_TOUR_SCREEN("composer-controls", "approval-menu", 640, 300, [](TourContext &c) -> QWidget * {
    return menuPage(c, [](ComposerControls &controls) -> ComposerMenuButton * { return controls.approvalMenu(); });
});

QUELVAR_TOUR_SCREEN("composer-controls", "attachments", 640, 200, [](TourContext &c) -> QWidget * {
    auto session = freshSession(c);
    // The folder lies beside the repository, not in it, so the pictures don't count as changes to
    // its working tree.
    session->setDraftAttachments(pictures(c.repositoryPath(QStringLiteral("quelvar")) + QStringLiteral("/../tour-pictures")));
    session->setDraft(QStringLiteral("What is wrong in these screenshots?"));
    return stackPage(session, c);
});

QUELVAR_TOUR_SCREEN("composer-controls", "drop-highlight", 640, 140, [](TourContext &c) -> QWidget * {
    auto session = freshSession(c);
    auto *stack = new ComposerStack(session, c.app());
    ComposerDrop *drop = stack->composer().drop();
    // A drag held over the card.
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/picture.png"))});
    // The event points to the data without owning it. Both live on the stack, which is enough
    // because the event is delivered before sendEvent returns. No leave or drop follows, so the
    // highlight stays for the picture.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
    QCoreApplication::sendEvent(&stack->composer(), &enter);
    Q_UNUSED(drop);
    return page(stack, 16);
});

QUELVAR_TOUR_SCREEN("composer-controls", "bubble-thumbnails", 720, 200, [](TourContext &c) -> QWidget * {
    auto session = freshSession(c);
    const QList<QUrl> urls = pictures(c.repositoryPath(QStringLiteral("quelvar")) + QStringLiteral("/../tour-pictures"));
    auto entry = std::make_shared<UserEntry>(QStringLiteral("Why does the diagram differ from the screenshot?"));
    QStringList paths;
    for (const QUrl &url : urls)
        paths << url.toLocalFile();
    // A fourth path that is not among the pictures made above, so the bubble shows a missing file
    // next to three real ones.
    paths << QStringLiteral("/tmp/quelvar-tour-missing/removed.png");
    entry->setAttachments(paths);
    auto *context = new TranscriptContext;
    context->session = session.get();
    context->app = &c.app();
    auto *bubble = new UserBubble(entry, context);
    QWidget *shown = page(bubble, 16);
    // The context holds only a bare pointer to the session. The lambda's copy of the shared
    // pointer keeps the session alive as long as the page, and the context is deleted when the
    // page is destroyed.
    QObject::connect(shown, &QObject::destroyed, [context, session] { delete context; });
    return shown;
});

QUELVAR_TOUR_SCREEN("composer-controls", "preview", 640, 480, [](TourContext &c) -> QWidget * {
    const QList<QUrl> urls = pictures(c.repositoryPath(QStringLiteral("quelvar")) + QStringLiteral("/../tour-pictures"));
    // The second picture, screenshot.png.
    auto *preview = new AttachmentPreview(urls[1].toLocalFile());
    // Closing the preview must not delete it, since the tour still holds the pointer. Without
    // modality it doesn't block other windows either.
    preview->setAttribute(Qt::WA_DeleteOnClose, false);
    preview->setWindowModality(Qt::NonModal);
    return preview;
});

QUELVAR_TOUR_SCREEN("composer-controls", "preview-missing", 480, 300, [](TourContext &) -> QWidget * {
    // Nothing here creates a file at this path, so the preview shows its state for a missing one.
    auto *preview = new AttachmentPreview(QStringLiteral("/tmp/quelvar-tour-missing/removed.png"));
    preview->setAttribute(Qt::WA_DeleteOnClose, false);
    preview->setWindowModality(Qt::NonModal);
    return preview;
});
