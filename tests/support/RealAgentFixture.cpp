#include "support/RealAgentFixture.h"
#include "support/NamespaceCopy.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

namespace quelvar::test {

namespace {

constexpr const char *kReleaseVariable = "QUELVAR_CODEX_RELEASE";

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

// The agent leaves read-only folders in its home: they are made writable so
// that the scratch folder can go.
void letGo(const QString &home)
{
    QDirIterator it(home, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile folder(it.next());
        folder.setPermissions(folder.permissions() | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
}

} // namespace

void RealAgentFixture::SetUp()
{
    if (!NamespaceCopy::inside()) {
        m_ranOutside = true;
        runInsideNamespace();
        return;
    }
    const QString loopback = NamespaceCopy::raiseLoopback();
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
    letGo(m_home.path());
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
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kReleaseVariable), release.path);
    env.insert(QStringLiteral("HOME"), home.path());
    QString why;
    const bool ran = NamespaceCopy::run(NamespaceCopy::networkNamespace(), &why, env);
    letGo(home.path());
    if (!ran)
        GTEST_SKIP() << "SKIPPED, no network namespace can be made here: " << why.toStdString();
}

} // namespace quelvar::test
