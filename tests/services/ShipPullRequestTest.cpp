/*
 * Checks how `gh` is looked up, how its pull request command line is built and run, and how its
 * output becomes an outcome and an address. The fixture copies a fake `gh` into a temporary
 * folder, puts that folder first on PATH and names a folder for its records. A test sets the
 * fake's answers through FAKE_GH_ variables, calls GitHubService and reads back the arguments,
 * folder, environment and input that were recorded. Since these variables belong to the whole
 * process, ScopedEnv objects set them and put the old state back.
 */
#include "services/GitHubCLI.h"
#include "services/git/Ship.h"
#include "support/TempGitRepo.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quelvar;
using quelvar::test::TempGitRepo;

namespace {

const QFile::Permissions executable = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;

// Copies the fake `gh` script into `folder` (as "gh"), executable.
QString installFakeGh(const QString &folder)
{
    QDir().mkpath(folder);
    const QString target = QDir(folder).filePath(QStringLiteral("gh"));
    // QFile::copy refuses to overwrite, so a copy left in the folder has to go first.
    QFile::remove(target);
    // EXPECT instead of ASSERT, because ASSERT can only be used in a function that returns
    // nothing.
    EXPECT_TRUE(QFile::copy(QStringLiteral(QUELVAR_TEST_SOURCE_DIR "/tests/fakes/gh/gh"), target));
    // The copy takes over the source file's permissions, which need not include the execute bit.
    QFile::setPermissions(target, executable);
    return target;
}

// Sets an environment variable for the length of a scope. Nested objects for one variable unwind
// correctly because C++ destroys them in reverse order, each putting back what it found.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const QByteArray &value) : m_name(name), m_had(qEnvironmentVariableIsSet(name))
    {
        // The old value must be read before the next line overwrites it.
        m_previous = qgetenv(name);
        qputenv(name, value);
    }
    ~ScopedEnv()
    {
        if (m_had)
            qputenv(m_name, m_previous);
        else
            qunsetenv(m_name);
    }

private:
    // Kept as a pointer, so the name must outlive the object; the callers pass string literals.
    const char *m_name;
    // Tells an unset variable from one set to nothing: the first is unset again, the second gets
    // its empty value back.
    bool m_had;
    QByteArray m_previous;
};

// A fake `gh` on PATH, with its record folder and answers.
class FakeGhTest : public ::testing::Test {
protected:
    // The members are built in the order of their declaration, whatever the order written here.
    // The script therefore exists, and PATH starts with its folder, before the body asks for the
    // system places.
    FakeGhTest()
        : bin(QDir(scratch.path()).filePath(QStringLiteral("bin"))),
          record(QDir(scratch.path()).filePath(QStringLiteral("record"))), gh(installFakeGh(bin)),
          path("PATH", (bin + QLatin1Char(':') + qEnvironmentVariable("PATH")).toLocal8Bit()),
          recordEnv("FAKE_GH_RECORD", record.toLocal8Bit())
    {
        // The install places stay out of it, so a real `gh` is never run.
        places = GitHubService::systemPlaces();
        // This path does not exist, so the lookup falls through to the search path, where the fake
        // comes first.
        places.fixedPaths = {QDir(scratch.path()).filePath(QStringLiteral("none/gh"))};
    }

    // The "<missing>" answer keeps a record that was not written apart from one that is empty, a
    // difference the check of the empty standard input relies on.
    QByteArray recorded(const char *name) const
    {
        QFile f(QDir(record).filePath(QString::fromLatin1(name)));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }
    // The fake ends each argument with a NUL, so arguments that contain newlines stay whole. "pr",
    // NUL, "create", NUL splits into "pr", "create" and an empty piece, and that last piece is
    // dropped.
    QStringList recordedArgs() const
    {
        QStringList args;
        for (const QByteArray &a : recorded("args").split('\0'))
            args << QString::fromUtf8(a);
        args.removeLast(); // after the last NUL
        return args;
    }

    // The order of these members matters: the ones below use the folder, and since destruction
    // runs backwards, the environment is restored before the folder is removed.
    QTemporaryDir scratch;
    QString bin;
    QString record;
    QString gh;
    ScopedEnv path;
    ScopedEnv recordEnv;
    GitHubService::Places places;
    TempGitRepo repo;
};

} // namespace

TEST(GitHubLookupTest, FirstExecutableOfTheInstallPlacesThenTheSearchPath)
{
    QTemporaryDir dir;
    const auto at = [&](const char *relative) { return QDir(dir.path()).filePath(QString::fromLatin1(relative)); };
    // A fake is installed for the second path only; the first and third stay absent.
    const QString first = at("opt/gh"), second = at("local/gh"), third = at("usr/gh");
    const QString notExecutable = at("plain/gh");
    QDir().mkpath(at("plain"));
    QFile f(notExecutable);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    installFakeGh(at("local"));
    installFakeGh(at("onpath"));
    installFakeGh(at("later"));

    struct Case {
        const char *name;
        GitHubService::Places places;
        std::optional<QString> expected;
    };
    // In the search path case the empty pieces and "relative" are skipped and "missing" holds
    // nothing, so "later" wins over "onpath". The folder case matters because folders carry
    // execute bits too, so that bit alone cannot identify a program.
    const Case cases[] = {
        {"only the second install place", {{first, second, third}, at("onpath")}, second},
        {"a file that is not executable is passed over", {{notExecutable, third}, at("onpath")}, at("onpath/gh")},
        {"search path in order, relative and empty entries skipped",
         {{first}, QStringLiteral("::relative:") + at("missing") + QLatin1Char(':') + at("later") + QLatin1Char(':') +
                       at("onpath")},
         at("later/gh")},
        {"a folder named gh is not the program", {{at("local")}, QString()}, std::nullopt},
        {"nowhere", {{first, third}, at("missing")}, std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(GitHubService::executablePath(c.places), c.expected);
    }

    const GitHubService::Places system = GitHubService::systemPlaces();
    EXPECT_EQ(system.fixedPaths, (QStringList{QStringLiteral("/opt/homebrew/bin/gh"),
                                              QStringLiteral("/usr/local/bin/gh"), QStringLiteral("/usr/bin/gh")}));
    EXPECT_EQ(system.searchPath, qEnvironmentVariable("PATH"));
}

TEST(GitHubLookupTest, PullRequestArguments)
{
    EXPECT_EQ(GitHubService::pullRequestArguments(QStringLiteral("Fix it"), QStringLiteral("Body"), false),
              (QStringList{QStringLiteral("pr"), QStringLiteral("create"), QStringLiteral("--title"),
                           QStringLiteral("Fix it"), QStringLiteral("--body"), QStringLiteral("Body")}));
    // A title that looks like an option must stay in the place right after --title, where it is
    // read as a value.
    const QStringList draft =
        GitHubService::pullRequestArguments(QStringLiteral("--web"), QStringLiteral("a\nb"), true);
    // Six arguments as above, plus --draft at the end.
    EXPECT_EQ(draft.size(), 7);
    EXPECT_EQ(draft.at(3), QStringLiteral("--web"));
    EXPECT_EQ(draft.at(5), QStringLiteral("a\nb"));
    EXPECT_EQ(draft.last(), QStringLiteral("--draft"));
}

TEST(GitHubLookupTest, PullRequestWithoutGhAsksToInstallIt)
{
    TempGitRepo repo;
    // Empty places leave nothing to find, so the outcome is the same on a machine that has `gh`
    // installed.
    const GitOutcome outcome =
        GitHubService::createPullRequest(repo.path(), QStringLiteral("t"), QStringLiteral("b"), false, {});
    EXPECT_EQ(outcome, (GitOutcome{false, QStringLiteral("Install and authenticate GitHub CLI (gh) to create pull "
                                                         "requests from Quelvar.")}));
}

TEST_F(FakeGhTest, PullRequestRunsGhInTheRepositoryWithoutPrompts)
{
    ScopedEnv out("FAKE_GH_STDOUT", "https://github.example/o/r/pull/7\n");
    // Quotes, a command substitution and newlines in the body would change on their way through a
    // shell; the recorded arguments must equal the list that was built.
    const QString title = QStringLiteral("Add \"thing\" $(whoami)");
    const QString body = QStringLiteral("Line one\n\n- item; rm -rf /\n");
    const GitOutcome outcome = GitHubService::createPullRequest(repo.path(), title, body, true, places);
    EXPECT_EQ(outcome, (GitOutcome{true, QStringLiteral("https://github.example/o/r/pull/7")}));
    EXPECT_EQ(recordedArgs(), GitHubService::pullRequestArguments(title, body, true));
    EXPECT_EQ(QString::fromUtf8(recorded("cwd")).trimmed(), QFileInfo(repo.path()).canonicalFilePath());
    // One setting silences prompts from `gh`, the other those from the Git it may run.
    EXPECT_EQ(recorded("env"), "GH_PROMPT_DISABLED=1\nGIT_TERMINAL_PROMPT=0\n");
    EXPECT_EQ(recorded("stdin"), "");

    EXPECT_TRUE(GitService::shipReadiness(repo.path(), places).githubCLIAvailable);
    // Whether `gh` is available does not depend on the folder being a repository.
    QTemporaryDir plain;
    EXPECT_TRUE(GitService::shipReadiness(plain.path(), places).githubCLIAvailable);
}

TEST_F(FakeGhTest, PullRequestDetailPrefersStandardOutputThenErrorThenASentence)
{
    struct Case {
        const char *name;
        // The exit status is text because it travels to the fake in an environment variable.
        QByteArray out, err, exit;
        GitOutcome expected;
    };
    // Blank output counts as none: in the last case " \n" is passed over, the error stream is
    // empty too, and the fixed sentence remains.
    const Case cases[] = {
        {"failure explained on the error stream", "", "  not authenticated\n", "1",
         {false, QStringLiteral("not authenticated")}},
        {"both streams: standard output wins", "created\n", "warning\n", "0", {true, QStringLiteral("created")}},
        {"silent success", "", "", "0", {true, QStringLiteral("Pull request created.")}},
        {"silent failure", " \n", "", "4", {false, QStringLiteral("Pull request creation failed.")}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv out("FAKE_GH_STDOUT", c.out);
        ScopedEnv err("FAKE_GH_STDERR", c.err);
        ScopedEnv exit("FAKE_GH_EXIT", c.exit);
        EXPECT_EQ(GitHubService::createPullRequest(repo.path(), QStringLiteral("t"), QStringLiteral("b"), false, places),
                  c.expected);
        // The body is the last argument, so no --draft was added for a pull request that is not a
        // draft.
        EXPECT_EQ(recordedArgs().last(), QStringLiteral("b"));
    }
}

TEST(GitHubLookupTest, PullRequestAddressIsOnlyEverAnHttpsAddress)
{
    struct Case {
        const char *name;
        QString detail;
        std::optional<QString> expected;
    };
    const Case cases[] = {
        {"the address alone", QStringLiteral("https://github.com/o/r/pull/1\n"),
         QStringLiteral("https://github.com/o/r/pull/1")},
        {"after other words and tabs", QStringLiteral("Creating pull request\n\thttps://github.com/o/r/pull/2 done"),
         QStringLiteral("https://github.com/o/r/pull/2")},
        {"plain http is never taken", QStringLiteral("http://github.com/o/r/pull/3"), std::nullopt},
        {"other schemes", QStringLiteral("file:///etc/passwd javascript:alert(1)"), std::nullopt},
        {"only the first https piece is tried", QStringLiteral("https://[bad https://github.com/o/r/pull/4"),
         std::nullopt},
        {"an https piece without a host", QStringLiteral("https:// https://github.com/x"), std::nullopt},
        {"nothing", QString(), std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<QUrl> url = GitHubService::pullRequestAddress(c.detail);
        // Compared as text, so that a failure prints a readable address.
        EXPECT_EQ(url ? std::optional<QString>(url->toString()) : std::nullopt, c.expected);
    }
}
