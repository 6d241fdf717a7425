/*
 * Checks how a folder and a list of NAME=value strings turn into the command that starts a shell
 * in a terminal. A table of environments fixes the chosen shell, the command line and the argument
 * list; the other tests look at the fallback shell of the machine and at the environment handed
 * on. The tests read only the values TerminalLaunch returns, so they need no terminal.
 */
#include "platform/terminal/TerminalLaunch.h"

#include <QFileInfo>

#include <gtest/gtest.h>

using quelvar::TerminalLaunch;

namespace {

struct LaunchCase {
    const char *name;
    QStringList environment;
    QString folder;
    QString shell;       // expected; empty: the login shell (or /bin/sh)
    QString commandLine; // expected; empty: not checked
};

// The fallback depends on the machine, so it is worked out here: what loginShell() finds, or
// /bin/sh when it finds nothing.
QString expectedLoginShell()
{
    const QString shell = TerminalLaunch::loginShell();
    return shell.isEmpty() ? QStringLiteral("/bin/sh") : shell;
}

} // namespace

TEST(TerminalLaunch, ChoosesTheShellAndQuotesTheCommandLine)
{
    // A single quote cannot stand inside single quotes, so the expected text closes them, adds an
    // escaped quote and opens them again: it's becomes 'it'\''s'.
    const QList<LaunchCase> cases = {
        {"zsh in a folder with a quote", {QStringLiteral("SHELL=/bin/zsh")}, QStringLiteral("/tmp/it's"),
         QStringLiteral("/bin/zsh"), QStringLiteral("cd '/tmp/it'\\''s' && exec '/bin/zsh' -il")},
        {"a shell elsewhere", {QStringLiteral("SHELL=/usr/local/bin/fish")}, QStringLiteral("/work"),
         QStringLiteral("/usr/local/bin/fish"), QStringLiteral("cd '/work' && exec '/usr/local/bin/fish' -il")},
        {"no SHELL", {QStringLiteral("HOME=/root")}, QStringLiteral("/tmp"), {}, {}},
        {"an empty SHELL", {QStringLiteral("SHELL=")}, QStringLiteral("/tmp"), {}, {}},
        {"a name that only starts like SHELL", {QStringLiteral("SHELLX=/bin/zsh")}, QStringLiteral("/tmp"), {}, {}},
    };
    for (const LaunchCase &c : cases) {
        SCOPED_TRACE(c.name);
        const TerminalLaunch launch = TerminalLaunch::make(c.folder, c.environment);
        const QString shell = c.shell.isEmpty() ? expectedLoginShell() : c.shell;
        EXPECT_EQ(launch.shell, shell);
        if (!c.commandLine.isEmpty())
            EXPECT_EQ(launch.commandLine, c.commandLine);
        else
            EXPECT_TRUE(launch.commandLine.endsWith(QStringLiteral(" && exec ") + TerminalLaunch::quoted(shell)
                                                    + QStringLiteral(" -il")));
        // The same shell appears twice: first to run the -c line, which changes the folder, then
        // after exec, where it replaces itself with an interactive login shell.
        EXPECT_EQ(launch.arguments, (QStringList{shell, QStringLiteral("-c"), launch.commandLine}));
    }
}

TEST(TerminalLaunch, LoginShellIsAnExecutableFileOrNothing)
{
    const QString shell = TerminalLaunch::loginShell();
    if (!shell.isEmpty())
        EXPECT_TRUE(QFileInfo(shell).isExecutable()) << shell.toStdString();
}

TEST(TerminalLaunch, SetsTermAndKeepsEveryOtherVariable)
{
    const QStringList inherited = {QStringLiteral("TERM=dumb"), QStringLiteral("PATH=/usr/bin:/bin"),
                                   QStringLiteral("TERMINAL=x"), QStringLiteral("EMPTY="),
                                   QStringLiteral("WITH_EQUALS=a=b")};
    const TerminalLaunch launch = TerminalLaunch::make(QStringLiteral("/tmp"), inherited);
    // Counting, not just finding, also catches a second TERM entry.
    EXPECT_EQ(launch.environment.count(QStringLiteral("TERM=xterm-256color")), 1);
    EXPECT_FALSE(launch.environment.contains(QStringLiteral("TERM=dumb")));
    // mid(1) skips TERM=dumb, the one entry that must go. TERMINAL=x would be lost if names were
    // matched by prefix.
    for (const QString &kept : inherited.mid(1))
        EXPECT_TRUE(launch.environment.contains(kept)) << kept.toStdString();
    EXPECT_EQ(launch.environment.size(), inherited.size());

    const TerminalLaunch withoutTerm = TerminalLaunch::make(QStringLiteral("/tmp"), {QStringLiteral("A=1")});
    // List comparison is ordered, so a missing TERM has to be added at the end.
    EXPECT_EQ(withoutTerm.environment, (QStringList{QStringLiteral("A=1"), QStringLiteral("TERM=xterm-256color")}));
}
