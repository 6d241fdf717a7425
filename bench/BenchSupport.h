#pragma once

#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <ctime>

namespace quelvar::bench {

// CPU time the calling thread has used, in seconds.
inline double threadCpuSeconds()
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Runs a real event loop for `milliseconds` and gives the share of that
// time the calling thread spent on the CPU. A real loop sleeps between
// events, as the application's does; processEvents with a time limit never
// waits, so a loop of it would count its own spinning as load.
inline double busyShareOfEventLoop(int milliseconds)
{
    const double cpuStart = threadCpuSeconds();
    QElapsedTimer wall;
    wall.start();
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
    return (threadCpuSeconds() - cpuStart) / (double(wall.elapsed()) / 1000.0);
}

// A benchmark executable's main(): makes the application object `App`
// (QCoreApplication, or QApplication for widgets), then runs `prepare` (if
// any) and the benchmarks the command line selects.
template <typename App>
int runBenchmarks(int argc, char **argv, void (*prepare)() = nullptr)
{
    App app(argc, argv);
    if (prepare)
        prepare();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

// Runs /usr/bin/git in `folder` with a bench identity for its commits;
// whether it ran and succeeded.
inline bool git(const QString &folder, const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("/usr/bin/git"),
            QStringList{QStringLiteral("-c"), QStringLiteral("user.name=Bench"), QStringLiteral("-c"),
                        QStringLiteral("user.email=bench@example.invalid"), QStringLiteral("-C"), folder} +
                args);
    return p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// Widgets draw into memory unless the environment names a platform.
inline void useOffscreenPlatformUnlessSet()
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

} // namespace quelvar::bench
