#include "RunningApp.h"
#include "core/Json.h"
#include "core/Repository.h"
#include "support/OwnXServer.h"
#include "support/ScratchHome.h"
#include "support/TempGitRepo.h"
#include "support/Wait.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QLocalSocket>
#include <QLibraryInfo>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using quelvar::test::OwnXServer;
using quelvar::test::RunningApp;

// How long a step waits for the application's answer to input through the
// compositor (each input has been handled by the compositor when the seat
// answers) before the test fails and says what it saw.
constexpr int answerWithinMs = 60000;

// A compositor of the test's own on a headless back end, its socket in a
// private runtime folder. With `Seat::driven` it has a seat whose pointer
// and keyboard the test drives in the compositor's own coordinates (a module
// of the tests, tests/fakes/compositor_seat.c): each command has been
// carried out by the compositor when its answer comes, so no input depends
// on how fast the machine is. When it cannot start, `reason` says why.
class OwnWeston {
public:
    enum class Seat { none, driven };

    explicit OwnWeston(Seat seat = Seat::none)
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
        // Whatever weston.ini the user keeps, the compositor starts as it
        // comes (--no-config).
        QStringList arguments{QStringLiteral("--backend=headless-backend.so"), QStringLiteral("--use-pixman"),
                              QStringLiteral("--socket=") + socket, QStringLiteral("--width=%1").arg(width),
                              QStringLiteral("--height=%1").arg(height), QStringLiteral("--idle-time=0"),
                              QStringLiteral("--no-config"), QStringLiteral("--debug")};
        if (seat == Seat::driven) {
            env.insert(QStringLiteral("QUELVAR_TEST_SEAT_SOCKET"), seatPath());
            arguments << QStringLiteral("--modules=" QUELVAR_TEST_SEAT_MODULE);
        }
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(weston, arguments);
        // The socket's file appears when it is bound, a moment before the
        // compositor listens on it. The kernel's table says when it listens;
        // a client connecting only to look is no probe: after one, a
        // compositor was seen to ignore the pointer's presses on a window.
        const bool up = quelvar::test::waitUntil([&] {
            return (listening(socketPath()) && (seat == Seat::none || listening(seatPath())))
                   || m_process.state() == QProcess::NotRunning;
        });
        if (!up || m_process.state() == QProcess::NotRunning) {
            reason = "weston could not start: " + m_process.readAll().toStdString();
            stop();
            return;
        }
        if (seat == Seat::driven) {
            m_seat.connectToServer(seatPath());
            if (!m_seat.waitForConnected(quelvar::test::waitCeilingMs)) {
                reason = "the test seat's socket did not answer: " + m_seat.errorString().toStdString();
                stop();
                return;
            }
        }
        // The compositor's desktop shell is a client of its own, started
        // once the compositor listens. Until it has drawn the desktop (its
        // background is in the scene graph) and the start-up fade it waits
        // for is over, no test client starts: this shell was seen to crash
        // when the pointer came to and left its surfaces while it was still
        // starting, and the compositor ends when its shell dies in its first
        // half minute.
        QString graph;
        if (!quelvar::test::waitUntil(
                [&] {
                    graph = sceneGraph();
                    return desktopReady(graph) || m_process.state() == QProcess::NotRunning;
                },
                answerWithinMs)
            || m_process.state() == QProcess::NotRunning) {
            fault = "the compositor's desktop shell did not draw the desktop: " + m_process.readAll().toStdString()
                     + "\nthe compositor's scene graph:\n" + graph.toStdString();
            stop();
        }
    }
    ~OwnWeston() { stop(); }

    // Whether the compositor runs, ready for clients. A compositor that is
    // missing is a reason to skip; one that started but never got ready is
    // a failure.
    bool running() const
    {
        if (!fault.empty())
            ADD_FAILURE() << fault;
        return reason.empty() && fault.empty();
    }

    // The environment of a client on this compositor.
    QProcessEnvironment clientEnvironment() const
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("wayland"));
        env.insert(QStringLiteral("WAYLAND_DISPLAY"), socket);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime.path());
        // No test types composed text, and Qt's Wayland text input reads
        // the seat's whenever a text cursor is drawn: a compositor without
        // a seat has none.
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

    // Whether the compositor's scene graph shows the desktop shell's
    // background and no view in the start-up fade's layer (the topmost).
    static bool desktopReady(const QString &graph)
    {
        static const QRegularExpression fading(QStringLiteral(R"(Layer \d+ \(pos 0xffffffff\):\n\s*View)"));
        return graph.contains(QStringLiteral("background for output")) && !fading.match(graph).hasMatch();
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

    // Has the seat carry out one command (see tests/fakes/compositor_seat.c)
    // and returns its answer once the compositor has: "ok", a reply, or
    // what went wrong.
    QByteArray seat(const QByteArray &command)
    {
        if (m_seat.state() != QLocalSocket::ConnectedState)
            return "error the seat is not connected";
        m_seat.write(command + '\n');
        if (!m_seat.waitForBytesWritten(quelvar::test::waitCeilingMs))
            return "error the command could not be sent: " + m_seat.errorString().toUtf8();
        while (!m_seat.canReadLine()) {
            if (!m_seat.waitForReadyRead(quelvar::test::waitCeilingMs))
                return "error no answer: " + m_seat.errorString().toUtf8();
        }
        return m_seat.readLine().trimmed();
    }
    bool pointerTo(QPoint p) { return seat("move " + QByteArray::number(p.x()) + ' ' + QByteArray::number(p.y())) == "ok"; }
    bool button(bool down) { return seat(down ? "down" : "up") == "ok"; }
    bool click(int count) { return seat("click " + QByteArray::number(count)) == "ok"; }
    // Presses `keys` (evdev codes) in order, then lets them go.
    bool chord(std::initializer_list<int> keys)
    {
        QByteArray command = "keys";
        for (int key : keys)
            command += ' ' + QByteArray::number(key);
        return seat(command) == "ok";
    }
    // Whether a grab the client asked for (a move or a resize) holds the
    // pointer.
    bool pointerGrabbed() { return seat("pointer").split(' ').value(2) == "1"; }

    // Who holds the seat: the process numbers of the clients whose surface
    // has the pointer's focus, whose surface is the pointer's cursor, and
    // whose surface has the keyboard's focus (0 for none).
    struct Holders {
        qint64 pointer = 0;
        qint64 cursor = 0;
        qint64 keyboard = 0;
    };
    Holders holders()
    {
        const QList<QByteArray> held = seat("focus").split(' ');
        return {held.value(0).toLongLong(), held.value(1).toLongLong(), held.value(2).toLongLong()};
    }

    // Puts the pointer on `p` and waits until the client `client` has taken
    // it there. The compositor's scene graph lists a new window before the
    // compositor has repainted with it, and only that repaint puts it among
    // the surfaces that take the pointer; a pointer that came earlier keeps
    // the surface below until it moves again, and a press then goes there,
    // never to the application. So the pointer is put on `p` again until
    // the window under it has the pointer's focus and the client has
    // answered the entry (it sets its cursor on every entry).
    bool hover(QPoint p, qint64 client)
    {
        return quelvar::test::waitUntil(
            [&] {
                if (!pointerTo(p))
                    return false;
                const Holders held = holders();
                return held.pointer == client && held.cursor == client;
            },
            answerWithinMs);
    }

    // What the test saw of the compositor, for a failure's message.
    std::string seen()
    {
        if (m_process.state() == QProcess::NotRunning) {
            m_log += m_process.readAll();
            return QStringLiteral("the compositor ended (exit %1, %2); its log:\n")
                       .arg(m_process.exitCode())
                       .arg(m_process.exitStatus() == QProcess::CrashExit ? QStringLiteral("crashed") : QStringLiteral("normally"))
                       .toStdString()
                   + m_log.toStdString();
        }
        const QString graph = sceneGraph();
        QString text;
        if (m_seat.state() == QLocalSocket::ConnectedState)
            text = QStringLiteral("the seat's pointer (x y grabbed): %1\nthe seat's holders (pointer cursor keyboard): %2\n")
                       .arg(QString::fromUtf8(seat("pointer")), QString::fromUtf8(seat("focus")));
        return (text + QStringLiteral("the compositor's scene graph:\n") + graph).toStdString();
    }

    static constexpr int width = 1600;
    static constexpr int height = 1000;
    std::string reason;
    std::string fault;
    QString socket;

private:
    QString seatPath() const { return QDir(m_runtime.path()).filePath(QStringLiteral("seat")); }

    // Whether the kernel lists `path` as a listening socket.
    static bool listening(const QString &path)
    {
        QFile table(QStringLiteral("/proc/net/unix"));
        if (!table.open(QIODevice::ReadOnly))
            return QFile::exists(path);
        constexpr unsigned acceptsConnections = 0x10000;
        const QByteArray encoded = QFile::encodeName(path);
        for (const QByteArray &line : table.readAll().split('\n')) {
            const QList<QByteArray> fields = line.simplified().split(' ');
            if (fields.size() >= 8 && fields.at(7) == encoded && (fields.at(3).toUInt(nullptr, 16) & acceptsConnections))
                return true;
        }
        return false;
    }

    void stop()
    {
        m_seat.abort();
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(quelvar::test::waitCeilingMs))
            m_process.kill();
        m_process.waitForFinished(quelvar::test::waitCeilingMs);
    }

    QTemporaryDir m_runtime{QStringLiteral("/tmp/quelvar-wayland-XXXXXX")};
    QProcess m_process;
    QByteArray m_log;
    QLocalSocket m_seat;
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

// A drag through the compositor's seat: once the application has taken the
// pointer at `from`, a press there, a move past the drag distance towards
// `to` (a title strip starts a move only then; an edge starts a resize on
// the press), and once the application has asked the compositor for the
// grab, the move to `to`. The compositor's move and resize follow the
// pointer from where the button went down, so when the grab begins does not
// change where the window ends. The button is let go once `followed` holds
// for the window before the drag and the window now.
struct Drag {
    bool ok = false;
    QRect before;
    QRect after;
    std::string failed;
};

// Presses at `press` of the window's rectangle (the application `client`'s
// main window), drags by `travel` of it and waits until `followed` holds of
// the rectangle before and now.
Drag dragThroughCompositor(OwnWeston &weston, qint64 client, const std::function<QPoint(const QRect &)> &press,
                           const std::function<QPoint(const QRect &)> &travel,
                           const std::function<bool(const QRect &, const QRect &)> &followed)
{
    auto window = [&] { return mainWindowIn(weston.sceneGraph()); };
    // Qt's drag distance is 10 pixels unless the desktop says otherwise.
    constexpr int past = 24;
    Drag drag;
    drag.before = window();
    const QPoint from = press(drag.before);
    const QPoint way = travel(drag.before);
    const QPoint start =
        from + QPoint(way.x() > 0 ? past : way.x() < 0 ? -past : 0, way.y() > 0 ? past : way.y() < 0 ? -past : 0);
    if (!weston.hover(from, client)) {
        drag.failed = "the application never took the pointer";
        return drag;
    }
    if (!weston.button(true) || !weston.pointerTo(start)) {
        drag.failed = "the seat did not take the press";
    } else if (!quelvar::test::waitUntil([&] { return weston.pointerGrabbed(); }, answerWithinMs)) {
        drag.failed = "the application asked for no grab";
        drag.after = window();
    } else if (!weston.pointerTo(from + way)) {
        drag.failed = "the seat did not take the move";
    } else if (!quelvar::test::waitUntil(
                   [&] {
                       drag.after = window();
                       return followed(drag.before, drag.after);
                   },
                   answerWithinMs)) {
        drag.failed = "the window did not follow";
    } else {
        drag.ok = true;
    }
    weston.button(false);
    return drag;
}

// The application's log with what the frame takes of the pointer and asks
// of the compositor (at debug level), for a failure's message.
const QString frameLogRules = QStringLiteral("quelvar.app.info=true;quelvar.views.frame.debug=true");

std::string logOf(RunningApp &app)
{
    app.output += app.m_process.readAll();
    return "the application's log:\n" + app.output.toStdString();
}

std::string text(const QRect &r)
{
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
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
    EXPECT_TRUE(output.contains("[  PASSED  ] 6 tests")) << output.toStdString();
    EXPECT_FALSE(output.contains("SKIPPED")) << output.toStdString();
    EXPECT_TRUE(output.contains("placed popover")) << output.toStdString();
}

// On a compositor with a seat, the frame the application draws works its
// window through the compositor: a drag on the title strip moves it, a drag
// on any edge (the top one too, above the strip) resizes it from that edge,
// a double click on the strip maximises and restores it, and the close
// button quits the application cleanly.
TEST(OnWayland, TheApplicationsOwnFrameMovesResizesMaximisesAndClosesItsWindow)
{
    OwnWeston weston(OwnWeston::Seat::driven);
    if (!weston.running())
        GTEST_SKIP() << weston.reason;
    quelvar::test::ScratchHome home;
    QProcessEnvironment env = weston.clientEnvironment();
    env.insert(QStringLiteral("QT_LOGGING_RULES"), frameLogRules);
    RunningApp app(home.path(), env);
    const qint64 client = app.m_process.processId();
    ASSERT_TRUE(app.waitFor("main window shown")) << app.output.toStdString();
    ASSERT_TRUE(app.output.contains("the application draws them")) << app.output.toStdString();

    // The strip is 32 pixels tall, each edge 4 pixels wide.
    constexpr int stripMiddle = 16;
    constexpr int edge = 4;
    constexpr int closeFromRight = edge + 6 + 15;
    auto windowNow = [&] { return mainWindowIn(weston.sceneGraph()); };
    QRect shown;
    ASSERT_TRUE(quelvar::test::waitUntil(
        [&] {
            shown = windowNow();
            return !shown.isEmpty();
        },
        answerWithinMs))
        << weston.seen();

    // The first press comes as soon as the application has taken the
    // pointer, with nothing in between. The compositor places a new window anywhere on the output. It is
    // moved near the output's top left corner, so every edge lies on the
    // output, where the pointer can reach it.
    auto towardsTheCorner = [](const QRect &r) {
        QPoint travel = QPoint(60, 40) - r.topLeft();
        if (travel.manhattanLength() < 100)
            travel += QPoint(100, 0);
        return travel;
    };
    const Drag move = dragThroughCompositor(
        weston, client, [&](const QRect &r) { return r.topLeft() + QPoint(r.width() / 3, stripMiddle); }, towardsTheCorner,
        [&](const QRect &before, const QRect &now) { return now.topLeft() == before.topLeft() + towardsTheCorner(before); });
    ASSERT_TRUE(move.ok) << move.failed << ": " << text(move.before) << " became " << text(move.after) << "\n"
                         << weston.seen() << logOf(app);
    EXPECT_EQ(move.after.size(), move.before.size());

    // Each edge, pressed in its middle, moves by `travel`: the window's
    // rectangle changes on that side only. (The main window is shown at
    // little more than its least height: the bottom edge makes room first.)
    struct EdgeCase {
        const char *name;
        std::function<QPoint(const QRect &)> press;
        QPoint travel;
        std::function<QRect(const QRect &)> expected;
    };
    const EdgeCase edges[] = {
        {"right", [](const QRect &r) { return QPoint(r.right() - 1, r.center().y()); }, QPoint(-100, 0),
         [](const QRect &r) { return r.adjusted(0, 0, -100, 0); }},
        {"left", [](const QRect &r) { return QPoint(r.left() + 1, r.center().y()); }, QPoint(60, 0),
         [](const QRect &r) { return r.adjusted(60, 0, 0, 0); }},
        {"bottom", [](const QRect &r) { return QPoint(r.center().x(), r.bottom() - 1); }, QPoint(0, 80),
         [](const QRect &r) { return r.adjusted(0, 0, 0, 80); }},
        {"top", [](const QRect &r) { return QPoint(r.center().x(), r.top() + 1); }, QPoint(0, 70),
         [](const QRect &r) { return r.adjusted(0, 70, 0, 0); }},
    };
    for (const EdgeCase &c : edges) {
        SCOPED_TRACE(c.name);
        const Drag resize = dragThroughCompositor(
            weston, client, c.press, [&](const QRect &) { return c.travel; },
            [&](const QRect &before, const QRect &now) { return now == c.expected(before); });
        ASSERT_TRUE(resize.ok) << resize.failed << ": " << text(resize.before) << " became " << text(resize.after)
                               << ", not " << text(c.expected(resize.before)) << "\n"
                               << weston.seen() << logOf(app);
    }
    const QRect resized = windowNow();

    auto doubleClick = [&](QPoint at) { return weston.hover(at, client) && weston.click(2); };
    ASSERT_TRUE(doubleClick(resized.topLeft() + QPoint(resized.width() / 3, stripMiddle)))
        << weston.seen() << logOf(app);
    QRect maximised;
    ASSERT_TRUE(quelvar::test::waitUntil(
        [&] {
            maximised = windowNow();
            return maximised.width() == OwnWeston::width;
        },
        answerWithinMs))
        << "width " << maximised.width() << "\n"
        << weston.seen();
    ASSERT_TRUE(doubleClick(maximised.topLeft() + QPoint(maximised.width() / 3, stripMiddle)))
        << weston.seen() << logOf(app);
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return windowNow() == resized; }, answerWithinMs))
        << "restored to the size before\n"
        << weston.seen();

    ASSERT_TRUE(weston.hover(QPoint(resized.right() - closeFromRight, resized.top() + stripMiddle), client))
        << weston.seen() << logOf(app);
    ASSERT_TRUE(weston.click(1));
    ASSERT_TRUE(app.m_process.waitForFinished(answerWithinMs)) << weston.seen();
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
// the terminal) go through the compositor's seat.
TEST(OnWayland, ChildrenGetTheUsersEnvironmentNotTheApplicationsSwitches)
{
    OwnWeston weston(OwnWeston::Seat::driven);
    if (!weston.running())
        GTEST_SKIP() << weston.reason;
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
    QProcessEnvironment env = weston.clientEnvironment();
    env.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), QStringLiteral("launch-token"));
    env.insert(QStringLiteral("QUELVAR_TEST_USERS_OWN"), QStringLiteral("yes"));
    env.insert(QStringLiteral("SHELL"), shell);
    env.insert(QStringLiteral("BRENVALDIUM_API_KEY"), QStringLiteral("test-key"));
    env.insert(QStringLiteral("BRENVALDIUM_BASE_URL"), QStringLiteral("http://127.0.0.1:9"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), frameLogRules);
    RunningApp app(home.path(), env);
    const qint64 client = app.m_process.processId();
    ASSERT_TRUE(app.waitFor("main window shown")) << app.output.toStdString();
    ASSERT_TRUE(app.output.contains("the application draws them")) << app.output.toStdString();

    // A click on the title strip, once the application has taken the
    // pointer there, gives the window the keyboard; the keys go once the
    // compositor has given the keyboard to the window and the application
    // says its window is active. A new session on the stored repository
    // counts its changed files with Git. Ctrl+N, then Ctrl+` (evdev codes).
    QRect window;
    ASSERT_TRUE(quelvar::test::waitUntil(
        [&] {
            window = mainWindowIn(weston.sceneGraph());
            return !window.isEmpty();
        },
        answerWithinMs))
        << weston.seen();
    ASSERT_TRUE(weston.hover(window.topLeft() + QPoint(window.width() / 3, 16), client) && weston.click(1))
        << weston.seen() << logOf(app);
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return weston.holders().keyboard == client; }, answerWithinMs))
        << weston.seen() << logOf(app);
    ASSERT_TRUE(app.waitFor("MainWindow: active")) << weston.seen() << logOf(app);
    constexpr int control = 29, letterN = 49, grave = 41;
    ASSERT_TRUE(weston.chord({control, letterN}));
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return !recordsOf(QStringLiteral("git")).isEmpty(); }, answerWithinMs))
        << weston.seen() << logOf(app);
    ASSERT_TRUE(weston.chord({control, grave}));
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return !recordsOf(QStringLiteral("shell")).isEmpty(); }, answerWithinMs))
        << weston.seen() << logOf(app);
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

