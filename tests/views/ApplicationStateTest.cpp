#include "views/shell/ApplicationState.h"

#include "platform/ApplicationActivation.h"
#include "support/Wait.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QWidget>

#include <gtest/gtest.h>

using quelvar::ApplicationActivation;

namespace {

bool showAndFocus(QWidget &window)
{
    window.show();
    window.activateWindow();
    return quelvar::test::waitUntil([] { return QGuiApplication::applicationState() == Qt::ApplicationActive; }, 2000);
}

} // namespace

// The GUI's application state reaches the activation source, and the
// window's first show is no activation. (What follows later is the
// activation source's own logic, tested with the platform layer: the
// offscreen platform never leaves the active state again.)
TEST(ApplicationState, FirstShowIsNoActivation)
{
    ApplicationActivation activation;
    quelvar::followApplicationState(activation);
    QSignalSpy became(&activation, &ApplicationActivation::becameActive);

    QWidget window;
    window.resize(200, 100);
    if (!showAndFocus(window))
        GTEST_SKIP() << "this platform plugin reports no application state";
    quelvar::test::waitUntil([] { return false; }, 50);
    EXPECT_EQ(became.count(), 0);
    EXPECT_TRUE(activation.isActive());
}
