#include "platform/TerminationSignals.h"
#include "views/MainWindow.h"

#include <QApplication>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcApp, "quelvar.app")

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quelvar"));
    QApplication::setOrganizationName(QStringLiteral("Quelvar"));
    QApplication::setApplicationVersion(QStringLiteral(QUELVAR_VERSION));

    quelvar::TerminationSignals signals_;
    QObject::connect(&signals_, &quelvar::TerminationSignals::terminationRequested, &app, [](int sig) {
        qCInfo(lcApp) << "termination signal" << sig << "- quitting";
        QApplication::quit();
    });

    quelvar::MainWindow window;
    window.show();
    qCInfo(lcApp) << "main window shown";

    const int code = QApplication::exec();
    qCInfo(lcApp) << "quit cleanly";
    return code;
}
