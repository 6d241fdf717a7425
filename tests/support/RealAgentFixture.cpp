#include "support/RealAgentFixture.h"
#include "support/Wait.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace quelvar::test {

namespace {

constexpr const char *kInsideVariable = "QUELVAR_REAL_AGENT_NETNS";
constexpr const char *kReleaseVariable = "QUELVAR_CODEX_RELEASE";

bool insideNamespace()
{
    return qEnvironmentVariable(kInsideVariable) == QLatin1String("1");
}

struct Release {
    QString path;
    QString problem;
    bool unreachable = false; // the registry could not be reached
};

// The pinned release: where the test set-up put it, else installed now into
// the build folder (quick when it is there already).
Release pinnedRelease()
{
    const QString given = qEnvironmentVariable(kReleaseVariable);
    if (!given.isEmpty()) {
        if (QFileInfo(given).isExecutable())
            return {given, {}, false};
        return {{}, QStringLiteral("%1 names %2, which is not an executable").arg(kReleaseVariable, given), false};
    }
    QProcess install;
    install.start(QStringLiteral("bash"),
                  {QStringLiteral(QUELVAR_TEST_SOURCE_DIR "/scripts/install-codex-release.sh"),
                   QStringLiteral(QUELVAR_TEST_BINARY_DIR "/codex-release")});
    if (!install.waitForFinished(300000)) {
        install.kill();
        install.waitForFinished();
        return {{}, QStringLiteral("installing the agent release took more than five minutes"), true};
    }
    const QString err = QString::fromUtf8(install.readAllStandardError()).trimmed();
    if (install.exitStatus() != QProcess::NormalExit || install.exitCode() != 0)
        return {{}, QStringLiteral("the agent release could not be installed: ") + err, install.exitCode() == 2};
    return {QString::fromUtf8(install.readAllStandardOutput()).trimmed(), {}, false};
}

// Brings the namespace's loopback interface up (a new namespace starts with
// it down).
QString raiseLoopback()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    QString problem;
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

// The `unshare` arguments that make a network namespace here: as root a
// plain one, otherwise one inside a user namespace. Empty when neither works;
// `why` then says what unshare said.
QStringList namespaceArguments(QString *why)
{
    for (const QStringList &args : {QStringList{QStringLiteral("-n")},
                                    QStringList{QStringLiteral("-r"), QStringLiteral("-n")}}) {
        QProcess probe;
        probe.start(QStringLiteral("unshare"), args + QStringList{QStringLiteral("true")});
        if (!probe.waitForFinished(quelvar::test::waitCeilingMs)) {
            probe.kill();
            probe.waitForFinished();
            continue;
        }
        if (probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0)
            return args;
        *why = probe.error() == QProcess::FailedToStart ? QStringLiteral("unshare is not installed")
                                                        : QString::fromUtf8(probe.readAllStandardError()).trimmed();
    }
    return {};
}

QString currentTestName()
{
    const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
    return QString::fromUtf8(info->test_suite_name()) + u'.' + QString::fromUtf8(info->name());
}

} // namespace

void RealAgentFixture::SetUp()
{
    if (!insideNamespace()) {
        m_ranOutside = true;
        runInsideNamespace();
        return;
    }
    const QString loopback = raiseLoopback();
    ASSERT_TRUE(loopback.isEmpty()) << "loopback could not be brought up: " << loopback.toStdString();
    m_agent = qEnvironmentVariable(kReleaseVariable);
    ASSERT_FALSE(m_agent.isEmpty());
    m_previousBase = qgetenv("BRENVALDIUM_BASE_URL");
    qputenv("BRENVALDIUM_BASE_URL", m_model.baseUrl().toString().toUtf8());
}

void RealAgentFixture::TearDown()
{
    if (m_ranOutside)
        return;
    // The agent leaves read-only folders in its home; let the scratch
    // folder go.
    QDirIterator it(m_home.path(), QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile folder(it.next());
        folder.setPermissions(folder.permissions() | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    if (m_previousBase.isNull())
        qunsetenv("BRENVALDIUM_BASE_URL");
    else
        qputenv("BRENVALDIUM_BASE_URL", m_previousBase);
}

// Runs this very test again in a process of its own inside a new network
// namespace, with a home folder of its own, and takes over its verdict.
void RealAgentFixture::runInsideNamespace()
{
    const Release release = pinnedRelease();
    if (release.path.isEmpty()) {
        if (release.unreachable)
            GTEST_SKIP() << "SKIPPED, the real agent is not available: " << release.problem.toStdString();
        FAIL() << release.problem.toStdString();
    }
    QString why;
    const QStringList unshare = namespaceArguments(&why);
    if (unshare.isEmpty())
        GTEST_SKIP() << "SKIPPED, no network namespace can be made here: " << why.toStdString();

    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kInsideVariable), QStringLiteral("1"));
    env.insert(QString::fromLatin1(kReleaseVariable), release.path);
    env.insert(QStringLiteral("HOME"), home.path());
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(QStringLiteral("unshare"),
                unshare + QStringList{QStringLiteral("--"), QCoreApplication::applicationFilePath(),
                                      QStringLiteral("--gtest_filter=") + currentTestName(),
                                      QStringLiteral("--gtest_color=no")});
    const bool finished = child.waitForFinished(childTestRunCeilingMs);
    if (!finished) {
        child.kill();
        child.waitForFinished();
    }
    const QString output = QString::fromUtf8(child.readAll());
    std::cout << output.toStdString() << std::flush;
    // The agent leaves read-only folders in the home too.
    QDirIterator it(home.path(), QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile folder(it.next());
        folder.setPermissions(folder.permissions() | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    ASSERT_TRUE(finished) << "the run inside the namespace did not finish";
    if (output.contains(QLatin1String("[  SKIPPED ] 1 test")))
        GTEST_SKIP() << "skipped inside the namespace";
    EXPECT_EQ(child.exitCode(), 0);
    EXPECT_TRUE(output.contains(QLatin1String("[  PASSED  ] 1 test"))) << "the run inside the namespace failed";
}

} // namespace quelvar::test
