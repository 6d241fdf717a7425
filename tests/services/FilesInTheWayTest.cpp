#include "services/git/Arena.h"
#include "services/git/GitService.h"
#include "services/git/Worktree.h"
#include "support/ScratchHome.h"
#include "support/TempGitRepo.h"
#include "support/Wait.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

using namespace quelvar;
using quelvar::test::ScratchHome;
using quelvar::test::TempGitRepo;

namespace {

const QUuid leftID = QUuid::fromString(QLatin1String("AAAA0001-0000-4000-8000-000000000001"));
const QUuid rightID = QUuid::fromString(QLatin1String("BBBB0002-0000-4000-8000-000000000002"));
const QUuid sessionID = QUuid::fromString(QLatin1String("CCCC0003-0000-4000-8000-000000000003"));

// Runs git in `folder`, allowing submodules from local folders; fails the
// test when it fails. Standard output.
QString gitIn(const QString &folder, const QStringList &args)
{
    return quelvar::test::gitIn(folder,
                                QStringList{QStringLiteral("-c"), QStringLiteral("protocol.file.allow=always")} + args);
}

// Files by their bytes: a name need not be UTF-8.
QByteArray at(const QString &folder, const QByteArray &relative)
{
    return QFile::encodeName(folder) + '/' + relative;
}

void writeAt(const QString &folder, const QByteArray &relative, const QByteArray &content)
{
    const QByteArray path = at(folder, relative);
    for (qsizetype slash = relative.indexOf('/'); slash > 0; slash = relative.indexOf('/', slash + 1))
        ::mkdir(at(folder, relative.left(slash)).constData(), 0755);
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path.toStdString();
    ASSERT_EQ(::write(fd, content.constData(), size_t(content.size())), content.size());
    ::close(fd);
}

// The file's content; "<missing>" when there is no file there.
QByteArray readAt(const QString &folder, const QByteArray &relative)
{
    const int fd = ::open(at(folder, relative).constData(), O_RDONLY);
    if (fd < 0)
        return "<missing>";
    QByteArray content;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        content.append(buffer, n);
    ::close(fd);
    return content;
}

const QByteArray oddFile = QByteArray("cfg-") + char(0xff) + ".env";
const QByteArray oddFolder = QByteArray("keep-") + char(0xff);

// Removes the names above, which the temporary folder's clean-up cannot.
void removeOddNames(const QString &folder)
{
    ::unlink(at(folder, oddFile).constData());
    ::unlink(at(folder, oddFolder + "/data").constData());
    ::rmdir(at(folder, oddFolder).constData());
    ::unlink(at(folder, oddFolder).constData());
}

// What the user has and what the operation would write over it.
struct Case {
    const char *name;
    bool submodule;                                // the base holds submodule "sub" (a file ".env" ignored in it)
    std::function<void(const QString &)> mine;     // the user's files, made in the checkout at the base
    std::function<void(const QString &)> target;   // turns a checkout of the base into what is written
    QByteArray reverted;                           // the path a revert puts back; empty: no revert case
    QStringList named;                             // empty: the operation goes through
    QList<std::pair<QByteArray, QByteArray>> kept; // the user's bytes that must stay
    // The user's files are an uncommitted change: a merge or an adoption is
    // refused before it looks for files in the way.
    bool uncommitted = false;
};

enum class Operation { merge, adoption, revert, restore };

// One operation per test, so the operations run side by side.
class FilesInTheWayTest : public ::testing::TestWithParam<Operation> {
protected:
    ScratchHome home;

    // The base commit: README, an ignore file and maybe the submodule.
    static void makeBase(const TempGitRepo &fixture, bool submodule, const TempGitRepo &library)
    {
        fixture.write(QStringLiteral(".gitignore"), "*.env\nkeep-*/\n");
        if (submodule) {
            library.write(QStringLiteral(".gitignore"), ".env\n");
            library.write(QStringLiteral("a.txt"), "a\n");
            library.commitAll(QStringLiteral("library"));
            gitIn(fixture.path(), {QStringLiteral("submodule"), QStringLiteral("add"), QStringLiteral("-q"),
                                   library.path(), QStringLiteral("sub")});
        }
        fixture.commitAll(QStringLiteral("base"));
    }

    // A commit on no branch: the base with `change` made.
    static QString makeTarget(const TempGitRepo &fixture, const std::function<void(const QString &)> &change)
    {
        QTemporaryDir scratch;
        const QString folder = QDir(scratch.path()).filePath(QStringLiteral("target"));
        gitIn(fixture.path(), {QStringLiteral("worktree"), QStringLiteral("add"), QStringLiteral("-q"),
                               QStringLiteral("--detach"), folder, QStringLiteral("HEAD")});
        change(folder);
        gitIn(folder, {QStringLiteral("add"), QStringLiteral("-A"), QStringLiteral("-f")});
        gitIn(folder, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("target")});
        const QString commit = gitIn(folder, {QStringLiteral("rev-parse"), QStringLiteral("HEAD")});
        gitIn(fixture.path(), {QStringLiteral("worktree"), QStringLiteral("remove"), QStringLiteral("--force"), folder});
        return commit;
    }
};

// The submodule "sub" of a checkout of the base made into a file or a link.
void subBecomesFile(const QString &folder)
{
    gitIn(folder, {QStringLiteral("rm"), QStringLiteral("-q"), QStringLiteral("sub")});
    writeAt(folder, "sub", "now a file\n");
}
void subBecomesLink(const QString &folder)
{
    gitIn(folder, {QStringLiteral("rm"), QStringLiteral("-q"), QStringLiteral("sub")});
    ASSERT_EQ(::symlink("README.md", at(folder, "sub").constData()), 0);
}
// Only an ignored file in the submodule's working tree.
void ignoredInSub(const QString &folder)
{
    writeAt(folder, "sub/.env", "SECRET=mine\n");
}
// An edit to a tracked file that the submodule's configuration hides.
void hiddenEditInSub(const QString &folder)
{
    gitIn(folder, {QStringLiteral("config"), QStringLiteral("submodule.sub.ignore"), QStringLiteral("dirty")});
    writeAt(folder, "sub/a.txt", "my edit\n");
}

std::vector<Case> cases()
{
    return {
        {"a submodule holding only ignored files replaced by a file", true, ignoredInSub, subBecomesFile, "sub",
         {QStringLiteral("sub")}, {{"sub/.env", "SECRET=mine\n"}}},
        {"a submodule holding only ignored files replaced by a link", true, ignoredInSub, subBecomesLink, "sub",
         {QStringLiteral("sub")}, {{"sub/.env", "SECRET=mine\n"}}},
        {"a submodule with a hidden edit replaced by a file", true, hiddenEditInSub, subBecomesFile, "sub",
         {QStringLiteral("sub")}, {{"sub/a.txt", "my edit\n"}}, true},
        {"a submodule with a hidden edit replaced by a link", true, hiddenEditInSub, subBecomesLink, "sub",
         {QStringLiteral("sub")}, {{"sub/a.txt", "my edit\n"}}, true},
        {"a submodule replaced by tracked files", true, ignoredInSub,
         [](const QString &folder) {
             gitIn(folder, {QStringLiteral("rm"), QStringLiteral("-q"), QStringLiteral("sub")});
             writeAt(folder, "sub/b.txt", "tracked now\n");
         },
         {}, {QStringLiteral("sub")}, {{"sub/.env", "SECRET=mine\n"}}},
        {"a submodule left alone", true, ignoredInSub,
         [](const QString &folder) { writeAt(folder, "README.md", "changed\n"); }, "README.md", {},
         {{"sub/.env", "SECRET=mine\n"}}},
        {"an ignored file with a name that is not UTF-8, which the write adds", false,
         [](const QString &folder) { writeAt(folder, oddFile, "SECRET=mine\n"); },
         [](const QString &folder) { writeAt(folder, oddFile, "SECRET=model\n"); }, oddFile,
         {QStringLiteral("cfg-\uFFFD.env")}, {{oddFile, "SECRET=mine\n"}}},
        {"an ignored folder with a name that is not UTF-8, which the write makes a file", false,
         [](const QString &folder) { writeAt(folder, oddFolder + "/data", "mine\n"); },
         [](const QString &folder) { writeAt(folder, oddFolder, "model\n"); }, oddFolder,
         {QStringLiteral("keep-\uFFFD/data")}, {{oddFolder + "/data", "mine\n"}}},
    };
}

TEST_P(FilesInTheWayTest, NoOperationReplacesWhatGitDoesNotTrack)
{
    const Operation operation = GetParam();
    for (const Case &c : cases()) {
        if (operation == Operation::revert && c.reverted.isEmpty())
            continue;
        SCOPED_TRACE(c.name);
        TempGitRepo library(true, QStringLiteral("library"));
        TempGitRepo fixture;
        makeBase(fixture, c.submodule, library);
        const QString target = makeTarget(fixture, c.target);
        c.mine(fixture.path());

        bool ok = false;
        QString detail;
        QStringList named;
        switch (operation) {
        case Operation::merge: {
            const auto wt = GitService::createManagedWorktree(fixture.path(), sessionID, QStringLiteral("HEAD"));
            ASSERT_TRUE(wt);
            gitIn(wt->path, {QStringLiteral("reset"), QStringLiteral("-q"), QStringLiteral("--hard"), target});
            const GitOutcome outcome = GitService::mergeWorktreeBranch(fixture.path(), wt->branch);
            ok = outcome.ok;
            detail = outcome.detail;
            GitService::discardWorktree(fixture.path(), *wt);
            break;
        }
        case Operation::adoption: {
            if (c.uncommitted) {
                // The arena never starts from a checkout with changes.
                const GitService::ArenaPreparation preparation =
                    GitService::prepareArenaWorktrees(fixture.path(), leftID, rightID);
                EXPECT_FALSE(preparation.worktrees);
                detail = preparation.error.value_or(QString());
                break;
            }
            const auto pair = GitService::createArenaWorktrees(fixture.path(), leftID, rightID);
            ASSERT_TRUE(pair);
            gitIn(pair->left.path, {QStringLiteral("reset"), QStringLiteral("-q"), QStringLiteral("--hard"), target});
            const GitOutcome outcome =
                GitService::integrateArenaResult(fixture.path(), pair->left, QStringLiteral("m"));
            ok = outcome.ok;
            detail = outcome.detail;
            GitService::discardWorktree(fixture.path(), pair->left);
            GitService::discardWorktree(fixture.path(), pair->right);
            break;
        }
        case Operation::revert:
            // HEAD holds what is written; the index and the checkout are
            // still the base's, as after the user's own change.
            gitIn(fixture.path(), {QStringLiteral("reset"), QStringLiteral("-q"), QStringLiteral("--soft"), target});
            ok = GitService::revertFile(fixture.path(), QString::fromUtf8(c.reverted), false, std::nullopt, &named);
            break;
        case Operation::restore: {
            const std::optional<QString> safety = GitService::snapshotWorkingTree(fixture.path());
            ASSERT_TRUE(safety);
            ok = GitService::restoreWorkingTree(fixture.path(), target, safety, &named);
            break;
        }
        }

        if (c.named.isEmpty()) {
            EXPECT_TRUE(ok) << detail.toStdString();
        } else {
            EXPECT_FALSE(ok);
            if ((operation == Operation::merge || operation == Operation::adoption) && c.uncommitted)
                EXPECT_TRUE(detail.startsWith(QStringLiteral("Commit or stash"))) << detail.toStdString();
            else if (operation == Operation::merge || operation == Operation::adoption)
                EXPECT_TRUE(detail.contains(QStringLiteral(": ") + c.named.join(QStringLiteral(", ")) +
                                            QLatin1Char('.')))
                    << detail.toStdString();
            else
                EXPECT_EQ(named, c.named);
        }
        for (const auto &[path, content] : c.kept)
            EXPECT_EQ(readAt(fixture.path(), path), content) << path.toStdString();
        removeOddNames(fixture.path());
    }
}

std::string operationName(const ::testing::TestParamInfo<Operation> &info)
{
    switch (info.param) {
    case Operation::merge:
        return "merge";
    case Operation::adoption:
        return "adoption";
    case Operation::revert:
        return "revert";
    case Operation::restore:
        return "restore";
    }
    return {};
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, FilesInTheWayTest,
                         ::testing::Values(Operation::merge, Operation::adoption, Operation::revert, Operation::restore),
                         operationName);

} // namespace
