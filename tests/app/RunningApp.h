#pragma once

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>

#include <csignal>
#include <functional>

#include <unistd.h>

#include "support/Wait.h"

namespace quelvar::test {

// The real executable on the offscreen platform, in a scratch home, with
// the application's own log lines on its output. With `ownSession` it leads
// a session and a process group of its own, so a test can signal that whole
// group without reaching itself.
class RunningApp {
public:
    // The variables that put the application on the X display `display`
    // (Qt's X11 platform) in place of the offscreen one: an `extra` for the
    // constructor, to which a test adds its own.
    static QProcessEnvironment onXDisplay(const QString &display)
    {
        QProcessEnvironment env;
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), display);
        return env;
    }

    explicit RunningApp(const QString &home, const QProcessEnvironment &extra = {}, bool ownSession = false)
    {
        if (ownSession)
            m_process.setChildProcessModifier([] { ::setsid(); });
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("quelvar.app.info=true"));
        env.insert(QStringLiteral("QUELVAR_HOME"), home);
        env.remove(QStringLiteral("BRENVALDIUM_API_KEY"));
        // Leak checking is off for the application as for the test binaries
        // themselves (see tests/support/test_main.cpp).
        if (!env.contains(QStringLiteral("ASAN_OPTIONS")))
            env.insert(QStringLiteral("ASAN_OPTIONS"), QStringLiteral("detect_leaks=0"));
        for (const QString &name : extra.keys())
            env.insert(name, extra.value(name));
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral(QUELVAR_TEST_BINARY_DIR "/bin/quelvar"), {});
        m_process.waitForStarted(quelvar::test::waitCeilingMs);
    }
    ~RunningApp()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(quelvar::test::waitCeilingMs);
        }
    }

    // Whether the application printed `line` within the shared ceiling.
    bool waitFor(const QByteArray &line)
    {
        const QDeadlineTimer deadline(quelvar::test::waitCeilingMs);
        while (!output.contains(line) && m_process.state() == QProcess::Running && !deadline.hasExpired()) {
            m_process.waitForReadyRead(static_cast<int>(deadline.remainingTime()));
            output += m_process.readAll();
        }
        return output.contains(line);
    }
    // Whether `condition` held within `timeoutMs`; the application's output
    // is collected meanwhile.
    bool waitUntil(const std::function<bool()> &condition, int timeoutMs = quelvar::test::waitCeilingMs)
    {
        return quelvar::test::waitUntil(
            [&] {
                output += m_process.readAll();
                return condition();
            },
            timeoutMs);
    }
    // Whether the application ended within `timeoutMs`.
    bool waitForEnd(int timeoutMs = quelvar::test::waitCeilingMs)
    {
        const bool finished = m_process.waitForFinished(timeoutMs);
        output += m_process.readAll();
        return finished;
    }
    // Sends `signal` to the application, or to its whole process group, and
    // waits for it to end.
    bool terminate(int signal, bool wholeGroup = false)
    {
        const auto pid = static_cast<pid_t>(m_process.processId());
        ::kill(wholeGroup ? -pid : pid, signal);
        return waitForEnd();
    }

    QProcess m_process;
    QByteArray output;
};

} // namespace quelvar::test
