#include "views/shell/QuitRequest.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace quelvar::QuitRequest {

namespace {

// GUI thread only, as are the windows that hold a quit up.
bool asked = false;
bool closing = false;

void post()
{
    // From the event loop: a window that asks its user must not be asked
    // again from inside the handler of its own question.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [] {
            // On the GUI thread QCoreApplication::quit asks every window to
            // close before it returns.
            closing = true;
            QCoreApplication::quit();
            closing = false;
        },
        Qt::QueuedConnection);
}

} // namespace

void ask()
{
    asked = true;
    post();
}

bool pending()
{
    return asked;
}

void goOn()
{
    if (asked)
        post();
}

bool closingWindows()
{
    return closing;
}

void drop()
{
    asked = false;
}

} // namespace quelvar::QuitRequest
