/*
 * Builds a settings window of five tabs, each page a centred label with the tab's own name.
 */
#include "views/SettingsWindow.h"

#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>

namespace quelvar {

// Qt::Window keeps this a separate top-level window even when a parent is given; the parent then
// still owns it.
SettingsWindow::SettingsWindow(AppModel &app, QWidget *parent) : QWidget(parent, Qt::Window), m_app(app)
{
    setObjectName(QStringLiteral("settingsWindow"));
    setWindowTitle(QStringLiteral("Settings"));
    auto *tabs = new QTabWidget(this);
    for (const QString &name : {QStringLiteral("General"), QStringLiteral("Account"), QStringLiteral("Usage"),
                                QStringLiteral("Agent"), QStringLiteral("Defaults")}) {
        auto *page = new QLabel(name, tabs);
        page->setAlignment(Qt::AlignCenter);
        tabs->addTab(page, name);
    }
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(tabs);
    resize(560, 420);
}

} // namespace quelvar
