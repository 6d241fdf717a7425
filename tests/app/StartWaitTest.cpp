#include "RunningApp.h"
#include "support/OwnXServer.h"
#include "support/ScratchHome.h"
#include "support/Wait.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using quelvar::test::OwnXServer;
using quelvar::test::RunningApp;

// How long a step waits for the application before the test fails and says
// what it saw.
constexpr int answerWithinMs = 60000;
// How far off the end is that the instance holding the store names: a
// start that is refused, or ended, well before it did not wait it out.
constexpr qint64 holderEndsInMs = 50000;
// "At once", for what the application does on its own once asked, with
// room for a loaded machine; far below the holder's word.
constexpr qint64 atOnceMs = 10000;
// The waiting window follows the start's decision to wait, which its log
// says: within half a second for the user (here some 150 to 350 ms under
// the sanitizers, as the test sees it); the bound leaves room for a machine
// three times as loaded, far below the wait that showed nothing.
constexpr qint64 windowWithinMs = 2000;

// The store's lock held the way another instance holds it: its file names
// the instance and, when given, the end it named as its quit began.
class OtherInstance {
public:
    OtherInstance(const QString &home, std::optional<qint64> endsInMs)
    {
        QDir(home).mkpath(QStringLiteral("sessions"));
        const QByteArray path = QFile::encodeName(home + QStringLiteral("/sessions/store.lock"));
        m_fd = ::open(path.constData(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (m_fd < 0 || ::flock(m_fd, LOCK_EX | LOCK_NB) != 0) {
            letGo();
            return;
        }
        QByteArray text = "process 4242 on elsewhere\n";
        if (endsInMs)
            text += "ending by " + QByteArray::number(QDateTime::currentMSecsSinceEpoch() + *endsInMs) + "\n";
        if (::write(m_fd, text.constData(), size_t(text.size())) != text.size())
            letGo();
    }
    ~OtherInstance() { letGo(); }
    OtherInstance(const OtherInstance &) = delete;
    OtherInstance &operator=(const OtherInstance &) = delete;

    bool holds() const { return m_fd >= 0; }
    void letGo()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
};

// Every file and folder under `folder`: its size and when it was last
// written.
QMap<QString, QString> contentsOf(const QString &folder)
{
    QMap<QString, QString> seen;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QFileInfo info(it.next());
        seen.insert(info.filePath(), QStringLiteral("%1 bytes, written %2")
                                         .arg(info.size())
                                         .arg(info.lastModified().toString(Qt::ISODateWithMs)));
    }
    return seen;
}

std::string describe(const QMap<QString, QString> &contents)
{
    std::string text;
    for (auto it = contents.cbegin(); it != contents.cend(); ++it)
        text += it.key().toStdString() + ": " + it.value().toStdString() + "\n";
    return text;
}

// xdotool on a display of the test's own.
class Display {
public:
    explicit Display(const OwnXServer &x) : m_display(x.display)
    {
        m_xdotool = QStandardPaths::findExecutable(QStringLiteral("xdotool"));
    }
    bool usable() const { return !m_xdotool.isEmpty(); }

    // xdotool's output, or nothing when it failed.
    std::optional<QString> run(const QStringList &args) const
    {
        QProcess xdo;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("DISPLAY"), m_display);
        xdo.setProcessEnvironment(env);
        xdo.start(m_xdotool, args);
        if (!xdo.waitForFinished(answerWithinMs) || xdo.exitStatus() != QProcess::NormalExit || xdo.exitCode() != 0)
            return std::nullopt;
        return QString::fromUtf8(xdo.readAllStandardOutput()).trimmed();
    }
    // The visible windows of the process `pid`.
    QStringList windowsOf(qint64 pid) const
    {
        return run({QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                    QString::number(pid), QStringLiteral("--name"), QStringLiteral(".*")})
            .value_or(QString())
            .split(u'\n', Qt::SkipEmptyParts);
    }
    // A window's size, "WIDTHxHEIGHT".
    QString sizeOf(const QString &window) const
    {
        const QString geometry = run({QStringLiteral("getwindowgeometry"), window}).value_or(QString());
        return geometry.section(QStringLiteral("Geometry: "), 1).trimmed();
    }
    int widthOf(const QString &window) const { return sizeOf(window).section(u'x', 0, 0).toInt(); }
    // A window's name and size.
    QString describe(const QString &window) const
    {
        return run({QStringLiteral("getwindowname"), window}).value_or(QString()) + u' ' + sizeOf(window);
    }
    QStringList describeWindowsOf(qint64 pid) const
    {
        QStringList seen;
        for (const QString &window : windowsOf(pid))
            seen << describe(window);
        return seen;
    }

private:
    QString m_display;
    QString m_xdotool;
};

// Starts on a display of the test's own, which xdotool drives.
class StartWait : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!x.running())
            GTEST_SKIP() << x.reason;
        if (!display.usable())
            GTEST_SKIP() << "xdotool is not installed";
    }

    OwnXServer x;
    const Display display{x};
};

} // namespace

// A start that finds the store held by an instance whose quit has begun
// shows, at once, a small window that says it waits, with the keyboard on
// its Quit button. Quit (Return), SIGTERM, SIGINT and SIGHUP each end the
// start at once, long before the holder's word is out, and it has written
// nothing.
TEST_F(StartWait, AWaitingStartShowsItsWindowAtOnceAndEndsAtOnceWhenAsked)
{
    struct Way {
        const char *name;
        int signal; // 0: the window's Quit, by keyboard
    };
    for (const Way way : {Way{"Quit", 0}, Way{"SIGTERM", SIGTERM}, Way{"SIGINT", SIGINT}, Way{"SIGHUP", SIGHUP}}) {
        SCOPED_TRACE(way.name);
        quelvar::test::ScratchHome home;
        OtherInstance other(home.path(), holderEndsInMs);
        ASSERT_TRUE(other.holds());

        RunningApp app(home.path(), RunningApp::onXDisplay(x.display));
        const qint64 pid = app.m_process.processId();
        ASSERT_TRUE(app.waitFor("waiting for the instance that is quitting to end: process 4242 on elsewhere"))
            << app.output.toStdString();
        QElapsedTimer sinceWaiting;
        sinceWaiting.start();
        QStringList windows;
        ASSERT_TRUE(app.waitUntil([&] { return !(windows = display.windowsOf(pid)).isEmpty(); }, answerWithinMs))
            << "no window of the start's; its log:\n"
            << app.output.toStdString();
        const qint64 shownAfter = sinceWaiting.elapsed();
        ::testing::Test::RecordProperty(std::string("windowAfterMs_") + way.name, static_cast<int>(shownAfter));
        EXPECT_LE(shownAfter, windowWithinMs) << app.output.toStdString();
        ASSERT_EQ(windows.size(), 1) << display.describeWindowsOf(pid).join(u'\n').toStdString();
        EXPECT_EQ(display.run({QStringLiteral("getwindowname"), windows[0]}), QStringLiteral("Quelvar"));
        const QMap<QString, QString> before = contentsOf(home.path());

        QElapsedTimer ending;
        ending.start();
        if (way.signal == 0) {
            // No window manager gives the window the keyboard: the test does.
            ASSERT_TRUE(display.run({QStringLiteral("windowfocus"), QStringLiteral("--sync"), windows[0]}));
            ASSERT_TRUE(display.run({QStringLiteral("key"), QStringLiteral("Return")}));
        } else {
            ::kill(static_cast<pid_t>(pid), way.signal);
        }
        ASSERT_TRUE(app.waitForEnd(answerWithinMs)) << app.output.toStdString();
        EXPECT_LE(ending.elapsed(), atOnceMs) << app.output.toStdString();
        EXPECT_EQ(app.m_process.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.m_process.exitCode(), 0) << app.output.toStdString();
        EXPECT_FALSE(app.output.contains("main window shown")) << app.output.toStdString();
        const QMap<QString, QString> after = contentsOf(home.path());
        EXPECT_EQ(after, before) << "before:\n" << describe(before) << "after:\n" << describe(after);
    }
}

// Two starts wait for the same instance. When it lets the store go, one of
// them takes it and runs: its waiting window closes as its main window
// shows. The other is refused at once, naming the one that runs, rather
// than waiting out the old holder's word.
TEST_F(StartWait, OfTwoWaitingStartsOneRunsAndTheOtherIsRefusedAtOnce)
{
    quelvar::test::ScratchHome home;
    OtherInstance other(home.path(), holderEndsInMs);
    ASSERT_TRUE(other.holds());
    RunningApp first(home.path(), RunningApp::onXDisplay(x.display));
    RunningApp second(home.path(), RunningApp::onXDisplay(x.display));
    const auto logs = [&] {
        return "the first start's log:\n" + first.output.toStdString() + "the second's:\n" + second.output.toStdString();
    };
    for (RunningApp *app : {&first, &second}) {
        ASSERT_TRUE(app->waitUntil([&] { return display.windowsOf(app->m_process.processId()).size() == 1; },
                                   answerWithinMs))
            << logs();
    }

    other.letGo();
    QElapsedTimer sinceLetGo;
    sinceLetGo.start();
    RunningApp *runs = nullptr;
    RunningApp *refused = nullptr;
    ASSERT_TRUE(quelvar::test::waitUntil(
        [&] {
            first.output += first.m_process.readAll();
            second.output += second.m_process.readAll();
            for (auto [a, b] : {std::pair{&first, &second}, std::pair{&second, &first}}) {
                if (a->output.contains("main window shown") && b->output.contains("Quelvar is already running")) {
                    runs = a;
                    refused = b;
                }
            }
            return runs != nullptr;
        },
        answerWithinMs))
        << logs();
    EXPECT_LE(sinceLetGo.elapsed(), atOnceMs) << logs();
    EXPECT_TRUE(refused->output.contains("Quelvar is already running (process " +
                                         QByteArray::number(runs->m_process.processId()) + " on "))
        << logs();
    EXPECT_FALSE(refused->output.contains("main window shown")) << logs();

    // The waiting window goes; the main window (980 wide at least) is the
    // one left.
    const qint64 pid = runs->m_process.processId();
    EXPECT_TRUE(runs->waitUntil(
        [&] {
            const QStringList windows = display.windowsOf(pid);
            return windows.size() == 1 && display.widthOf(windows[0]) >= 980;
        },
        answerWithinMs))
        << "the windows shown: " << display.describeWindowsOf(pid).join(QStringLiteral(", ")).toStdString();
    ASSERT_TRUE(runs->terminate(SIGTERM)) << logs();
    EXPECT_EQ(runs->m_process.exitCode(), 0) << logs();
}
