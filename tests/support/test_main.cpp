// Shared main for every test executable: a Qt application object (a GUI one
// for widget tests) and an isolated Git environment for the whole process.
#include "support/LoopbackStranger.h"
#include "support/TestEnvironment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef QUELVAR_TEST_GUI
#include "theme/Motion.h"
#include "theme/Symbols.h"

#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

// Sanitizer defaults for every test binary (the environment can still
// override them). Leak checking is off: coroutine frames that wait on
// objects alive at exit and Qt's own process-lifetime caches are reported as
// leaks without being faults.
extern "C" const char *__asan_default_options()
{
    return "detect_leaks=0";
}
extern "C" const char *__ubsan_default_options()
{
    return "print_stacktrace=1:halt_on_error=1";
}

int main(int argc, char **argv)
{
    // A copy of this program started to play a stranger on the network.
    quelvar::test::LoopbackStranger::runIfAsked(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleMock(&argc, argv);
    TestApplication app(argc, argv);
    TestApplication::setApplicationName(QStringLiteral("Quelvar"));
    TestApplication::setOrganizationName(QStringLiteral("Quelvar"));
    quelvar::test::TestEnvironment env;
#ifdef QUELVAR_TEST_GUI
    // Widgets show still frames and the bundled icons, whatever the desktop.
    quelvar::Motion::setEnabled(false);
    quelvar::Symbols::forceBundledTheme();
#endif
    return RUN_ALL_TESTS();
}
