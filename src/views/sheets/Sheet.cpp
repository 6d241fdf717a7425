#include "views/sheets/Sheet.h"

#include "theme/Metrics.h"
#include "theme/Theme.h"

#include <QPainter>

namespace quelvar {

Sheet::Sheet(QSize size, QWidget *parent) : QDialog(parent)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setModal(true);
    setFixedSize(size);
    setAutoFillBackground(true);
}

void Sheet::dismiss()
{
    done(QDialog::Rejected);
}

void Sheet::done(int result)
{
    if (!m_dismissed) {
        m_dismissed = true;
        onDismissed();
        if (onClosed)
            onClosed();
    }
    QDialog::done(result);
}

} // namespace quelvar
