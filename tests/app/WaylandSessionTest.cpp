#include "RunningApp.h"
#include "core/Json.h"
#include "core/Repository.h"
#include "support/ScratchHome.h"
#include "support/TempGitRepo.h"
#include "support/Wait.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLibraryInfo>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QSize>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using quelvar::test::RunningApp;

// A display server of the test's own for a nested compositor: Xvfb, with
// its pointer driven through XTest (xdotool). When it cannot start,
// `reason` says why.
class OwnXServer {
public:
    explicit OwnXServer(QSize screen = {1600, 1000})
    {
        for (const char *tool : {"Xvfb", "xdotool"})
            if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
                reason = std::string(tool) + " is not installed";
                return;
            }
        m_process.start(QStringLiteral("Xvfb"),
                        {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"), QStringLiteral("0"),
                         QStringLiteral("%1x%2x24").arg(screen.width()).arg(screen.height()), QStringLiteral("-nolisten"),
                         QStringLiteral("tcp")});
        QByteArray number;
        quelvar::test::waitUntil([&] {
            m_process.waitForReadyRead(100);
            number += m_process.readAllStandardOutput();
            return number.contains('\n') || m_process.state() == QProcess::NotRunning;
        });
        if (!number.contains('\n')) {
            reason = "Xvfb could not start: " + m_process.readAllStandardError().toStdString();
            return;
        }
        display = QStringLiteral(":") + QString::fromLatin1(number.trimmed());
    }
    ~OwnXServer()
    {
        m_process.terminate();
        m_process.waitForFinished(quelvar::test::waitCeilingMs);
    }

    bool running() const { return reason.empty(); }

    // Runs xdotool with `arguments` on this display; its output, or nothing
    // when it failed.
    std::optional<QByteArray> xdotoolOutput(const QStringList &arguments) const
    {
        QProcess tool;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), display);
        tool.setProcessEnvironment(env);
        tool.start(QStringLiteral("xdotool"), arguments);
        if (!tool.waitForFinished(quelvar::test::waitCeilingMs) || tool.exitCode() != 0)
            return std::nullopt;
        return tool.readAllStandardOutput();
    }
    bool xdotool(const QStringList &arguments) const { return xdotoolOutput(arguments).has_value(); }
    bool pointerAt(QPoint p) const
    {
        return xdotool({QStringLiteral("mousemove"), QString::number(p.x()), QString::number(p.y())});
    }
    // Where the X pointer is, if xdotool can say.
    std::optional<QPoint> pointer() const
    {
        const auto shell = xdotoolOutput({QStringLiteral("getmouselocation"), QStringLiteral("--shell")});
        if (!shell)
            return std::nullopt;
        QPoint p;
        for (const QByteArray &line : shell->split('\n')) {
            if (line.startsWith("X="))
                p.setX(line.mid(2).toInt());
            else if (line.startsWith("Y="))
                p.setY(line.mid(2).toInt());
        }
        return p;
    }

    QString display;
    std::string reason;

private:
    QProcess m_process;
};

// A compositor of the test's own, its socket in a private runtime folder:
// headless, or nested in an X display whose pointer is its seat. When it
// cannot start, `reason` says why.
class OwnWeston {
public:
    explicit OwnWeston(const QString &xDisplay = {})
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
        if (!xDisplay.isEmpty())
            env.insert(QStringLiteral("DISPLAY"), xDisplay);
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        const QString backend = xDisplay.isEmpty() ? QStringLiteral("headless-backend.so") : QStringLiteral("x11-backend.so");
        // Whatever weston.ini the user keeps, the compositor starts as it
        // comes (--no-config).
        m_process.start(weston, {QStringLiteral("--backend=") + backend, QStringLiteral("--use-pixman"),
                                 QStringLiteral("--socket=") + socket, QStringLiteral("--width=%1").arg(width),
                                 QStringLiteral("--height=%1").arg(height), QStringLiteral("--idle-time=0"),
                                 QStringLiteral("--no-config"), QStringLiteral("--debug")});
        // The socket's file appears when it is bound, a moment before the
        // compositor listens on it. The kernel's table says when it listens;
        // a client connecting only to look is no probe: after one, the nested
        // compositor was seen to ignore the pointer's presses on a window.
        const bool up = quelvar::test::waitUntil(
            [&] { return listening() || m_process.state() == QProcess::NotRunning; });
        if (!up || !listening()) {
            reason = "weston could not start: " + m_process.readAll().toStdString();
            stop();
        }
    }
    ~OwnWeston() { stop(); }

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

    // The compositor's listening socket.
    QString socketPath() const { return QDir(m_runtime.path()).filePath(socket); }

    // A connection to the compositor's socket, or -1 with errno set.
    int connectClient() const
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0); // inherited: no close-on-exec
        if (fd < 0)
            return -1;
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const QByteArray path = QFile::encodeName(socketPath());
        if (static_cast<size_t>(path.size()) >= sizeof address.sun_path) {
            ::close(fd);
            errno = ENAMETOOLONG;
            return -1;
        }
        std::copy(path.begin(), path.end(), address.sun_path);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            const int error = errno;
            ::close(fd);
            errno = error;
            return -1;
        }
        return fd;
    }

    static constexpr int width = 1600;
    static constexpr int height = 1000;
    std::string reason;
    QString socket;

private:
    // Whether the kernel lists the compositor's socket as listening.
    bool listening() const
    {
        QFile table(QStringLiteral("/proc/net/unix"));
        if (!table.open(QIODevice::ReadOnly))
            return QFile::exists(socketPath());
        constexpr unsigned acceptsConnections = 0x10000;
        const QByteArray path = QFile::encodeName(socketPath());
        for (const QByteArray &line : table.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() >= 8 && fields.at(7) == path && (fields.at(3).toUInt(nullptr, 16) & acceptsConnections))
                return true;
        }
        return false;
    }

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

// A pattern for a view in a compositor's scene graph: the part of its
// heading line that `heading` matches, then its position on the next line.
QRegularExpression viewPattern(const QString &heading)
{
    return QRegularExpression(heading + QStringLiteral(R"([^\n]*\n\s*position: \((-?\d+), (-?\d+)\) -> \((-?\d+), (-?\d+)\))"));
}

// The rectangle of the first view `pattern` (from viewPattern) finds in a
// scene graph; empty when there is none.
QRect viewIn(const QString &sceneGraph, const QRegularExpression &pattern)
{
    const QRegularExpressionMatch m = pattern.match(sceneGraph);
    if (!m.hasMatch())
        return {};
    const QPoint from(m.captured(1).toInt(), m.captured(2).toInt());
    const QPoint to(m.captured(3).toInt(), m.captured(4).toInt());
    return QRect(from, to - QPoint(1, 1));
}

// The compositor's rectangle of the application's main window; empty while
// it has none.
QRect mainWindowIn(const QString &sceneGraph)
{
    static const QRegularExpression view = viewPattern(QStringLiteral("top-level window 'Quelvar' of quelvar"));
    return viewIn(sceneGraph, view);
}

// The rectangle the compositor draws its pointer's cursor in; empty before
// a client has set a cursor.
QRect cursorIn(const QString &sceneGraph)
{
    static const QRegularExpression view = viewPattern(QStringLiteral(R"(\(role wl_pointer-cursor)"));
    return viewIn(sceneGraph, view);
}

// Weston nested in an X display of the test's own, its output's window at
// the X screen's origin on a screen larger than the output, so that the
// pointer can leave that window. When either cannot start, `reason` says why.
//
// The X back-end moves the compositor's pointer by the difference between
// one X motion and the one before, and takes an absolute position only when
// the pointer enters the output's window without a button held; where the
// compositor clamps its pointer to the output, or misses an entry, the two
// pointers part for good. So a press sequence begins with `pointAt`, which
// takes the X pointer out of the window and back in, then waits until the
// compositor's cursor covers the spot.
class NestedCompositor {
public:
    static constexpr int margin = 200;

    NestedCompositor()
        : x(QSize(OwnWeston::width + margin, OwnWeston::height + margin))
    {
        if (!x.running()) {
            reason = x.reason;
            return;
        }
        weston = std::make_unique<OwnWeston>(x.display);
        if (!weston->running()) {
            reason = weston->reason;
            return;
        }
        // The output's window is the X display's only one. Keys go to it
        // wherever the X pointer is, and it lies at the screen's origin.
        quelvar::test::waitUntil(
            [&] {
                const auto found = x.xdotoolOutput({QStringLiteral("search"), QStringLiteral("--class"), QStringLiteral("weston")});
                m_window = found ? QString::fromLatin1(found->split('\n').value(0).trimmed()) : QString();
                return !m_window.isEmpty();
            },
            patienceMs);
        if (m_window.isEmpty() || !x.xdotool({QStringLiteral("windowmove"), m_window, QStringLiteral("0"), QStringLiteral("0"),
                                              QStringLiteral("windowfocus"), m_window}))
            reason = "the compositor's X window could not be found or placed";
    }

    bool running() const { return reason.empty(); }

    // Puts the X pointer at `p`, inside the output, and the compositor's
    // pointer with it; false when the compositor's cursor does not show
    // there within `patienceMs`.
    bool pointAt(QPoint p) const
    {
        const QPoint outside(OwnWeston::width + margin / 2, OwnWeston::height + margin / 2);
        return x.pointerAt(outside) && x.pointerAt(p)
               && quelvar::test::waitUntil([&] { return cursorIn(weston->sceneGraph()).contains(p); }, patienceMs);
    }

    // Parts the compositor's pointer from the X pointer: from now on it lies
    // `offset` from the X pointer, until one of them meets the output's
    // edge. The output's window is moved by `offset`, and a press inside it
    // is dragged to the screen's corner beyond the window's far sides: the
    // compositor clamps its pointer at the output's corner yet counts the
    // distance past it as travelled. The window then comes back to the
    // origin under the held button (an entry with a button held is ignored)
    // and the button is released.
    bool putSeatOutOfStep(QPoint offset) const
    {
        const QRect output(0, 0, OwnWeston::width, OwnWeston::height);
        const QPoint press = output.intersected(output.translated(offset)).center();
        const QPoint beyond(offset.x() < 0 ? OwnWeston::width - 1 : 0, offset.y() < 0 ? OwnWeston::height - 1 : 0);
        return x.xdotool({QStringLiteral("windowmove"), QStringLiteral("--"), m_window, QString::number(offset.x()),
                          QString::number(offset.y()), QStringLiteral("mousemove"), QString::number(press.x()),
                          QString::number(press.y()), QStringLiteral("mousedown"), QStringLiteral("1"),
                          QStringLiteral("mousemove"), QString::number(beyond.x()), QString::number(beyond.y()),
                          QStringLiteral("windowmove"), m_window, QStringLiteral("0"), QStringLiteral("0"),
                          QStringLiteral("mouseup"), QStringLiteral("1")});
    }

    // What the test saw of the two displays, for a failure's message.
    std::string seen() const
    {
        if (!weston)
            return reason;
        const QString graph = weston->sceneGraph();
        const auto at = x.pointer();
        const QRect cursor = cursorIn(graph);
        QString text = at ? QStringLiteral("X pointer at (%1, %2)").arg(at->x()).arg(at->y())
                          : QStringLiteral("X pointer not known");
        text += cursor.isEmpty() ? QStringLiteral("; the compositor shows no cursor")
                                 : QStringLiteral("; the compositor's cursor over (%1, %2) -> (%3, %4)")
                                       .arg(cursor.left())
                                       .arg(cursor.top())
                                       .arg(cursor.right() + 1)
                                       .arg(cursor.bottom() + 1);
        return (text + QStringLiteral("\nthe compositor's scene graph:\n") + graph).toStdString();
    }

    // How long a step waits for input to take effect before the test fails.
    static constexpr int patienceMs = 20000;

    OwnXServer x;
    std::unique_ptr<OwnWeston> weston;
    std::string reason;

private:
    QString m_window;
};

// A drag the compositor carries out, with the left button held until the
// window has followed. It presses where the pointer is and moves to
// `grabAt`; the application asks the compositor for the grab once it has
// handled those events, which on a loaded machine can be long after xdotool
// sent them, and a compositor ignores a grab asked for once the button is
// up. So the pointer is nudged by a pixel about `grabAt` until the window
// changes (the grab has begun), comes back to `grabAt` until the window
// holds still (for as long as the grab took to begin, half a second at the
// least: the application answers the return no faster), then travels by
// `travel` in steps; the button is released once `followed` holds for the
// window before the travel and the window now.
struct Drag {
    bool ok = false;
    QRect atGrab;
    QRect atEnd;
};

Drag dragThroughCompositor(const OwnXServer &x, QPoint grabAt, QPoint travel, const std::function<QRect()> &window,
                           const std::function<bool(const QRect &, const QRect &)> &followed, int patienceMs)
{
    Drag drag;
    const QRect before = window();
    if (!x.xdotool({QStringLiteral("mousedown"), QStringLiteral("1")}) || !x.pointerAt(grabAt))
        return drag;
    const QPoint nudge((travel.x() > 0) - (travel.x() < 0), (travel.y() > 0) - (travel.y() < 0));
    bool out = false;
    QElapsedTimer clock;
    clock.start();
    const bool grabbed = quelvar::test::waitUntil(
        [&] {
            out = !out;
            return x.pointerAt(out ? grabAt + nudge : grabAt) && window() != before;
        },
        patienceMs);
    const qint64 settleMs = std::clamp<qint64>(clock.elapsed(), 500, 5000);
    QRect previous;
    QElapsedTimer unchanged;
    unchanged.start();
    const bool still = grabbed && x.pointerAt(grabAt) && quelvar::test::waitUntil(
                                                               [&] {
                                                                   QThread::msleep(50);
                                                                   const QRect now = window();
                                                                   if (now != previous) {
                                                                       previous = now;
                                                                       unchanged.restart();
                                                                   }
                                                                   return unchanged.elapsed() >= settleMs;
                                                               },
                                                               patienceMs);
    if (still) {
        drag.atGrab = previous;
        constexpr int steps = 8;
        bool moved = true;
        for (int i = 1; moved && i <= steps; ++i)
            moved = x.pointerAt(grabAt + travel * i / steps);
        drag.ok = moved && quelvar::test::waitUntil(
                               [&] {
                                   drag.atEnd = window();
                                   return followed(drag.atGrab, drag.atEnd);
                               },
                               patienceMs);
    }
    x.xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
    return drag;
}

} // namespace

// The real executable on a Wayland compositor: its window shows under the
// application id the desktop entry is named for, inside the output, with
// nothing on its error output but its own log lines; SIGTERM quits it
// cleanly.
TEST(OnWayland, TheApplicationShowsItsWindowAndQuitsCleanly)
{
    OwnWeston weston;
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
    EXPECT_TRUE(QRect(0, 0, OwnWeston::width, OwnWeston::height).contains(window))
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
    for (const QByteArray &line : app.output.split('\n')) {
        if (!line.isEmpty()) {
            EXPECT_TRUE(line.startsWith("quelvar.")) << "a line not of the application's own: " << line.toStdString();
        }
    }
}

// The pairing popover, the settings window, the arena sheet and a
// notification click as the views tests check them on the wayland platform,
// run on this compositor.
TEST(OnWayland, PopoversAndWindowsArePlacedOnTheCompositor)
{
    OwnWeston weston;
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
    EXPECT_TRUE(output.contains("[  PASSED  ] 5 tests")) << output.toStdString();
    EXPECT_FALSE(output.contains("SKIPPED")) << output.toStdString();
    EXPECT_TRUE(output.contains("placed popover")) << output.toStdString();
}

// The compositor's pointer is brought back into step with the X pointer
// however the two have parted: the pointer's leaving the output's window and
// entering it again puts the compositor's cursor where the X pointer is.
TEST(OnWayland, TheNestedCompositorsPointerIsBroughtIntoStepWithTheXPointer)
{
    NestedCompositor nested;
    if (!nested.running())
        GTEST_SKIP() << nested.reason;
    const QPoint spot(417, 158);
    struct Case {
        const char *name;
        QPoint offset;
    };
    for (const Case &c : {Case{"behind", QPoint(-300, -120)}, Case{"ahead", QPoint(250, 140)},
                          Case{"behind across, ahead down", QPoint(-200, 90)}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(nested.putSeatOutOfStep(c.offset));
        // A client's cursor shows once the shell has one under the pointer.
        ASSERT_TRUE(nested.x.pointerAt(spot));
        EXPECT_TRUE(quelvar::test::waitUntil(
            [&] { return cursorIn(nested.weston->sceneGraph()).contains(spot + c.offset); },
            NestedCompositor::patienceMs))
            << "the pointers did not part: " << nested.seen();
        EXPECT_TRUE(nested.pointAt(spot)) << nested.seen();
    }
}

// On a compositor with a seat (Weston nested in an X display of the test's
// own), the frame the application draws works its window through the
// compositor: a drag on the title strip moves it, a drag on its right edge
// narrows it, a double click on the strip maximises and restores it, and the
// close button quits the application cleanly. The compositor's pointer
// starts out of step with the X pointer.
TEST(OnWayland, TheApplicationsOwnFrameMovesResizesMaximisesAndClosesItsWindow)
{
    NestedCompositor nested;
    if (!nested.running())
        GTEST_SKIP() << nested.reason;
    ASSERT_TRUE(nested.putSeatOutOfStep(QPoint(-1200, -900)));
    quelvar::test::ScratchHome home;
    RunningApp app(home.path(), nested.weston->clientEnvironment());
    ASSERT_TRUE(app.waitFor("main window shown")) << app.output.toStdString();
    ASSERT_TRUE(app.output.contains("the application draws them")) << app.output.toStdString();

    // The output lies at the X display's origin; the strip is 32 pixels
    // tall, the right edge 4 pixels wide.
    constexpr int stripMiddle = 16;
    constexpr int closeFromRight = 4 + 6 + 15;
    constexpr int patienceMs = 30000;
    const OwnXServer &x = nested.x;
    auto windowNow = [&] { return mainWindowIn(nested.weston->sceneGraph()); };
    QRect shown;
    ASSERT_TRUE(quelvar::test::waitUntil([&] {
        shown = windowNow();
        return !shown.isEmpty();
    })) << nested.seen();

    // The strip starts a move once the pointer has travelled past the drag
    // distance; the edge starts a resize on the press.
    const QPoint grab = shown.topLeft() + QPoint(shown.width() / 3, stripMiddle);
    ASSERT_TRUE(nested.pointAt(grab)) << nested.seen();
    const Drag move = dragThroughCompositor(
        x, grab + QPoint(24, 0), QPoint(120, 60), windowNow,
        [](const QRect &before, const QRect &now) { return now.topLeft() == before.topLeft() + QPoint(120, 60); },
        patienceMs);
    ASSERT_TRUE(move.ok) << "from " << move.atGrab.x() << "," << move.atGrab.y() << " to " << move.atEnd.x() << ","
                         << move.atEnd.y() << "\n"
                         << nested.seen();
    EXPECT_EQ(move.atEnd.size(), shown.size());
    const QRect moved = move.atEnd;

    const QPoint edge(moved.right() - 1, moved.top() + moved.height() / 2);
    ASSERT_TRUE(nested.pointAt(edge)) << nested.seen();
    const Drag resize = dragThroughCompositor(
        x, edge, QPoint(-100, 0), windowNow,
        [](const QRect &before, const QRect &now) { return now.width() == before.width() - 100; }, patienceMs);
    ASSERT_TRUE(resize.ok) << "width " << resize.atGrab.width() << " became " << resize.atEnd.width() << "\n"
                           << nested.seen();
    EXPECT_EQ(resize.atEnd.topLeft(), resize.atGrab.topLeft());
    const QRect narrower = resize.atEnd;

    auto doubleClick = [&](QPoint at) {
        return nested.pointAt(at) && x.xdotool({QStringLiteral("click"), QStringLiteral("--repeat"), QStringLiteral("2"),
                                                QStringLiteral("--delay"), QStringLiteral("80"), QStringLiteral("1")});
    };
    ASSERT_TRUE(doubleClick(narrower.topLeft() + QPoint(narrower.width() / 3, stripMiddle))) << nested.seen();
    QRect maximised;
    ASSERT_TRUE(quelvar::test::waitUntil(
        [&] {
            maximised = windowNow();
            return maximised.width() == OwnWeston::width;
        },
        patienceMs))
        << "width " << maximised.width() << "\n"
        << nested.seen();
    ASSERT_TRUE(doubleClick(maximised.topLeft() + QPoint(maximised.width() / 3, stripMiddle))) << nested.seen();
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return windowNow() == narrower; }, patienceMs))
        << "restored to the size before\n"
        << nested.seen();

    const QPoint close(narrower.right() - closeFromRight, narrower.top() + stripMiddle);
    ASSERT_TRUE(nested.pointAt(close)) << nested.seen();
    ASSERT_TRUE(x.xdotool({QStringLiteral("click"), QStringLiteral("1")}));
    ASSERT_TRUE(app.m_process.waitForFinished(2 * patienceMs)) << nested.seen();
    app.output += app.m_process.readAll();
    EXPECT_EQ(app.m_process.exitCode(), 0) << app.output.toStdString();
    EXPECT_TRUE(app.output.contains("quit cleanly")) << app.output.toStdString();
}

namespace {

// Writes an executable shell script.
void writeScript(const QString &path, const QByteArray &text)
{
    QFile script(path);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(text);
    script.close();
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

} // namespace

// Everything the application starts begins from the user's environment:
// on a compositor that draws no title bars the application turns off Qt's
// GPU buffer integration for itself, yet the agent (and its probe), a Git
// command and the terminal panel's shell get neither that switch nor the
// launcher's activation token, and keep the user's own variables. Each
// writes its environment to a file: the agent is a script, Git runs a
// content filter the repository configures for the file a status reads
// again, and the shell is the user's SHELL. The keys (a new session, then
// the terminal) go through a compositor with a seat: Weston nested in an X
// display of the test's own, its pointer starting out of step with the X
// pointer.
TEST(OnWayland, ChildrenGetTheUsersEnvironmentNotTheApplicationsSwitches)
{
    NestedCompositor nested;
    if (!nested.running())
        GTEST_SKIP() << nested.reason;
    ASSERT_TRUE(nested.putSeatOutOfStep(QPoint(-1200, -900)));
    quelvar::test::ScratchHome home;
    QTemporaryDir records;
    auto recordsOf = [&](const QString &kind) {
        return QDir(records.path()).entryList({kind + QStringLiteral("-env-*")}, QDir::Files);
    };
    // Shell lines that write the environment beside the script, under a
    // hidden name first, so that a record is whole once it shows.
    auto record = [](const QByteArray &kind) {
        return "env > \"$(dirname \"$0\")/." + kind + "-$$\"\nmv \"$(dirname \"$0\")/." + kind
               + "-$$\" \"$(dirname \"$0\")/" + kind + "-env-$$\"\n";
    };
    const QString agent = records.filePath(QStringLiteral("agent"));
    writeScript(agent, "#!/bin/sh\n" + record("agent") + "echo 'codex-cli 0.0.1'\n");
    const QString shell = records.filePath(QStringLiteral("shell"));
    writeScript(shell, "#!/bin/sh\n" + record("shell") + "exec /bin/sh \"$@\"\n");
    const QString filter = records.filePath(QStringLiteral("filter"));
    writeScript(filter, "#!/bin/sh\n" + record("git") + "exec cat\n");

    // A status reads a tracked file again, through the filter, when its
    // time differs from the one the index holds (the application's own
    // commands leave the index as it is).
    quelvar::test::TempGitRepo repo;
    repo.git({QStringLiteral("config"), QStringLiteral("filter.record.clean"), filter});
    repo.write(QStringLiteral(".gitattributes"), "*.txt filter=record\n");
    repo.write(QStringLiteral("notes.txt"), "notes\n");
    repo.commitAll(QStringLiteral("notes"));
    {
        QFile notes(repo.filePath(QStringLiteral("notes.txt")));
        ASSERT_TRUE(notes.open(QIODevice::ReadWrite));
        ASSERT_TRUE(notes.setFileTime(QDateTime::currentDateTimeUtc().addDays(-400), QFileDevice::FileModificationTime));
    }
    for (const QString &name : recordsOf(QStringLiteral("git"))) // the test's own commit
        QFile::remove(records.filePath(name));

    {
        auto settings = home.settings();
        settings->setValue(QStringLiteral("codexPathOverride"), agent);
        settings->setValue(QStringLiteral("selectedModelID"), QStringLiteral("brenvaldium/coder"));
        settings->setValue(QStringLiteral("repositories"),
                           *quelvar::encodeJsonBytes(QList<quelvar::Repository>{quelvar::Repository::fromPath(repo.path())}));
        settings->sync();
    }
    QProcessEnvironment env = nested.weston->clientEnvironment();
    env.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), QStringLiteral("launch-token"));
    env.insert(QStringLiteral("QUELVAR_TEST_USERS_OWN"), QStringLiteral("yes"));
    env.insert(QStringLiteral("SHELL"), shell);
    env.insert(QStringLiteral("BRENVALDIUM_API_KEY"), QStringLiteral("test-key"));
    env.insert(QStringLiteral("BRENVALDIUM_BASE_URL"), QStringLiteral("http://127.0.0.1:9"));
    RunningApp app(home.path(), env);
    ASSERT_TRUE(app.waitFor("main window shown")) << app.output.toStdString();
    ASSERT_TRUE(app.output.contains("the application draws them")) << app.output.toStdString();

    // A click on the title strip gives the window the keyboard; a new
    // session on the stored repository counts its changed files with Git.
    QRect window;
    ASSERT_TRUE(quelvar::test::waitUntil([&] {
        window = mainWindowIn(nested.weston->sceneGraph());
        return !window.isEmpty();
    })) << nested.seen();
    const OwnXServer &x = nested.x;
    ASSERT_TRUE(nested.pointAt(window.topLeft() + QPoint(window.width() / 3, 16))) << nested.seen();
    ASSERT_TRUE(x.xdotool({QStringLiteral("click"), QStringLiteral("1")}));
    // Keys sent before the window has the keyboard are lost: ask again
    // (another new session does no harm) until Git has run, for a while.
    constexpr int patienceMs = 50000;
    ASSERT_TRUE(quelvar::test::waitUntil(
        [&] {
            return x.xdotool({QStringLiteral("key"), QStringLiteral("ctrl+n")})
                   && quelvar::test::waitUntil([&] { return !recordsOf(QStringLiteral("git")).isEmpty(); }, 10000);
        },
        patienceMs))
        << nested.seen() << "\n"
        << app.output.toStdString();
    ASSERT_TRUE(x.xdotool({QStringLiteral("key"), QStringLiteral("ctrl+grave")}));
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return !recordsOf(QStringLiteral("shell")).isEmpty(); }, patienceMs))
        << nested.seen() << "\n"
        << app.output.toStdString();
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return !recordsOf(QStringLiteral("agent")).isEmpty(); }))
        << app.output.toStdString();

    for (const QString &kind : {QStringLiteral("agent"), QStringLiteral("git"), QStringLiteral("shell")}) {
        for (const QString &name : recordsOf(kind)) {
            QFile file(records.filePath(name));
            ASSERT_TRUE(file.open(QIODevice::ReadOnly));
            const QList<QByteArray> lines = file.readAll().split('\n');
            SCOPED_TRACE(name.toStdString());
            EXPECT_TRUE(lines.contains("QUELVAR_TEST_USERS_OWN=yes"));
            for (const QByteArray &line : lines) {
                EXPECT_FALSE(line.startsWith("QT_WAYLAND_")) << line.toStdString();
                EXPECT_FALSE(line.startsWith("XDG_ACTIVATION_TOKEN=")) << line.toStdString();
            }
        }
    }
}

// A launcher that hands the application its connection (WAYLAND_SOCKET, a
// socket already connected to the compositor) gets a window on it.
TEST(OnWayland, AHandedOverConnectionShowsTheWindow)
{
    OwnWeston weston;
    if (!weston.running())
        GTEST_SKIP() << weston.reason;
    const int fd = weston.connectClient();
    ASSERT_GE(fd, 0) << std::strerror(errno);

    quelvar::test::ScratchHome home;
    QProcessEnvironment env = weston.clientEnvironment();
    env.insert(QStringLiteral("WAYLAND_SOCKET"), QString::number(fd));
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("quelvar-no-such-display"));
    RunningApp app(home.path(), env);
    ::close(fd);
    ASSERT_TRUE(app.waitFor("main window shown")) << app.output.toStdString();
    EXPECT_TRUE(quelvar::test::waitUntil([&] { return !mainWindowIn(weston.sceneGraph()).isEmpty(); }))
        << weston.sceneGraph().toStdString();
}

// A Wayland session whose compositor cannot be reached: Qt falls back to
// X11, where the window manager draws the frames, and the application draws
// none of its own.
TEST(OnX11, AFallBackFromWaylandGetsNoFrameOfTheApplicationsOwn)
{
    OwnXServer x;
    if (!x.running())
        GTEST_SKIP() << x.reason;
    QTemporaryDir runtime;
    quelvar::test::ScratchHome home;
    QProcessEnvironment env;
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QString()); // Qt's own choice
    env.insert(QStringLiteral("DISPLAY"), x.display);
    env.insert(QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("wayland"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime.path());
    env.insert(QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("quelvar-no-such-display"));
    RunningApp app(home.path(), env);
    ASSERT_TRUE(app.waitFor("main window shown")) << app.output.toStdString();
    EXPECT_FALSE(app.output.contains("the application draws them")) << app.output.toStdString();
}
