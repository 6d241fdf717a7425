#pragma once

#include <QString>
#include <QStringList>

namespace quelvar {

// Everything needed to start the user's shell in a folder, worked out before
// any fork: the shell, its environment and its command line.
//
// The shell runs `cd Q(folder) && exec Q(shell) -il`, so the change of
// directory happens first and only its success starts the interactive login
// shell.
struct TerminalLaunch {
    QString shell;           // the executable, taken as it stands
    QStringList environment; // one "NAME=value" per variable
    QString commandLine;     // the line given to `shell -c`
    QStringList arguments;   // {shell, "-c", commandLine}

    // `environment` is the application's own ("NAME=value" strings). The
    // shell is its SHELL when set and not empty, else the login shell from the
    // password database when that is an executable file, else /bin/sh. TERM
    // is set to xterm-256color and the application's owner mark is left out
    // (see childprocess::ownerVariable); every other variable stays as it
    // was.
    static TerminalLaunch make(const QString &folder, const QStringList &environment);
    // The same, with the user's environment (ChildEnvironment).
    static TerminalLaunch make(const QString &folder);

    // A single-quoted shell word: every ' inside becomes '\''.
    static QString quoted(const QString &text);
    // The current user's login shell from the password database, when it
    // names an executable file; empty otherwise.
    static QString loginShell();

    bool operator==(const TerminalLaunch &) const = default;
};

} // namespace quelvar
