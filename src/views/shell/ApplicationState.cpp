/*
 * Seeds `activation` with the current state, then forwards each change; `activation` is also the
 * connection's context, so destroying it ends the forwarding. The QGuiApplication must already
 * exist.
 */
#include "views/shell/ApplicationState.h"

#include "platform/ApplicationActivation.h"

#include <QGuiApplication>

namespace quelvar {

void followApplicationState(ApplicationActivation &activation)
{
    activation.setInitialState(QGuiApplication::applicationState() == Qt::ApplicationActive);
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, &activation,
                     [&activation](Qt::ApplicationState state) { activation.noteState(state == Qt::ApplicationActive); });
}

} // namespace quelvar
