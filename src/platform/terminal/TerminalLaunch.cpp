/*
 * Turns a folder and an environment into the shell, variables and arguments needed to open a
 * terminal there, starting no process itself. The one-argument make() just supplies the
 * environment; the other picks the shell, filters the variables and builds the command line
 * through quoted().
 */
#include "platform/terminal/TerminalLaunch.h"

#include "platform/ChildEnvironment.h"
#include "platform/OwnerMark.h"

#include <QFileInfo>
#include <QProcessEnvironment>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace quelvar {

namespace {

// The '=' must follow the name directly, so SHELL does not match SHELL_X=1. The first match wins;
// an unset and an empty variable both give an empty string.
QString variable(const QStringList &environment, QStringView name)
{
    for (const QString &entry : environment) {
        if (entry.size() > name.size() && entry.startsWith(name) && entry.at(name.size()) == u'=')
            return entry.mid(name.size() + 1);
    }
    return {};
}

} // namespace

QString TerminalLaunch::quoted(const QString &text)
{
    QString out = text;
    // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote added
    // and the word reopened: it's becomes 'it'\''s'.
    out.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

QString TerminalLaunch::loginShell()
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd *found = nullptr;
    // ERANGE means the entry did not fit, so the buffer doubles: from 16384 bytes at most six
    // times, up to 1 MiB.
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (!found || !found->pw_shell || !*found->pw_shell)
        return {};
    const QString shell = QString::fromLocal8Bit(found->pw_shell);
    const QFileInfo info(shell);
    return info.isFile() && info.isExecutable() ? shell : QString();
}

TerminalLaunch TerminalLaunch::make(const QString &folder, const QStringList &environment)
{
    TerminalLaunch launch;
    launch.shell = variable(environment, u"SHELL");
    if (launch.shell.isEmpty())
        launch.shell = loginShell();
    if (launch.shell.isEmpty())
        launch.shell = QStringLiteral("/bin/sh");

    launch.environment.reserve(environment.size() + 1);
    // The shell carries no owner mark: what the user detaches there is
    // theirs, and outlives the application as it would a closed terminal.
    const QString owner = QLatin1String(childprocess::ownerVariable) + QLatin1Char('=');
    for (const QString &entry : environment) {
        if (!entry.startsWith(QLatin1String("TERM=")) && !entry.startsWith(owner))
            launch.environment.append(entry);
    }
    launch.environment.append(QStringLiteral("TERM=xterm-256color"));

    // exec lets the login shell replace the one that ran cd, so no extra shell waits behind it.
    launch.commandLine = QStringLiteral("cd ") + quoted(folder) + QStringLiteral(" && exec ") + quoted(launch.shell)
                         + QStringLiteral(" -il");
    launch.arguments = {launch.shell, QStringLiteral("-c"), launch.commandLine};
    return launch;
}

TerminalLaunch TerminalLaunch::make(const QString &folder)
{
    return make(folder, ChildEnvironment::list());
}

} // namespace quelvar
