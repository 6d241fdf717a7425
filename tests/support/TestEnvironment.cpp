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
    qunsetenv("GIT_DIR");
    qunsetenv("GIT_WORK_TREE");
    qunsetenv("GIT_INDEX_FILE");
}

} // namespace quelvar::test
