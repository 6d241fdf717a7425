#include "services/git/Arena.h"
#include "services/git/GitService.h"
#include "services/git/Ship.h"
#include "services/git/Worktree.h"
#include "support/ScopedEnv.h"
#include "support/ScratchHome.h"
#include "support/TempGitRepo.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

using namespace quelvar;
using quelvar::test::ScopedEnv;
using quelvar::test::ScratchHome;
using quelvar::test::TempGitRepo;

namespace {

const QUuid sessionID = QUuid::fromString(QLatin1String("DDDD0004-0000-4000-8000-000000000004"));
const QUuid leftID = QUuid::fromString(QLatin1String("AAAA0001-0000-4000-8000-000000000001"));
const QUuid rightID = QUuid::fromString(QLatin1String("BBBB0002-0000-4000-8000-000000000002"));

// A user's global configuration that would make each of our commands reach
// past the paths it names, or report a checkout as other than it is.
const QByteArray hostileSettings = "[submodule]\n\trecurse = true\n"
                                   "[diff]\n\tignoreSubmodules = all\n"
                                   "[status]\n\tshowUntrackedFiles = no\n"
                                   "[merge]\n\tautoStash = true\n"
                                   "[apply]\n\twhitespace = fix\n\tignoreWhitespace = change\n"
                                   "[push]\n\trecurseSubmodules = on-demand\n";

QString gitIn(const QString &folder, const QStringList &args)
{
    return quelvar::test::gitIn(folder,
                                QStringList{QStringLiteral("-c"), QStringLiteral("protocol.file.allow=always")} + args);
}

void writeFile(const QString &path, const QByteArray &content)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
    file.write(content);
}

// Every file and link under `folder` by its path, with its bytes (a link's
// target), Git's own folders left out.
QMap<QString, QByteArray> filesUnder(const QString &folder)
{
    QMap<QString, QByteArray> files;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = QDir(folder).relativeFilePath(path);
        if (relative == QLatin1String(".git") || relative.startsWith(QLatin1String(".git/")) ||
            relative.endsWith(QLatin1String("/.git")) || relative.contains(QLatin1String("/.git/")))
            continue;
        const QFileInfo info = it.fileInfo();
        if (info.isSymLink()) {
            files[relative] = "-> " + info.symLinkTarget().toUtf8();
        } else if (info.isFile()) {
            QFile file(path);
            files[relative] = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
        }
    }
    return files;
}

// The paths whose bytes differ between two listings of filesUnder(), each
// with what it holds in `after`.
QStringList differences(const QMap<QString, QByteArray> &before, const QMap<QString, QByteArray> &after)
{
    QStringList paths = before.keys() + after.keys();
    paths.removeDuplicates();
    paths.sort();
    QStringList differing;
    for (const QString &path : paths) {
        if (before.value(path, "<none>") != after.value(path, "<none>"))
            differing << path + QStringLiteral(": ") + QString::fromUtf8(after.value(path, "<none>"));
    }
    return differing;
}

// The checkout the operations work on: a submodule "sub" whose
// configuration hides its edits from "status", an ignored file, and a file
// with trailing white space. With `submoduleEdit`, the submodule holds an
// uncommitted edit, which our clean checks see.
struct Checkout {
    TempGitRepo library{true, QStringLiteral("library")};
    TempGitRepo app;
    TempGitRepo remote = TempGitRepo::bare();
    QString newLibraryCommit; // a later commit of the submodule's repository

    explicit Checkout(bool submoduleEdit)
    {
        library.write(QStringLiteral("a.txt"), "a\n");
        library.commitAll(QStringLiteral("library"));
        app.write(QStringLiteral(".gitignore"), "*.env\n");
        app.write(QStringLiteral("spaced.txt"), "one  \ntwo\nthree\t\n");
        gitIn(app.path(), {QStringLiteral("submodule"), QStringLiteral("add"), QStringLiteral("-q"), library.path(),
                           QStringLiteral("sub")});
        app.commitAll(QStringLiteral("base"));
        library.write(QStringLiteral("a.txt"), "a, later\n");
        library.write(QStringLiteral("b.txt"), "b\n");
        newLibraryCommit = library.commitAll(QStringLiteral("later"));
        // The submodule's repository has the later commit, so Git could
        // check it out there.
        gitIn(app.filePath(QStringLiteral("sub")),
              {QStringLiteral("fetch"), QStringLiteral("-q"), library.path(), QStringLiteral("main")});

        gitIn(app.path(), {QStringLiteral("config"), QStringLiteral("submodule.sub.ignore"), QStringLiteral("dirty")});
        if (submoduleEdit)
            app.write(QStringLiteral("sub/a.txt"), "my uncommitted edit\n");
        app.write(QStringLiteral("secret.env"), "SECRET=mine\n");
    }

    // In `folder` (a worktree of the checkout's repository): README.md
    // changed and the submodule moved on, committed.
    void commitChange(const QString &folder) const
    {
        writeFile(QDir(folder).filePath(QStringLiteral("README.md")), "theirs\n");
        gitIn(folder, {QStringLiteral("update-index"), QStringLiteral("--cacheinfo"),
                       QStringLiteral("160000,") + newLibraryCommit + QStringLiteral(",sub")});
        gitIn(folder, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-am"), QStringLiteral("change")});
    }

    // The checkout's own commit, changing README.md another way.
    void commitOurs() const
    {
        app.write(QStringLiteral("README.md"), "ours\n");
        app.commitAll(QStringLiteral("ours"));
    }
};

using Prepare = std::function<std::function<bool()>(Checkout &)>;

struct Case {
    const char *name;
    // Sets the operation up under the test's own configuration; returns it.
    Prepare prepare;
    // The checkout's files the operation changes, with their new bytes.
    QMap<QString, QByteArray> changed;
    bool succeeds = true;
    // The operation needs a checkout without uncommitted changes: the
    // submodule holds no edit then.
    bool needsCleanCheckout = false;
};

// A subagent's branch that changes README.md, merged; with `conflicting`, the
// checkout's own later commit changed it too.
Prepare merging(bool conflicting)
{
    return [conflicting](Checkout &c) -> std::function<bool()> {
        const auto wt = GitService::createManagedWorktree(c.app.path(), sessionID, QStringLiteral("HEAD"));
        EXPECT_TRUE(wt);
        c.commitChange(wt->path);
        GitService::removeWorktree(c.app.path(), wt->path, sessionID);
        if (conflicting)
            c.commitOurs();
        return [&c, branch = wt->branch] { return GitService::mergeWorktreeBranch(c.app.path(), branch).ok; };
    };
}

// The same change as an arena result, adopted.
Prepare adopting(bool conflicting)
{
    return [conflicting](Checkout &c) -> std::function<bool()> {
        const auto pair = GitService::createArenaWorktrees(c.app.path(), leftID, rightID);
        EXPECT_TRUE(pair);
        c.commitChange(pair->left.path);
        if (conflicting)
            c.commitOurs();
        return [&c, left = pair->left] {
            return GitService::integrateArenaResult(c.app.path(), left, QStringLiteral("adopt")).ok;
        };
    };
}

// Every operation of ours that writes a checkout, run under the hostile
// configuration, changes the files it names and nothing else: not the
// submodule's uncommitted edit, not an ignored file, not a leftover
// worktree's untracked file.
TEST(GitHostileConfigTest, NoWriteReachesPastThePathsItNames)
{
    const std::vector<Case> cases{
        {"restoring the workspace",
         [](Checkout &c) -> std::function<bool()> {
             const std::optional<QString> before = GitService::snapshotWorkingTree(c.app.path());
             EXPECT_TRUE(before);
             c.app.write(QStringLiteral("README.md"), "later edit\n");
             return [&c, before] {
                 const auto safety = GitService::snapshotWorkingTree(c.app.path());
                 return GitService::restoreWorkingTree(c.app.path(), before.value_or(QString()), safety);
             };
         },
         {{QStringLiteral("README.md"), "# test\n"}}},
        {"merging a subagent's branch", merging(false), {{QStringLiteral("README.md"), "theirs\n"}}, true, true},
        {"merging a subagent's branch that conflicts, then aborting", merging(true), {}, false, true},
        {"adopting an arena result", adopting(false), {{QStringLiteral("README.md"), "theirs\n"}}, true, true},
        {"adopting an arena result that conflicts, then aborting", adopting(true), {}, false, true},
        {"reverting a file",
         [](Checkout &c) -> std::function<bool()> {
             c.app.write(QStringLiteral("README.md"), "later edit\n");
             return [&c] { return GitService::revertFile(c.app.path(), QStringLiteral("README.md"), false); };
         },
         {{QStringLiteral("README.md"), "# test\n"}}},
        {"reverting the submodule's new commit",
         [](Checkout &c) -> std::function<bool()> {
             gitIn(c.app.path(), {QStringLiteral("update-index"), QStringLiteral("--cacheinfo"),
                                  QStringLiteral("160000,") + c.newLibraryCommit + QStringLiteral(",sub")});
             return [&c] { return GitService::revertFile(c.app.path(), QStringLiteral("sub"), false); };
         },
         {}},
        {"reverting a hunk of a file with trailing white space",
         [](Checkout &c) -> std::function<bool()> {
             c.app.write(QStringLiteral("spaced.txt"), "one  \nTWO\nthree\t\n");
             const QString diff = GitService::fullDiff(c.app.path());
             const qsizetype at = diff.indexOf(QStringLiteral("\n@@"));
             EXPECT_GE(at, 0) << diff.toStdString();
             // The hunk's lines end where the next file's diff (the
             // submodule's) begins.
             QStringList lines = diff.mid(at + 1).split(QLatin1Char('\n'));
             const auto next = std::find_if(lines.begin(), lines.end(), [](const QString &line) {
                 return line.startsWith(QLatin1String("diff --git "));
             });
             lines.erase(next, lines.end());
             return [&c, lines] {
                 return GitService::revertHunk(c.app.path(), QStringLiteral("spaced.txt"), lines.first(),
                                               lines.mid(1));
             };
         },
         {{QStringLiteral("spaced.txt"), "one  \ntwo\nthree\t\n"}}},
        {"pushing the branch",
         [](Checkout &c) -> std::function<bool()> {
             // The branch records a commit of the submodule that only the
             // submodule's checkout has.
             const QString sub = c.app.filePath(QStringLiteral("sub"));
             writeFile(QDir(sub).filePath(QStringLiteral("c.txt")), "c\n");
             gitIn(sub, {QStringLiteral("add"), QStringLiteral("c.txt")});
             gitIn(sub, {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("c")});
             gitIn(c.app.path(), {QStringLiteral("add"), QStringLiteral("sub")});
             gitIn(c.app.path(), {QStringLiteral("commit"), QStringLiteral("-q"), QStringLiteral("-m"), QStringLiteral("sub")});
             gitIn(c.app.path(), {QStringLiteral("remote"), QStringLiteral("add"), QStringLiteral("origin"), c.remote.path()});
             return [&c] {
                 const QString before = c.library.head();
                 return GitService::pushCurrentBranch(c.app.path()).ok && c.library.head() == before;
             };
         },
         {},
         true,
         true},
        {"removing a leftover worktree with an untracked file",
         [](Checkout &c) -> std::function<bool()> {
             const auto wt = GitService::createManagedWorktree(c.app.path(), sessionID, QStringLiteral("HEAD"));
             EXPECT_TRUE(wt);
             writeFile(QDir(wt->path).filePath(QStringLiteral("notes.txt")), "draft\n");
             return [path = wt->path] {
                 GitService::removeLeftoverWorktree(path);
                 return QFileInfo::exists(QDir(path).filePath(QStringLiteral("notes.txt")));
             };
         },
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchHome home;
        Checkout checkout(!c.needsCleanCheckout);
        const std::function<bool()> operation = c.prepare(checkout);
        ASSERT_TRUE(operation);
        const QString worktrees = GitService::worktreesBase();
        QMap<QString, QByteArray> expected = filesUnder(checkout.app.path());
        for (auto it = c.changed.begin(); it != c.changed.end(); ++it)
            expected[it.key()] = it.value();
        const QMap<QString, QByteArray> worktreeFiles = filesUnder(worktrees);
        const QByteArray submoduleFile = checkout.app.read(QStringLiteral("sub/a.txt"));
        ASSERT_EQ(submoduleFile, c.needsCleanCheckout ? "a\n" : "my uncommitted edit\n");

        bool ok = false;
        {
            QTemporaryDir config;
            const QString file = config.filePath(QStringLiteral("gitconfig"));
            QFile original(qEnvironmentVariable("GIT_CONFIG_GLOBAL"));
            ASSERT_TRUE(original.open(QIODevice::ReadOnly));
            writeFile(file, original.readAll() + hostileSettings);
            ScopedEnv hostile("GIT_CONFIG_GLOBAL", file.toLocal8Bit());
            ok = operation();
        }

        EXPECT_EQ(ok, c.succeeds);
        EXPECT_EQ(differences(expected, filesUnder(checkout.app.path())), QStringList());
        EXPECT_EQ(differences(worktreeFiles, filesUnder(worktrees)), QStringList());
        EXPECT_EQ(checkout.app.read(QStringLiteral("sub/a.txt")), submoduleFile);
    }
}

} // namespace
