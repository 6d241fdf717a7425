// Shared main for every test executable: a Qt application object (a GUI one
// for widget tests) and an isolated Git environment for the whole process.
#include "support/TestEnvironment.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#ifdef QUELVAR_TEST_GUI
#include <QApplication>
using TestApplication = QApplication;
#else
#include <QCoreApplication>
using TestApplication = QCoreApplication;
#endif

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleMock(&argc, argv);
    TestApplication app(argc, argv);
    TestApplication::setApplicationName(QStringLiteral("Quelvar"));
    TestApplication::setOrganizationName(QStringLiteral("Quelvar"));
    quelvar::test::TestEnvironment env;
    return RUN_ALL_TESTS();
}
