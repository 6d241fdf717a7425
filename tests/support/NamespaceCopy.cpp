/*
 * Runs the current GoogleTest test again in a second process of the same program, started through
 * a wrapper command such as unshare or setpriv. The list functions give candidate wrappers in
 * order of preference; run() probes them, starts the copy through the first that works, and turns
 * its output and exit code into this test's result. An environment variable marks the copy, and
 * inside() reads it, so the copy does the real work instead of starting a further copy.
 */
#include "support/NamespaceCopy.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QProcess>

#include <gtest/gtest.h>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace quelvar::test::NamespaceCopy {

namespace {

// Set in the copies that run() starts.
constexpr const char *insideVariable = "QUELVAR_TEST_NAMESPACE_COPY";

QString currentTestFilter()
{
    // GoogleTest gives null here when no test is running, so run() must be called from within a
    // test.
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return QStringLiteral("--gtest_filter=%1.%2")
        .arg(QString::fromUtf8(info->test_suite_name()), QString::fromUtf8(info->name()));
}

// The first of `choices` that can be carried out here. Empty when none
// can; `why` then says what its program said.
QStringList firstThatWorks(const QList<QStringList> &choices, QString *why)
{
    for (const QStringList &command : choices) {
        QProcess probe;
        // `true` does nothing and exits with 0, so the probe's exit code tells whether the wrapper
        // itself could do its part.
        probe.start(command.first(), command.mid(1) + QStringList{QStringLiteral("true")});
        if (!probe.waitForFinished(waitCeilingMs)) {
            probe.kill();
            probe.waitForFinished();
            *why = QStringLiteral("%1 did not finish").arg(command.join(u' '));
            continue;
        }
        // Each failure overwrites `why`: after a full failure it holds the last choice's message,
        // and after a success it may still hold an earlier one's.
        if (probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0)
            return command;
        *why = probe.error() == QProcess::FailedToStart ? QStringLiteral("%1 is not installed").arg(command.first())
                                                        : QString::fromUtf8(probe.readAllStandardError()).trimmed();
    }
    return {};
}

} // namespace

bool inside()
{
    return qEnvironmentVariable(insideVariable) == QLatin1String("1");
}

QList<QStringList> networkNamespace()
{
    const QString unshare = QStringLiteral("unshare");
    return {{unshare, QStringLiteral("-n")}, {unshare, QStringLiteral("-r"), QStringLiteral("-n")}};
}

QList<QStringList> pidNamespace()
{
    const QString unshare = QStringLiteral("unshare");
    // unshare itself stays in the old pid namespace and its children enter the new one, hence
    // --fork; without --mount-proc, /proc would still show the old numbers.
    const QStringList pid{QStringLiteral("--pid"), QStringLiteral("--fork"), QStringLiteral("--mount-proc")};
    return {QStringList{unshare} + pid, QStringList{unshare, QStringLiteral("-r")} + pid};
}

QList<QStringList> mountNamespace()
{
    const QString unshare = QStringLiteral("unshare");
    return {{unshare, QStringLiteral("-m")}, {unshare, QStringLiteral("-r"), QStringLiteral("-m")}};
}

QList<QStringList> withoutOverridingFileModes()
{
    // Root regains capabilities at exec from both the inheritable and the bounding set, so they
    // are taken out of both.
    const QString capabilities = QStringLiteral("-dac_override,-dac_read_search");
    return {{QStringLiteral("setpriv"), QStringLiteral("--inh-caps=") + capabilities,
             QStringLiteral("--bounding-set=") + capabilities}};
}

bool run(const QList<QStringList> &choices, QString *why, QProcessEnvironment env)
{
    const QStringList command = firstThatWorks(choices, why);
    if (command.isEmpty())
        return false;
    env.insert(QString::fromLatin1(insideVariable), QStringLiteral("1"));
    QProcess copy;
    copy.setProcessEnvironment(env);
    copy.setProcessChannelMode(QProcess::MergedChannels);
    copy.start(command.first(),
               command.mid(1) + QStringList{QStringLiteral("--"), QCoreApplication::applicationFilePath(),
                                            currentTestFilter(), QStringLiteral("--gtest_color=no")});
    const bool finished = copy.waitForFinished(childTestRunCeilingMs);
    if (!finished) {
        copy.kill();
        copy.waitForFinished();
    }
    const QString output = QString::fromUtf8(copy.readAll());
    std::cout << output.toStdString() << std::flush;
    // A run that matched no test can also exit with 0, so a pass needs the "1 test" line as well.
    // GTEST_SKIP() returns from the function it stands in; inside a lambda it marks the skip and
    // run() still reaches its `return true`.
    if (!finished)
        ADD_FAILURE() << "the copy did not finish";
    else if (output.contains(QLatin1String("[  SKIPPED ] 1 test")))
        [] { GTEST_SKIP() << "the copy skipped"; }();
    else if (copy.exitCode() != 0 || !output.contains(QLatin1String("[  PASSED  ] 1 test")))
        ADD_FAILURE() << "the copy failed (exit code " << copy.exitCode() << ")";
    return true;
}

bool fileModesHold()
{
    // The copy is still uid 0, so without inside() it would start another copy of itself.
    if (::geteuid() != 0 || inside())
        return true;
    QString why;
    if (!run(withoutOverridingFileModes(), &why))
        [&] { GTEST_SKIP() << "no copy without the right to pass over file modes: " << why.toStdString(); }();
    return false;
}

QString raiseLoopback()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    QString problem;
    // The flags are read first and IFF_UP is added to them, so the others are kept; an interface
    // already up is left alone.
    if (::ioctl(fd, SIOCGIFFLAGS, &request) < 0) {
        problem = QString::fromLocal8Bit(std::strerror(errno));
    } else if (!(request.ifr_flags & IFF_UP)) {
        request.ifr_flags |= IFF_UP | IFF_RUNNING;
        if (::ioctl(fd, SIOCSIFFLAGS, &request) < 0)
            problem = QString::fromLocal8Bit(std::strerror(errno));
    }
    ::close(fd);
    return problem;
}

} // namespace quelvar::test::NamespaceCopy
