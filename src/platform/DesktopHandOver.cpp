#include "platform/DesktopHandOver.h"

#include "platform/ChildEnvironment.h"
#include "platform/ChildProcessSupport.h"

#include <QDesktopServices>
#include <QStandardPaths>

#include <cerrno>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quelvar::DesktopHandOver {

namespace {

// The program's side, between fork and exec: async-signal-safe calls only.
// Why it could not start goes to `report`.
[[noreturn]] void becomeProgram(const childprocess::CStrings &argv, const childprocess::CStrings &envp, int report)
{
    const int null = ::open("/dev/null", O_RDONLY);
    if (null > STDIN_FILENO) {
        ::dup2(null, STDIN_FILENO);
        ::close(null);
    }
    childprocess::readyForExec();
    ::execve(argv.pointers[0], argv.pointers.data(), envp.pointers.data());
    const int error = errno;
    [[maybe_unused]] const ssize_t written = ::write(report, &error, sizeof error);
    ::_exit(127);
}

} // namespace

bool startDetached(const QString &program, const QStringList &arguments)
{
    // Made before the fork.
    const childprocess::CStrings argv(QStringList{program} + arguments);
    const childprocess::CStrings envp(ChildEnvironment::entries());
    // Closed by the exec: nothing to read means the program runs.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return false;
    const pid_t middle = ::fork();
    if (middle == 0) {
        // A session of its own, and a grandchild the system adopts: the
        // program is never this application's to wait for or to stop.
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild == 0)
            becomeProgram(argv, envp, report[1]);
        if (grandchild < 0) {
            const int error = errno;
            [[maybe_unused]] const ssize_t written = ::write(report[1], &error, sizeof error);
        }
        ::_exit(0);
    }
    ::close(report[1]);
    if (middle < 0) {
        ::close(report[0]);
        return false;
    }
    while (::waitpid(middle, nullptr, 0) < 0 && errno == EINTR) {
    }
    int error = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    return got == 0;
}

bool openUrl(const QUrl &url)
{
    if (!url.isValid())
        return false;
    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty())
        return QDesktopServices::openUrl(url);
    return startDetached(opener, {url.toString(QUrl::FullyEncoded)});
}

} // namespace quelvar::DesktopHandOver
