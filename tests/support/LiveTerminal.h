#pragma once

// A real bash in a pseudo-terminal for tests, and ways to wait on its screen.
// Header-only: only test binaries that link the platform layer include it.

#include "platform/terminal/Terminal.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include <csignal>
#include <sys/types.h>
#include <unistd.h>

namespace quelvar::test {

// Every line of the screen, joined with "\n".
inline QString screenText(const TerminalEmulator &screen)
{
    QStringList lines;
    for (int r = 0; r < screen.rows(); ++r)
        lines << screen.lineText(r);
    return lines.join(QLatin1Char('\n'));
}

// The first screen line equal to `text`, or -1.
inline int screenLine(const TerminalEmulator &screen, const QString &text)
{
    for (int r = 0; r < screen.rows(); ++r) {
        if (screen.lineText(r) == text)
            return r;
    }
    return -1;
}

// The first screen line that holds `text`, or -1.
inline int lineContaining(const TerminalEmulator &screen, const QString &text)
{
    for (int r = 0; r < screen.rows(); ++r) {
        if (screen.lineText(r).contains(text))
            return r;
    }
    return -1;
}

// Waits until the line `marker` is on screen and the shell's prompt follows
// it (the cursor's line below it holds text).
inline bool waitForPromptAfter(const TerminalEmulator &screen, const QString &marker, int ms = waitCeilingMs)
{
    return waitUntil(
        [&] {
            const int at = screenLine(screen, marker);
            return at >= 0 && screen.cursor().y() > at && !screen.lineText(screen.cursor().y()).isEmpty();
        },
        ms);
}

// The command line that runs `line`, then echoes MARK<n> (typed as an
// expression, so only the output matches).
inline QString markedLine(const QString &line, int n)
{
    return line + QStringLiteral("; echo MARK$((%1))").arg(n);
}

inline bool waitForLine(const TerminalEmulator &screen, const QString &text, int ms = waitCeilingMs)
{
    return waitUntil([&] { return screenLine(screen, text) >= 0; }, ms);
}

// The session id of a process (field 6 of /proc/<pid>/stat), or -1.
inline long sessionOf(long pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 3 ? fields[3].toLong() : -1;
}

// The foreground process group of a process's terminal (field 8 of
// /proc/<pid>/stat), or -1.
inline long foregroundGroupOf(long pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray stat = f.readAll();
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    return fields.size() > 5 ? fields[5].toLong() : -1;
}

// Whether the shell has handed the terminal to `command` (the name of the
// program that leads the foreground group, once it has been executed).
inline bool commandInForeground(pid_t shell, const QString &command)
{
    const long group = foregroundGroupOf(shell);
    if (group <= 0 || group == shell)
        return false;
    QFile comm(QStringLiteral("/proc/%1/comm").arg(group));
    return comm.open(QIODevice::ReadOnly) && QString::fromLatin1(comm.readAll()).trimmed() == command;
}

// The state letter of a process (field 3 of /proc/<pid>/stat), or 0.
inline char stateOf(long pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = f.readAll();
    const qsizetype close = stat.lastIndexOf(')');
    return close >= 0 && close + 2 < stat.size() ? stat.at(close + 2) : 0;
}

// Processes whose session is `sid`.
inline QList<long> processesOfSession(long sid)
{
    QList<long> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &e : entries) {
        bool ok = false;
        const long pid = e.toLong(&ok);
        if (ok && sessionOf(pid) == sid)
            found << pid;
    }
    return found;
}

// A bash login shell with a scratch HOME (so no personal start-up file runs),
// started in `folder` at 24 x 80.
class LiveTerminal {
public:
    explicit LiveTerminal(Clock *clock = nullptr) : terminal(nullptr, clock) {}

    static QStringList environment(const QString &home)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), home);
        env.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/bash"));
        env.insert(QStringLiteral("HISTFILE"), QStringLiteral("/dev/null"));
        env.remove(QStringLiteral("PROMPT_COMMAND"));
        return env.toStringList();
    }

    bool start(const QString &folder, TerminalSize size = {})
    {
        return terminal.start(TerminalLaunch::make(folder, environment(home.path())), size);
    }
    bool start(const QString &folder, const QStringList &env, TerminalSize size = {})
    {
        return terminal.start(TerminalLaunch::make(folder, env), size);
    }

    TerminalEmulator &screen() { return terminal.screen(); }

    // Types `text` as keys (Return as "\r").
    void type(const QString &text)
    {
        for (QChar c : text) {
            if (c == QLatin1Char('\r'))
                terminal.key(Qt::Key_Return, Qt::NoModifier, QStringLiteral("\r"));
            else
                terminal.type(QString(c));
        }
    }

    // Runs a command line and waits until the shell has printed a prompt
    // after it: a marker echoed by the same line is on screen and a prompt
    // follows it.
    bool run(const QString &line, int ms = waitCeilingMs)
    {
        ++m_marks;
        type(markedLine(line, m_marks) + QLatin1Char('\r'));
        return waitForPromptAfter(screen(), QStringLiteral("MARK%1").arg(m_marks), ms);
    }
    // Waits for the first prompt.
    bool ready(int ms = waitCeilingMs) { return run(QStringLiteral(":"), ms); }

    QTemporaryDir home;
    Terminal terminal;

private:
    int m_marks = 0;
};

} // namespace quelvar::test
