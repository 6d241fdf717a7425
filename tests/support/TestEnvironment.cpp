/*
 * Changes the environment of the whole process, which the git processes it starts inherit.
 * NoGitIdentity swaps the configuration file that isolateGit chose and relies on the other
 * settings made there.
 */
#include "support/TestEnvironment.h"

#include <QFile>

namespace quelvar::test {

TestEnvironment::TestEnvironment()
{
    qputenv("QUELVAR_HOME", m_dir.filePath(QStringLiteral("home")).toLocal8Bit());
    qunsetenv("QUELVAR_SETTINGS");
    qunsetenv("BRENVALDIUM_API_KEY");
    isolateGit(m_dir.filePath(QStringLiteral("gitconfig")));
}

TestEnvironment::~TestEnvironment() = default;

void TestEnvironment::isolateGit(const QString &configFile)
{
    // An existing file is kept as it is; the variables below are set either way.
    if (!QFile::exists(configFile)) {
        QFile f(configFile);
        if (f.open(QIODevice::WriteOnly)) {
            f.write("[user]\n\tname = Quelvar Test\n\temail = test@quelvar.invalid\n"
                    "[init]\n\tdefaultBranch = main\n"
                    "[commit]\n\tgpgsign = false\n"
                    "[core]\n\tautocrlf = false\n");
        }
    }
    qputenv("GIT_CONFIG_GLOBAL", configFile.toLocal8Bit());
    qputenv("GIT_CONFIG_NOSYSTEM", "1");
    qputenv("LC_ALL", "C");
    // Any of these would override the repository or index that git finds from its working
    // directory.
    qunsetenv("GIT_DIR");
    qunsetenv("GIT_WORK_TREE");
    qunsetenv("GIT_INDEX_FILE");
}

NoGitIdentity::NoGitIdentity() : m_previousConfig(qgetenv("GIT_CONFIG_GLOBAL"))
{
    const QString configFile = m_dir.filePath(QStringLiteral("gitconfig"));
    QFile f(configFile);
    if (f.open(QIODevice::WriteOnly))
        f.write("[user]\n\tuseConfigOnly = true\n[init]\n\tdefaultBranch = main\n");
    // Closing flushes the buffered text, so git finds the whole configuration.
    f.close();
    qputenv("GIT_CONFIG_GLOBAL", configFile.toLocal8Bit());
    // Git prefers the author and committer variables to its configuration, so an identity left in
    // them would still be used.
    for (const char *name : {"EMAIL", "GIT_AUTHOR_NAME", "GIT_AUTHOR_EMAIL", "GIT_COMMITTER_NAME", "GIT_COMMITTER_EMAIL"})
        qunsetenv(name);
}

NoGitIdentity::~NoGitIdentity()
{
    qputenv("GIT_CONFIG_GLOBAL", m_previousConfig);
}

} // namespace quelvar::test
