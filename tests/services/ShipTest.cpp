/*
 * Checks committing, readiness and pushing against real Git repositories, with bare ones serving
 * as remotes. Table-driven tests build a fresh repository for each row, call GitService and
 * compare the outcome. The push tests also read the references of the remotes before the push, add
 * the one expected change and compare the whole set afterwards, so a reference moved, added or
 * deleted by mistake shows up. GitTrace lists the push commands that ran; it has to be created
 * after a test's own preparatory pushes, which would otherwise be listed too.
 */
#include "services/GitHubCLI.h"
#include "services/git/GitService.h"
#include "services/git/Ship.h"
#include "support/TempGitRepo.h"

#include <QDir>
#include <QMap>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <map>

using namespace quelvar;
using quelvar::test::TempGitRepo;

namespace {

// No `gh` anywhere: the readiness never depends on the machine.
const GitHubService::Places noGh{};

// Records the command lines of every Git run in this process's children.
class GitTrace {
public:
    // The folder is declared before the file name and so exists when the path is built. Given an
    // absolute path in GIT_TRACE, Git appends its trace to that file.
    GitTrace() : m_file(QDir(m_dir.path()).filePath(QStringLiteral("trace")))
    {
        qputenv("GIT_TRACE", m_file.toLocal8Bit());
    }
    // The variable goes before the members are destroyed, so no later Git run is pointed at the
    // removed folder.
    ~GitTrace() { qunsetenv("GIT_TRACE"); }
    // The "push" command lines run so far, each as "push <args…>".
    QStringList pushes() const
    {
        QFile f(m_file);
        QStringList found;
        // Git creates the file on its first traced run, so a file that cannot be opened counts as
        // no pushes.
        if (!f.open(QIODevice::ReadOnly))
            return found;
        const QString marker = QStringLiteral("built-in: git push");
        for (const QString &line : QString::fromUtf8(f.readAll()).split(u'\n')) {
            const qsizetype at = line.indexOf(marker);
            // The marker has 18 characters and its last 4 are "push". A marker found at 40 makes
            // the text start at 40 + 18 - 4 = 54, so the word "push" itself is kept.
            if (at >= 0)
                found << line.mid(at + marker.size() - 4).trimmed();
        }
        return found;
    }

private:
    QTemporaryDir m_dir;
    QString m_file;
};

// The remote's address is a local path, so pushes to it need no network.
void addRemote(const TempGitRepo &repo, const QString &name, const TempGitRepo &remote)
{
    repo.git({QStringLiteral("remote"), QStringLiteral("add"), name, remote.path()});
}

// With -u the push also makes main track the remote's main, which the readiness then reports as
// the upstream.
void pushWithUpstream(const TempGitRepo &repo, const QString &remote)
{
    repo.git({QStringLiteral("push"), QStringLiteral("-q"), QStringLiteral("-u"), remote, QStringLiteral("main")});
}

} // namespace

TEST(ShipTest, CommitAllStagesEverythingAndPassesTheMessageWhole)
{
    TempGitRepo repo;
    repo.write(QStringLiteral("README.md"), "changed\n");
    repo.write(QStringLiteral("new.txt"), "new\n");
    // A message that begins like an option and contains quotes and a command substitution: it must
    // arrive as text, blank line and second paragraph included.
    const QString message = QStringLiteral("--amend \"quoted\" $(touch x)\n\nsecond paragraph");

    const GitOutcome outcome = GitService::commitAll(repo.path(), message);
    EXPECT_TRUE(outcome.ok);
    EXPECT_TRUE(outcome.detail.startsWith(QStringLiteral("[main "))) << outcome.detail.toStdString();
    // Zero covers both the edited file and the new one, which Git did not track before.
    EXPECT_EQ(GitService::changedFileCount(repo.path()), 0);
    EXPECT_EQ(repo.git({QStringLiteral("log"), QStringLiteral("-1"), QStringLiteral("--format=%B")}).trimmed(),
              message);
    // The first commit and this one. Had --amend been taken as an option, the count would still be
    // 1.
    EXPECT_EQ(repo.git({QStringLiteral("rev-list"), QStringLiteral("--count"), QStringLiteral("HEAD")}).trimmed(),
              QStringLiteral("2"));
}

TEST(ShipTest, CommitAllFailuresCarryGitsWordsOrAFixedSentence)
{
    TempGitRepo repo;
    // Nothing to commit: Git explains it on standard output only.
    GitOutcome outcome = GitService::commitAll(repo.path(), QStringLiteral("nothing"));
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.detail.contains(QStringLiteral("nothing to commit"))) << outcome.detail.toStdString();

    // A hook that rejects the commit without a word.
    repo.write(QStringLiteral(".git/hooks/pre-commit"), "#!/bin/sh\nexit 1\n");
    // Git skips a hook that is not executable, and the commit would then succeed.
    QFile::setPermissions(repo.filePath(QStringLiteral(".git/hooks/pre-commit")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Gives the commit something to record, so the hook is the only thing left to stop it.
    repo.write(QStringLiteral("a.txt"), "a\n");
    EXPECT_EQ(GitService::commitAll(repo.path(), QStringLiteral("m")),
              (GitOutcome{false, QStringLiteral("Commit failed")}));

    QTemporaryDir plain;
    outcome = GitService::commitAll(plain.path(), QStringLiteral("m"));
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.detail.contains(QStringLiteral("not a git repository"))) << outcome.detail.toStdString();
}

TEST(ShipTest, ReadinessTable)
{
    // Fresh for every case: two bare repositories to use as remotes.
    struct Remotes {
        TempGitRepo origin = TempGitRepo::bare();
        TempGitRepo other = TempGitRepo::bare();
    };
    struct Case {
        const char *name;
        // Answers the folder to read.
        std::function<QString(TempGitRepo &, const Remotes &)> setUp;
        // The values follow the order branch, remote, upstream, changed files, commits ahead after
        // the leading repository flag, and end with the availability of `gh`. An empty initializer
        // describes a folder that is no repository.
        ShipReadiness expected;
    };
    QTemporaryDir plain;
    const Case cases[] = {
        {"origin among several remotes, one commit ahead of its upstream",
         [](TempGitRepo &repo, const Remotes &remotes) {
             // With two remotes present, the answer has to be the one called origin.
             addRemote(repo, QStringLiteral("upstream"), remotes.other);
             addRemote(repo, QStringLiteral("origin"), remotes.origin);
             pushWithUpstream(repo, QStringLiteral("origin"));
             repo.write(QStringLiteral("a.txt"), "a\n");
             repo.commitAll(QStringLiteral("ahead"));
             // Written after the commit, so it counts as one changed file and leaves the commits
             // ahead at one.
             repo.write(QStringLiteral("b.txt"), "uncommitted\n");
             return repo.path();
         },
         {true, QStringLiteral("main"), QStringLiteral("origin"), QStringLiteral("origin/main"), 1, 1, false}},
        {"a single remote, never fetched: every commit counts",
         [](TempGitRepo &repo, const Remotes &remotes) {
             addRemote(repo, QStringLiteral("fork"), remotes.other);
             // The repository starts with one commit, so this makes two. Nothing was fetched or
             // pushed, so there is no remote-tracking branch to subtract them from.
             repo.commitAll(QStringLiteral("second"));
             return repo.path();
         },
         {true, QStringLiteral("main"), QStringLiteral("fork"), std::nullopt, 0, 2, false}},
        {"a branch without upstream counts what no remote-tracking branch holds",
         [](TempGitRepo &repo, const Remotes &remotes) {
             addRemote(repo, QStringLiteral("origin"), remotes.origin);
             pushWithUpstream(repo, QStringLiteral("origin"));
             repo.git({QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("-b"),
                       QStringLiteral("feature")});
             // The first commit is already on origin/main; these two are not, which gives 2
             // although the new branch has no upstream.
             repo.commitAll(QStringLiteral("f1"));
             repo.commitAll(QStringLiteral("f2"));
             return repo.path();
         },
         {true, QStringLiteral("feature"), QStringLiteral("origin"), std::nullopt, 0, 2, false}},
        {"no remote",
         [](TempGitRepo &repo, const Remotes &) { return repo.path(); },
         {true, QStringLiteral("main"), std::nullopt, std::nullopt, 0, 1, false}},
        {"detached HEAD",
         [](TempGitRepo &repo, const Remotes &) {
             // Without a branch there is nothing to push, so the remote and the upstream are empty
             // and the commit count is 0.
             repo.git({QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("--detach")});
             return repo.path();
         },
         {true, std::nullopt, std::nullopt, std::nullopt, 0, 0, false}},
        {"a subfolder of a work tree",
         [](TempGitRepo &repo, const Remotes &) {
             // The new file makes one changed file, and the repository's first commit is the one
             // counted as ahead.
             repo.write(QStringLiteral("sub/x.txt"), "x\n");
             return repo.filePath(QStringLiteral("sub"));
         },
         {true, QStringLiteral("main"), std::nullopt, std::nullopt, 1, 1, false}},
        {"plain folder", [&](TempGitRepo &, const Remotes &) { return plain.path(); }, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempGitRepo repo;
        const Remotes remotes;
        // The folder to read can differ from the repository's root, as in the subfolder and plain
        // folder cases.
        const QString folder = c.setUp(repo, remotes);
        const ShipReadiness r = GitService::shipReadiness(folder, noGh);
        EXPECT_EQ(r.isGitRepository, c.expected.isGitRepository);
        EXPECT_EQ(r.branch, c.expected.branch);
        EXPECT_EQ(r.remote, c.expected.remote);
        EXPECT_EQ(r.upstream, c.expected.upstream);
        EXPECT_EQ(r.changedFileCount, c.expected.changedFileCount);
        EXPECT_EQ(r.commitsAhead, c.expected.commitsAhead);
        EXPECT_FALSE(r.githubCLIAvailable);
    }
}

TEST(ShipTest, PushSetsTheUpstreamOnceThenPushesTheBranchToIt)
{
    TempGitRepo remote = TempGitRepo::bare();
    TempGitRepo repo;
    addRemote(repo, QStringLiteral("origin"), remote);
    GitTrace trace;

    GitOutcome outcome = GitService::pushCurrentBranch(repo.path());
    ASSERT_TRUE(outcome.ok) << outcome.detail.toStdString();
    EXPECT_FALSE(outcome.detail.isEmpty());
    // The full refspec names both sides, so no configured refspec or push.default decides what is
    // sent. --no-follow-tags overrides push.followTags, and --end-of-options keeps whatever
    // follows from being read as an option.
    const QString first =
        QStringLiteral("push --no-follow-tags --set-upstream --end-of-options origin refs/heads/main:refs/heads/main");
    EXPECT_EQ(trace.pushes(), QStringList{first});
    EXPECT_EQ(GitService::shipReadiness(repo.path(), noGh).upstream, QStringLiteral("origin/main"));
    // Compared in the remote itself, so the test does not rest on Git's report alone.
    EXPECT_EQ(remote.git({QStringLiteral("rev-parse"), QStringLiteral("main")}).trimmed(), repo.head());

    repo.write(QStringLiteral("a.txt"), "a\n");
    repo.commitAll(QStringLiteral("second"));
    // Counted against the upstream that the first push set.
    EXPECT_EQ(GitService::shipReadiness(repo.path(), noGh).commitsAhead, 1);
    outcome = GitService::pushCurrentBranch(repo.path());
    ASSERT_TRUE(outcome.ok) << outcome.detail.toStdString();
    // Git reports a plain push on its error stream only; that is the detail.
    EXPECT_TRUE(outcome.detail.contains(QStringLiteral("main -> main"))) << outcome.detail.toStdString();
    // The list still holds the first push. The second has no --set-upstream, because the branch
    // already tracks origin/main.
    EXPECT_EQ(trace.pushes(),
              (QStringList{first, QStringLiteral("push --no-follow-tags --end-of-options origin "
                                                 "refs/heads/main:refs/heads/main")}));
    EXPECT_EQ(remote.git({QStringLiteral("rev-parse"), QStringLiteral("main")}).trimmed(), repo.head());
    EXPECT_EQ(GitService::shipReadiness(repo.path(), noGh).commitsAhead, 0);
}

TEST(ShipTest, PushRefusesWithoutACleanBranchAndARemote)
{
    const QString sentence =
        QStringLiteral("Ship Center needs a clean Git branch and a configured remote before pushing.");
    // One remote can serve all cases, since none of them may push to it.
    TempGitRepo remote = TempGitRepo::bare();
    QTemporaryDir plain;
    struct Case {
        const char *name;
        std::function<QString(TempGitRepo &)> setUp;
    };
    const Case cases[] = {
        {"a changed file",
         [&](TempGitRepo &repo) {
             addRemote(repo, QStringLiteral("origin"), remote);
             // The branch and the remote are in order here, so the edited file alone must cause
             // the refusal.
             repo.write(QStringLiteral("README.md"), "edited\n");
             return repo.path();
         }},
        {"no remote", [&](TempGitRepo &repo) { return repo.path(); }},
        {"no current branch",
         [&](TempGitRepo &repo) {
             addRemote(repo, QStringLiteral("origin"), remote);
             // The remote is configured here, so the detached HEAD alone must cause the refusal.
             repo.git({QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("--detach")});
             return repo.path();
         }},
        {"outside a work tree", [&](TempGitRepo &) { return plain.path(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempGitRepo repo;
        const QString folder = c.setUp(repo);
        GitTrace trace;
        EXPECT_EQ(GitService::pushCurrentBranch(folder), (GitOutcome{false, sentence}));
        // The refusal comes before Git is asked to push, not from a push that failed.
        EXPECT_TRUE(trace.pushes().isEmpty());
    }
}

TEST(ShipTest, PushNeverWaitsForACredentialPromptAndReportsGitsWords)
{
    // An ssh remote whose transport is a script: it records what Git handed
    // it, then fails like an unreachable host.
    QTemporaryDir scratch;
    const QString record = QDir(scratch.path()).filePath(QStringLiteral("env"));
    const QString ssh = QDir(scratch.path()).filePath(QStringLiteral("fake-ssh"));
    {
        // The block closes the file before Git runs it. Until then the text may not have been
        // written out, and Linux refuses to execute a file that is open for writing.
        QFile f(ssh);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The first line starts the record afresh, so a second call leaves the same content. A
        // terminal on standard input would add a line "tty". The message on the error stream is
        // what the outcome must carry, and arg() fills in both places marked %1.
        f.write(QStringLiteral("#!/bin/sh\necho \"GIT_TERMINAL_PROMPT=$GIT_TERMINAL_PROMPT\" > '%1'\n"
                               "[ -t 0 ] && echo tty >> '%1'\necho 'ssh: connect to host example: refused' >&2\nexit 255\n")
                    .arg(record)
                    .toUtf8());
    }
    QFile::setPermissions(ssh, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    TempGitRepo repo;
    repo.git({QStringLiteral("remote"), QStringLiteral("add"), QStringLiteral("origin"),
              QStringLiteral("ssh://git@example.invalid/x.git")});
    // Makes Git call the script in place of ssh for this repository, so no host is contacted.
    repo.git({QStringLiteral("config"), QStringLiteral("core.sshCommand"), ssh});

    const GitOutcome outcome = GitService::pushCurrentBranch(repo.path());
    EXPECT_FALSE(outcome.ok);
    EXPECT_TRUE(outcome.detail.contains(QStringLiteral("refused"))) << outcome.detail.toStdString();
    QFile f(record);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    // The exact comparison proves two things: prompts are switched off, and standard input is no
    // terminal, as there is no "tty" line.
    EXPECT_EQ(f.readAll(), "GIT_TERMINAL_PROMPT=0\n");
}

namespace {

// Every reference of a repository with the commit it points at.
QMap<QString, QString> referencesOf(const TempGitRepo &repo)
{
    // A line such as "refs/heads/main 1a2b" is cut at its first blank into key and value. Two such
    // maps are equal only if no reference was added, removed or moved.
    QMap<QString, QString> refs;
    const QString listed = repo.git({QStringLiteral("for-each-ref"), QStringLiteral("--format=%(refname) %(objectname)")});
    for (const QString &line : listed.split(u'\n', Qt::SkipEmptyParts))
        refs.insert(line.section(u' ', 0, 0), line.section(u' ', 1));
    return refs;
}

} // namespace

// A push publishes the current branch, to the branch of its name, and
// nothing else: not whatever a bare "push"
// would add under the user's configuration (another branch's unpushed commit,
// a local-only branch, a tag, a mirror's deletions).
TEST(ShipTest, PushPublishesExactlyTheBranchWhateverTheConfiguration)
{
    struct Case {
        const char *name;
        QStringList config; // "name value" pairs set in the repository
        bool tracked;       // main tracks its remote branch before the push
        // The remote reference that must end up at the local head; the others must stay as they
        // were.
        QString destination;
    };
    const QString main = QStringLiteral("refs/heads/main");
    // Each configuration would make a bare push do something else: matching sends "other" as well,
    // the wildcard refspec also sends "wip", and a mirror deletes what is missing locally, here
    // "theirs" and "trunk". The expected destination is main throughout, even where the refspec
    // names "elsewhere".
    const Case cases[] = {
        {"push.default matching", {QStringLiteral("push.default matching")}, true, main},
        {"push.default matching, the first push", {QStringLiteral("push.default matching")}, false, main},
        {"a refspec for every branch", {QStringLiteral("remote.origin.push refs/heads/*:refs/heads/*")}, true, main},
        {"a refspec for every branch, the first push", {QStringLiteral("remote.origin.push refs/heads/*:refs/heads/*")},
         false, main},
        {"a refspec that sends the branch elsewhere",
         {QStringLiteral("remote.origin.push refs/heads/main:refs/heads/elsewhere")}, false, main},
        {"following tags", {QStringLiteral("push.followTags true")}, true, main},
        {"a mirror", {QStringLiteral("remote.origin.mirror true")}, true, main},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempGitRepo remote = TempGitRepo::bare();
        TempGitRepo repo;
        addRemote(repo, QStringLiteral("origin"), remote);
        // On the remote: main (or trunk), a branch "other" and a branch only
        // the remote has.
        repo.git({QStringLiteral("push"), QStringLiteral("-q"), QStringLiteral("origin"), QStringLiteral("main"),
                  QStringLiteral("main:other"), QStringLiteral("main:theirs"), QStringLiteral("main:trunk")});
        // Locally: an unpushed commit on "other", a branch never pushed, a tag.
        repo.git({QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("other")});
        repo.write(QStringLiteral("other.txt"), "other\n");
        // The remote has this branch too, so push.default matching would send this commit along.
        repo.commitAll(QStringLiteral("other's own"));
        // Exists locally only, so it would appear on the remote if every branch were pushed.
        repo.git({QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("-b"), QStringLiteral("wip")});
        repo.write(QStringLiteral("wip.txt"), "wip\n");
        repo.commitAll(QStringLiteral("work in progress"));
        repo.git({QStringLiteral("checkout"), QStringLiteral("-q"), QStringLiteral("main")});
        // The push above created origin/main locally, which the branch can now be told to track.
        // Without this step the push under test is the first one to set an upstream.
        if (c.tracked)
            repo.git({QStringLiteral("branch"), QStringLiteral("-q"), QStringLiteral("--set-upstream-to=origin/main")});
        repo.write(QStringLiteral("main.txt"), "shipped\n");
        repo.commitAll(QStringLiteral("the session's work"));
        // An annotated tag on the commit about to be pushed, because push.followTags applies to
        // annotated tags that the pushed commits reach.
        repo.git({QStringLiteral("tag"), QStringLiteral("-a"), QStringLiteral("v1"), QStringLiteral("-m"),
                  QStringLiteral("release")});
        // Set last, so that the configuration cannot influence the preparatory pushes. The text is
        // cut at its first blank: "push.default matching" gives the name push.default and the
        // value matching.
        for (const QString &setting : c.config)
            repo.git({QStringLiteral("config"), setting.section(u' ', 0, 0), setting.section(u' ', 1)});

        // Taken after the set-up and before the push. The insert below then changes main alone,
        // which makes this the complete expected state.
        QMap<QString, QString> expected = referencesOf(remote);
        expected.insert(c.destination, repo.head());
        const GitOutcome outcome = GitService::pushCurrentBranch(repo.path());
        EXPECT_TRUE(outcome.ok) << outcome.detail.toStdString();
        EXPECT_EQ(referencesOf(remote), expected);
    }
}

// Where the session's branch goes follows Git's "simple" rule whatever
// push.default says: to its upstream when that has the branch's name, to the
// branch of its name (then tracked) when it has no upstream, and nowhere when
// it tracks a branch of another name, as "git switch -c fix origin/main"
// makes it do. That refusal names both branches and the way out.
TEST(ShipTest, PushGoesWhereTheSimpleRuleSendsItWhateverPushDefaultSays)
{
    enum class Tracking { sameName, anotherName, none };
    struct Row {
        const char *name;
        QString branch;
        Tracking tracking;
        QString refusal; // empty: the branch goes to its own name on origin
    };
    // The quoted branch name in the third row can be pasted into a shell: the single quote in
    // it's$fix is written by closing the quotes, adding an escaped quote and opening them again,
    // and the dollar sign stays literal inside them.
    const Row rows[] = {
        {"an upstream of the same name", QStringLiteral("fix"), Tracking::sameName, {}},
        {"an upstream of another name", QStringLiteral("fix"), Tracking::anotherName,
         QStringLiteral("fix tracks origin/main, a branch of another name. Nothing was pushed. Push it under its own "
                        "name with `git push -u origin fix`.")},
        {"an upstream of another name, a branch name a shell reads", QStringLiteral("it's$fix"), Tracking::anotherName,
         QStringLiteral("it's$fix tracks origin/main, a branch of another name. Nothing was pushed. Push it under its "
                        "own name with `git push -u origin 'it'\\''s$fix'`.")},
        {"no upstream", QStringLiteral("fix"), Tracking::none, {}},
    };
    // No value leaves push.default unset. Five settings times four rows make 20 runs, and a row
    // must give the same result under each setting.
    const std::optional<QString> pushDefaults[] = {std::nullopt, QStringLiteral("matching"), QStringLiteral("upstream"),
                                                   QStringLiteral("current"), QStringLiteral("simple")};
    for (const std::optional<QString> &pushDefault : pushDefaults) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(row.name) + ", push.default " + pushDefault.value_or(QStringLiteral("unset")).toStdString());
            TempGitRepo remote = TempGitRepo::bare();
            TempGitRepo repo;
            addRemote(repo, QStringLiteral("origin"), remote);
            // Puts main on the remote and creates origin/main locally, which the row with an
            // upstream of another name starts from.
            pushWithUpstream(repo, QStringLiteral("origin"));
            switch (row.tracking) {
            case Tracking::sameName:
                // Branching from the local main sets no upstream by default; the push with -u
                // below adds one of the same name.
                repo.git({QStringLiteral("switch"), QStringLiteral("-q"), QStringLiteral("-c"), row.branch});
                repo.git({QStringLiteral("push"), QStringLiteral("-q"), QStringLiteral("-u"), QStringLiteral("origin"),
                          row.branch});
                break;
            case Tracking::anotherName:
                // Starting from a remote-tracking branch makes Git track it by default, so the new
                // branch gets origin/main as its upstream.
                repo.git({QStringLiteral("switch"), QStringLiteral("-q"), QStringLiteral("-c"), row.branch,
                          QStringLiteral("origin/main")});
                break;
            case Tracking::none:
                repo.git({QStringLiteral("switch"), QStringLiteral("-q"), QStringLiteral("-c"), row.branch});
                break;
            }
            repo.write(QStringLiteral("fix.txt"), "the session's work\n");
            repo.commitAll(QStringLiteral("the session's work"));
            // Applied after the set-up, whose own pushes must not depend on it.
            if (pushDefault)
                repo.git({QStringLiteral("config"), QStringLiteral("push.default"), *pushDefault});

            QMap<QString, QString> expected = referencesOf(remote);
            // Adds the reference for a branch the remote does not have yet and moves it for one
            // already pushed. For a refusal the remote must stay exactly as it was.
            if (row.refusal.isEmpty())
                expected.insert(QStringLiteral("refs/heads/") + row.branch, repo.head());
            // Created after the set-up, whose pushes would otherwise be listed.
            GitTrace trace;
            const GitOutcome outcome = GitService::pushCurrentBranch(repo.path());
            EXPECT_EQ(referencesOf(remote), expected);
            if (!row.refusal.isEmpty()) {
                EXPECT_EQ(outcome, (GitOutcome{false, row.refusal}));
                EXPECT_EQ(trace.pushes(), QStringList());
                // A refusal must leave the tracking alone as well.
                EXPECT_EQ(GitService::shipReadiness(repo.path(), noGh).upstream, QStringLiteral("origin/main"));
                continue;
            }
            EXPECT_TRUE(outcome.ok) << outcome.detail.toStdString();
            // For the row without an upstream this shows that the push also set one.
            EXPECT_EQ(GitService::shipReadiness(repo.path(), noGh).upstream, QStringLiteral("origin/") + row.branch);
            EXPECT_EQ(GitService::shipReadiness(repo.path(), noGh).commitsAhead, 0);
        }
    }
}

// A branch with an upstream goes where a plain "git push" sends it:
// branch.<name>.pushRemote, else remote.pushDefault, else the upstream's
// remote. To the upstream's remote the simple rule holds (the same name, or
// nothing); to another remote the branch goes under its own name and keeps
// its upstream. Ship Center names that remote before the push. A push
// remote that is no remote of the repository gets nothing. Without an
// upstream the branch goes to the chosen remote and tracks it there.
TEST(ShipTest, PushGoesToTheRemoteGitPushesTo)
{
    enum class Upstream { sameName, anotherName, none };
    struct Row {
        const char *name;
        // Each pair is cut at its first blank, after "%stranger" has been replaced by that
        // repository's path.
        QStringList config; // "name value" pairs; "%stranger" is a repository that is no remote
        Upstream upstream;
        QString destination;   // the remote that gets the branch; empty when nothing is pushed
        QString upstreamAfter; // the branch's upstream after the push
        QString refusal;       // how the detail begins when nothing is pushed
    };
    const QString pushRemoteFork = QStringLiteral("branch.fix.pushRemote fork");
    const QString pushDefaultFork = QStringLiteral("remote.pushDefault fork");
    const QString origin = QStringLiteral("origin");
    const QString fork = QStringLiteral("fork");
    const QString originFix = QStringLiteral("origin/fix");
    const QString originMain = QStringLiteral("origin/main");
    // These two are only the beginnings of the refusals; the second continues with text that can
    // differ from run to run, so the check compares prefixes.
    const QString otherName = QStringLiteral("fix tracks origin/main, a branch of another name.");
    const QString noRemote = QStringLiteral("Git pushes fix to ");
    // Two groups are easy to misread. When both settings are present, pushRemote decides, so
    // origin is used and its rule about equal names applies again. Without an upstream the branch
    // goes to origin, although remote.pushDefault names fork.
    const Row rows[] = {
        {"neither, an upstream of the same name", {}, Upstream::sameName, origin, originFix, {}},
        {"neither, an upstream of another name", {}, Upstream::anotherName, {}, originMain, otherName},
        {"pushRemote, an upstream of the same name", {pushRemoteFork}, Upstream::sameName, fork, originFix, {}},
        {"pushRemote, an upstream of another name", {pushRemoteFork}, Upstream::anotherName, fork, originMain, {}},
        {"pushDefault, an upstream of the same name", {pushDefaultFork}, Upstream::sameName, fork, originFix, {}},
        {"pushDefault, an upstream of another name", {pushDefaultFork}, Upstream::anotherName, fork, originMain, {}},
        {"pushRemote before pushDefault, an upstream of the same name",
         {QStringLiteral("branch.fix.pushRemote origin"), pushDefaultFork}, Upstream::sameName, origin, originFix, {}},
        {"pushRemote before pushDefault, an upstream of another name",
         {QStringLiteral("branch.fix.pushRemote origin"), pushDefaultFork}, Upstream::anotherName, {}, originMain,
         otherName},
        {"pushDefault, no upstream", {pushDefaultFork}, Upstream::none, origin, originFix, {}},
        {"a pushRemote that is no remote", {QStringLiteral("branch.fix.pushRemote %stranger")}, Upstream::sameName, {},
         originFix, noRemote},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TempGitRepo originRepo = TempGitRepo::bare();
        TempGitRepo forkRepo = TempGitRepo::bare();
        // A real repository that could receive the push, so an unchanged set of references shows
        // that nothing was sent to it.
        TempGitRepo stranger = TempGitRepo::bare();
        TempGitRepo repo;
        addRemote(repo, origin, originRepo);
        addRemote(repo, fork, forkRepo);
        // Sets origin as the upstream's remote; the push to fork below leaves that alone, because
        // it has no -u.
        pushWithUpstream(repo, origin);
        repo.git({QStringLiteral("push"), QStringLiteral("-q"), fork, QStringLiteral("main")});
        switch (row.upstream) {
        case Upstream::sameName:
            repo.git({QStringLiteral("switch"), QStringLiteral("-q"), QStringLiteral("-c"), QStringLiteral("fix")});
            repo.git({QStringLiteral("push"), QStringLiteral("-q"), QStringLiteral("-u"), origin, QStringLiteral("fix")});
            break;
        case Upstream::anotherName:
            // The new branch tracks origin/main by default because it starts there, which gives it
            // an upstream of another name.
            repo.git({QStringLiteral("switch"), QStringLiteral("-q"), QStringLiteral("-c"), QStringLiteral("fix"),
                      originMain});
            break;
        case Upstream::none:
            repo.git({QStringLiteral("switch"), QStringLiteral("-q"), QStringLiteral("-c"), QStringLiteral("fix")});
            break;
        }
        repo.write(QStringLiteral("fix.txt"), "the session's work\n");
        repo.commitAll(QStringLiteral("the session's work"));
        // Taken by value, because the placeholder is replaced in the copy while the row stays
        // constant.
        for (QString setting : row.config) {
            setting.replace(QStringLiteral("%stranger"), stranger.path());
            repo.git({QStringLiteral("config"), setting.section(u' ', 0, 0), setting.section(u' ', 1)});
        }

        // Keyed by the names the rows use as destination, so a row can pick the repository whose
        // references should change.
        const std::map<QString, const TempGitRepo *> remotes{
            {origin, &originRepo}, {fork, &forkRepo}, {QStringLiteral("stranger"), &stranger}};
        std::map<QString, QMap<QString, QString>> expected;
        for (const auto &[name, remote] : remotes)
            expected[name] = referencesOf(*remote);
        if (!row.destination.isEmpty()) {
            // On fork this adds a new branch. On origin it moves the one pushed in the set-up, or
            // adds it in the row without an upstream.
            expected[row.destination].insert(QStringLiteral("refs/heads/fix"), repo.head());
            // Asked before the push, so the remote that is announced must be the one that then
            // receives the branch.
            EXPECT_EQ(GitService::shipReadiness(repo.path(), noGh).remote, row.destination);
        }
        GitTrace trace;
        const GitOutcome outcome = GitService::pushCurrentBranch(repo.path());
        // Compares all three repositories, so a push to fork must also leave origin and the
        // stranger unchanged.
        for (const auto &[name, remote] : remotes)
            EXPECT_EQ(referencesOf(*remote), expected[name]) << name.toStdString();
        // Pushing to fork must not move the tracking: the branch keeps origin/fix or origin/main.
        EXPECT_EQ(GitService::shipReadiness(repo.path(), noGh).upstream, row.upstreamAfter);
        if (row.destination.isEmpty()) {
            EXPECT_FALSE(outcome.ok);
            EXPECT_TRUE(outcome.detail.startsWith(row.refusal)) << outcome.detail.toStdString();
            // No push was started at all, which a failed outcome alone would not show.
            EXPECT_EQ(trace.pushes(), QStringList());
        } else {
            EXPECT_TRUE(outcome.ok) << outcome.detail.toStdString();
        }
    }
}
