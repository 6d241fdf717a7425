#include "views/MainWindow.h"

#include <QLabel>

namespace quelvar {

MainWindow::MainWindow(QWidget *parent) : QMainWindow(parent)
{
    setWindowTitle(QStringLiteral("Quelvar"));
    setObjectName(QStringLiteral("mainWindow"));
    auto *label = new QLabel(QStringLiteral("Quelvar"), this);
    label->setAlignment(Qt::AlignCenter);
    QFont font = label->font();
    font.setPointSize(font.pointSize() * 2);
    label->setFont(font);
    setCentralWidget(label);
    resize(1100, 720);
    setMinimumSize(720, 480);
}

} // namespace quelvar
