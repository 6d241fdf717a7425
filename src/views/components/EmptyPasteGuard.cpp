/*
 * Swallows paste events bound for editable text fields while the clipboard they would read is
 * empty. An application-wide filter sees the events before the fields do.
 */
#include "views/components/EmptyPasteGuard.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMimeData>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QTextEdit>

namespace quelvar::EmptyPasteGuard {

namespace {

bool isEmpty(QClipboard::Mode mode)
{
    const QMimeData *data = QGuiApplication::clipboard()->mimeData(mode);
    return !data || data->formats().isEmpty();
}

// The editable text field `object` is, or whose viewport it is.
bool isEditableText(QObject *object)
{
    // Mouse events arrive at the viewport, a child of the editor, while key events arrive at the
    // editor itself, so both the object and its parent are tried.
    for (QObject *o : {object, object ? object->parent() : nullptr}) {
        if (const auto *plain = qobject_cast<const QPlainTextEdit *>(o))
            return !plain->isReadOnly();
        if (const auto *rich = qobject_cast<const QTextEdit *>(o))
            return !rich->isReadOnly();
    }
    return false;
}

// Returning true from the filter stops the event; returning false lets it go on to its target.
class Guard final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        switch (event->type()) {
        case QEvent::KeyPress:
            return static_cast<QKeyEvent *>(event)->matches(QKeySequence::Paste) && isEditableText(watched)
                   && isEmpty(QClipboard::Clipboard);
        case QEvent::MouseButtonRelease:
            return static_cast<QMouseEvent *>(event)->button() == Qt::MiddleButton
                   && QGuiApplication::clipboard()->supportsSelection() && isEditableText(watched)
                   && isEmpty(QClipboard::Selection);
        default:
            return false;
        }
    }
};

} // namespace

void install()
{
    // The static initialiser runs once, so further calls add no second filter. The application
    // object must already exist, and it owns the guard.
    static Guard *guard = [] {
        auto *g = new Guard(qApp);
        qApp->installEventFilter(g);
        return g;
    }();
    Q_UNUSED(guard);
}

} // namespace quelvar::EmptyPasteGuard
