#include "RunningApp.h"
#include "support/ScratchHome.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QLibraryInfo>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

using quelvar::test::RunningApp;

// A headless compositor of the test's own, its socket in a private runtime
// folder. When it cannot start, `reason` says why.
class HeadlessWeston {
public:
    HeadlessWeston()
    {
        const QString weston = QStandardPaths::findExecutable(QStringLiteral("weston"));
        if (weston.isEmpty()) {
            reason = "weston is not installed";
            return;
        }
        const QDir platforms(QLibraryInfo::path(QLibraryInfo::PluginsPath) + QStringLiteral("/platforms"));
        if (platforms.entryList({QStringLiteral("libqwayland*.so")}).isEmpty()) {
            reason = "Qt's Wayland platform plug-in is not installed";
            return;
        }
        QFile::setPermissions(m_runtime.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        socket = QStringLiteral("quelvar-test-%1").arg(::getpid());
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("DISPLAY"));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(weston, {QStringLiteral("--backend=headless-backend.so"), QStringLiteral("--use-pixman"),
                                 QStringLiteral("--socket=") + socket, QStringLiteral("--width=%1").arg(width),
                                 QStringLiteral("--height=%1").arg(height), QStringLiteral("--idle-time=0"),
                                 QStringLiteral("--debug")});
        const QString socketPath = QDir(m_runtime.path()).filePath(socket);
        const bool up = quelvar::test::waitUntil(
            [&] { return QFile::exists(socketPath) || m_process.state() == QProcess::NotRunning; });
        if (!up || !QFile::exists(socketPath)) {
            reason = "weston could not start: " + m_process.readAll().toStdString();
            stop();
        }
    }
    ~HeadlessWeston() { stop(); }

    bool running() const { return reason.empty(); }

    // The environment of a client on this compositor.
    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), socket);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        // A headless compositor has no seat, and Qt's Wayland text input
        // reads the seat's whenever a text cursor is drawn.
        env.insert(QStringLiteral("QT_IM_MODULE"), QStringLiteral("none"));
        return env;
    }

    // The compositor's own account of its outputs and windows.
    QString sceneGraph() const
    {
        QProcess debug;
        auto env = QProcessEnvironment::systemEnvironment();
        const QProcessEnvironment client = clientEnvironment();
        for (const QString &name : client.keys())
            env.insert(name, client.value(name));
        debug.setProcessEnvironment(env);
        debug.start(QStringLiteral("weston-debug"), {QStringLiteral("scene-graph")});
        debug.waitForFinished(quelvar::test::waitCeilingMs);
        return QString::fromUtf8(debug.readAllStandardOutput());
    }

    static constexpr int width = 1600;
    static constexpr int height = 1000;
    std::string reason;
    QString socket;

private:
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(quelvar::test::waitCeilingMs))
            m_process.kill();
        m_process.waitForFinished(quelvar::test::waitCeilingMs);
    }

    QTemporaryDir m_runtime{QStringLiteral("/tmp/quelvar-wayland-XXXXXX")};
    QProcess m_process;
};

// The compositor's rectangle of the application's main window, from its
// scene graph; empty while it has none.
QRect mainWindowIn(const QString &sceneGraph)
{
    static const QRegularExpression view(
        QStringLiteral(R"(top-level window 'Quelvar' of quelvar[^\n]*\n\s*position: \((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\))"));
    const QRegularExpressionMatch m = view.match(sceneGraph);
    if (!m.hasMatch())
        return {};
    const QPoint from(m.captured(1).toInt(), m.captured(2).toInt());
    const QPoint to(m.captured(3).toInt(), m.captured(4).toInt());
    return QRect(from, to - QPoint(1, 1));
}

} // namespace

// The real executable on a Wayland compositor: its window shows under the
// application id the desktop entry is named for, inside the output, with
// nothing on its error output but its own log lines; SIGTERM quits it
// cleanly.
TEST(OnWayland, TheApplicationShowsItsWindowAndQuitsCleanly)
{
    HeadlessWeston weston;
    if (!weston.running())
        GTEST_SKIP() << weston.reason;
    quelvar::test::ScratchHome home;
    RunningApp app(home.path(), weston.clientEnvironment());
    ASSERT_TRUE(app.waitFor("main window shown")) << app.output.toStdString();

    QRect window;
    ASSERT_TRUE(quelvar::test::waitUntil([&] {
        window = mainWindowIn(weston.sceneGraph());
        return !window.isEmpty();
    })) << weston.sceneGraph().toStdString();
    EXPECT_TRUE(QRect(0, 0, HeadlessWeston::width, HeadlessWeston::height).contains(window))
        << "inside the output";
    // This compositor draws no title bars: the application draws them,
    // without the GPU driver stack in its memory.
    EXPECT_TRUE(app.output.contains("the application draws them")) << app.output.toStdString();
    QFile maps(QStringLiteral("/proc/%1/maps").arg(app.m_process.processId()));
    ASSERT_TRUE(maps.open(QIODevice::ReadOnly));
    const QByteArray mapped = maps.readAll();
    for (const char *library : {"_dri.so", "libgallium", "libLLVM"})
        EXPECT_FALSE(mapped.contains(library)) << library << " is mapped";

    ASSERT_TRUE(app.terminate(SIGTERM));
    EXPECT_EQ(app.m_process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.m_process.exitCode(), 0) << app.output.toStdString();
    EXPECT_TRUE(app.output.contains("quit cleanly")) << app.output.toStdString();
    for (const QByteArray &line : app.output.split('\n'))
        if (!line.isEmpty())
            EXPECT_TRUE(line.startsWith("quelvar.")) << "a line not of the application's own: " << line.toStdString();
}

// The pairing popover, the settings window and the arena sheet as the views
// tests check them on the wayland platform, run on this compositor.
TEST(OnWayland, PopoversAndWindowsArePlacedOnTheCompositor)
{
    HeadlessWeston weston;
    if (!weston.running())
        GTEST_SKIP() << weston.reason;
    QProcess tests;
    auto env = QProcessEnvironment::systemEnvironment();
    const QProcessEnvironment client = weston.clientEnvironment();
    for (const QString &name : client.keys())
        env.insert(name, client.value(name));
    if (!env.contains(QStringLiteral("ASAN_OPTIONS")))
        env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
    tests.setProcessEnvironment(env);
    tests.setProcessChannelMode(QProcess::MergedChannels);
    tests.start(QStringLiteral(QUELVAR_UI_TESTS), {QStringLiteral("--gtest_filter=OnWaylandTest.*:ArenaSheetTest.OnWayland*")});
    ASSERT_TRUE(tests.waitForFinished(10 * quelvar::test::waitCeilingMs));
    const QByteArray output = tests.readAll();
    EXPECT_EQ(tests.exitCode(), 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 3 tests")) << output.toStdString();
    EXPECT_FALSE(output.contains("SKIPPED")) << output.toStdString();
    EXPECT_TRUE(output.contains("placed popover")) << output.toStdString();
}
