/*
 * Gives a dialog its fixed size, modality and optional drawn edge, and runs the closing hooks from
 * done().
 */
#include "views/sheets/Sheet.h"

#include "theme/Metrics.h"
#include "platform/WindowSystem.h"
#include "theme/Theme.h"
#include "views/shell/WindowFrames.h"

#include <QPainter>

namespace quelvar {

Sheet::Sheet(QSize size, QWidget *parent) : QDialog(parent)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setModal(true);
    setFixedSize(size);
    setAutoFillBackground(true);
    setProperty(WindowFrames::unframedProperty, true);
}

void Sheet::paintEvent(QPaintEvent *event)
{
    QDialog::paintEvent(event);
    if (!WindowSystem::drawsOwnFrames())
        return;
    QPainter p(this);
    p.setPen(Theme::color(ColorRole::border));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
}

void Sheet::dismiss()
{
    done(QDialog::Rejected);
}

void Sheet::done(int result)
{
    // The flag is set before the hooks run, so a hook that calls dismiss() again cannot start them
    // a second time. QDialog::done() comes last, as it closes the dialog and so triggers its
    // deletion.
    if (!m_dismissed) {
        m_dismissed = true;
        onDismissed();
        if (onClosed)
            onClosed();
    }
    QDialog::done(result);
}

} // namespace quelvar
