#include "support/ScratchHome.h"

#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include <csignal>

// Starts the real executable on the offscreen platform, waits for its main
// window, asks it to terminate and expects an orderly exit.
TEST(Application, StartsShowsItsWindowAndQuitsCleanly)
{
    quelvar::test::ScratchHome home;
    QProcess app;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("quelvar.app.info=true"));
    env.insert(QStringLiteral("QUELVAR_HOME"), home.path());
    app.setProcessEnvironment(env);
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(QStringLiteral(QUELVAR_TEST_BINARY_DIR "/bin/quelvar"), {});
    ASSERT_TRUE(app.waitForStarted(10000));

    QByteArray output;
    while (!output.contains("main window shown") && app.state() == QProcess::Running) {
        app.waitForReadyRead(30000);
        output += app.readAll();
    }
    ASSERT_TRUE(output.contains("main window shown")) << output.toStdString();

    ::kill(static_cast<pid_t>(app.processId()), SIGTERM);
    ASSERT_TRUE(app.waitForFinished(30000));
    output += app.readAll();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
    EXPECT_TRUE(output.contains("quit cleanly")) << output.toStdString();
}
