/*
 * Checks how a codex executable is found, using real shell scripts in a temporary folder, because
 * a file counts only if it can be started with --version and exits with 0. The tests build scripts
 * that succeed, fail or lack the execute permission and pass their paths to the locator. The
 * lookup order they pin down is an override, then the candidate paths in turn, then whatever
 * `which` reports. Both the blocking calls and their coroutine forms are covered.
 */
#include "services/CodexLocator.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

// A fake agent: prints `version` for --version and exits with `status`, and
// leaves a mark so a test can tell it was probed.
class FakeAgents {
public:
    QString make(const QString &relative, int status, const QString &version = QStringLiteral("codex-cli 1.2.3"))
    {
        // The parent folders are created here, so callers may pass nested paths such as
        // `home/.local/bin/codex`.
        const QString path = dir.filePath(relative);
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        // The first arg call fills %1 and %2 in one pass and the second fills the marker left, %3.
        // The touch comes before the exit, so a failing agent is marked as probed too. `version`
        // becomes a printf format inside single quotes, so it must hold neither a quote nor a
        // percent sign.
        f.write(QStringLiteral("#!/bin/sh\ntouch '%1.probed'\nprintf '%2\\n'\nexit %3\n")
                    .arg(path, version)
                    .arg(status)
                    .toUtf8());
        // Closing writes out the buffered script, and Linux refuses to execute a file that is
        // still open for writing.
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    QString plainFile(const QString &relative)
    {
        // No folder is created, so `relative` must be a bare file name. The script would exit with
        // 0 if it ran, which leaves the missing execute permission as the only reason to reject
        // it.
        const QString path = dir.filePath(relative);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("#!/bin/sh\nexit 0\n");
        return path;
    }
    // A stand-in for `which` that answers `answer` with `status`.
    QString which(const QString &answer, int status = 0)
    {
        // The file name is fixed, so each call rewrites the script, and a path handed out earlier
        // answers as the latest call set it.
        const QString path = dir.filePath(QStringLiteral("which"));
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        // Asking for any name but `codex` exits with 2, so a lookup with the wrong argument finds
        // nothing.
        f.write(QStringLiteral("#!/bin/sh\n[ \"$1\" = codex ] || exit 2\nprintf '%1\\n'\nexit %2\n")
                    .arg(answer)
                    .arg(status)
                    .toUtf8());
        f.close();
        f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return path;
    }
    static bool probed(const QString &path) { return QFile::exists(path + QStringLiteral(".probed")); }
    QString path(const QString &relative) const { return dir.filePath(relative); }

    // Owns all the scripts and removes them when the object goes, so the paths handed out are
    // valid only as long as it lives.
    QTemporaryDir dir;
};

} // namespace

TEST(CodexLocator, CandidatesAreBundledCopiesThenInstallPlaces)
{
    const CodexLocator::Places places{QStringLiteral("/app"), QStringLiteral("/home/u")};
    EXPECT_EQ(CodexLocator::bundledCandidates(places),
              (QStringList{QStringLiteral("/app/runtime/codex"), QStringLiteral("/app/agent/codex")}));
    EXPECT_EQ(CodexLocator::candidates(places),
              (QStringList{QStringLiteral("/app/runtime/codex"), QStringLiteral("/app/agent/codex"),
                           QStringLiteral("/home/linuxbrew/.linuxbrew/bin/codex"),
                           QStringLiteral("/usr/local/bin/codex"), QStringLiteral("/home/u/.local/bin/codex"),
                           QStringLiteral("/home/u/.codex/bin/codex"), QStringLiteral("/home/u/.bun/bin/codex"),
                           QStringLiteral("/home/u/.npm-global/bin/codex")}));
    // An empty application folder gives no bundled candidates at all, rather than paths that start
    // at the root.
    EXPECT_TRUE(CodexLocator::bundledCandidates({QString(), QStringLiteral("/home/u")}).isEmpty());
}

TEST(CodexLocator, ResolveOrder)
{
    FakeAgents fakes;
    const QString missing = fakes.path(QStringLiteral("nowhere/codex"));
    const QString whichNone = fakes.which(QString(), 1);

    // An override that works wins without probing any candidate.
    {
        const QString over = fakes.make(QStringLiteral("override/codex"), 0);
        const QString first = fakes.make(QStringLiteral("a/codex"), 0);
        EXPECT_EQ(CodexLocator::resolve(over, {first}, whichNone), over);
        EXPECT_FALSE(FakeAgents::probed(first));
    }
    // Overrides that do not work, or are empty, fall through to the candidates.
    const QString failing = fakes.make(QStringLiteral("failing/codex"), 1);
    const QString notExecutable = fakes.plainFile(QStringLiteral("plain-codex"));
    const QString good = fakes.make(QStringLiteral("good/codex"), 0);
    // An override holding an empty string and no override at all are separate rows, and both must
    // fall through. `missing` stands before `good`, so each row also passes over a path that does
    // not exist.
    for (const std::optional<QString> &over :
         {std::optional<QString>(failing), std::optional<QString>(notExecutable), std::optional<QString>(QString()),
          std::optional<QString>()}) {
        EXPECT_EQ(CodexLocator::resolve(over, {missing, good}, whichNone), good) << over.value_or("none").toStdString();
    }
    // The first candidate that works wins; one that fails --version is passed over.
    const QString later = fakes.make(QStringLiteral("later/codex"), 0);
    EXPECT_EQ(CodexLocator::resolve(std::nullopt, {good, later}, whichNone), good);
    EXPECT_EQ(CodexLocator::resolve(std::nullopt, {failing, later}, whichNone), later);
    // Not executable files are skipped without starting anything.
    EXPECT_EQ(CodexLocator::resolve(std::nullopt, {notExecutable, later}, whichNone), later);

    // Found only through which: returned when it works, else nothing.
    const QString onPath = fakes.make(QStringLiteral("path/codex"), 0);
    EXPECT_EQ(CodexLocator::resolve(std::nullopt, {missing}, fakes.which(onPath)), onPath);
    const QString brokenOnPath = fakes.make(QStringLiteral("path2/codex"), 3);
    EXPECT_EQ(CodexLocator::resolve(std::nullopt, {missing}, fakes.which(brokenOnPath)), std::nullopt);
    // The path named here works, but `which` exits with 1, so its answer must not be used.
    EXPECT_EQ(CodexLocator::resolve(std::nullopt, {missing}, fakes.which(onPath, 1)), std::nullopt);
    EXPECT_EQ(CodexLocator::resolve(std::nullopt, {}, whichNone), std::nullopt);
}

TEST(CodexLocator, ResolveThroughPlacesFindsTheBundledCopyFirst)
{
    FakeAgents fakes;
    const QString home = fakes.path(QStringLiteral("home"));
    // Only the copy under the home folder exists at first, so the first lookup has to pass the
    // bundled paths and reach it.
    const QString inHome = fakes.make(QStringLiteral("home/.local/bin/codex"), 0);
    const CodexLocator::Places places{fakes.path(QStringLiteral("app")), home, fakes.which(QString(), 1)};
    EXPECT_EQ(CodexLocator::resolve(std::nullopt, places), inHome);
    // Adding the bundled copy changes the answer for the same places, so an earlier result must
    // not be remembered.
    const QString bundled = fakes.make(QStringLiteral("app/agent/codex"), 0);
    EXPECT_EQ(QCoro::waitFor(CodexLocator::resolveAsync(std::nullopt, places)), bundled);
}

TEST(CodexLocator, Version)
{
    FakeAgents fakes;
    EXPECT_EQ(CodexLocator::version(fakes.make(QStringLiteral("v/codex"), 0, QStringLiteral("  codex 0.9  "))),
              QStringLiteral("codex 0.9"));
    // A probe that succeeds but prints nothing gives an empty string, while the failing one below
    // gives no value although it printed a version.
    EXPECT_EQ(CodexLocator::version(fakes.make(QStringLiteral("e/codex"), 0, QString())), QString());
    EXPECT_EQ(CodexLocator::version(fakes.make(QStringLiteral("f/codex"), 2)), std::nullopt);
    EXPECT_EQ(QCoro::waitFor(CodexLocator::versionAsync(fakes.make(QStringLiteral("w/codex"), 0))),
              QStringLiteral("codex-cli 1.2.3"));
}

TEST(CodexLocator, WorksOnlyForAnExecutableFileWhoseVersionProbeSucceeds)
{
    FakeAgents agents;
    // Folders usually carry execute permission, so checking that permission alone would accept
    // this path.
    QDir().mkpath(agents.path(QStringLiteral("folder")));
    const std::pair<QString, bool> cases[] = {
        {agents.make(QStringLiteral("good"), 0), true},
        {agents.make(QStringLiteral("failing"), 3), false},
        {agents.plainFile(QStringLiteral("not-executable")), false},
        {agents.path(QStringLiteral("folder")), false},
        {agents.path(QStringLiteral("missing")), false},
    };
    for (const auto &[path, expected] : cases)
        EXPECT_EQ(CodexLocator::works(path), expected) << path.toStdString();
}
