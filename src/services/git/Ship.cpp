#include "services/git/Ship.h"

#include "services/git/GitService.h"
#include "services/git/GitTool.h"

#include <QRegularExpression>

namespace quelvar::GitService {

namespace {

// A decimal integer with an optional sign; 0 for any other text.
qint64 countFrom(const QString &text)
{
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    if (!decimal.match(text).hasMatch())
        return 0;
    bool ok = false;
    const qint64 n = text.toLongLong(&ok, 10);
    return ok ? n : 0;
}

// Where Ship Center's push goes. A branch with an upstream goes to the
// remote a plain "push" sends it to: branch.<name>.pushRemote, else
// remote.pushDefault, else the upstream's remote. There Git's "simple" rule
// holds, whatever push.default says: to the upstream's own remote only when
// the two branches have the same name; to another remote, the branch of its
// own name, and the upstream stays. A branch without an upstream goes to the
// branch of its own name on the chosen remote and tracks it from then on.
struct PushPlan {
    QString remote;
    QString source; // "refs/heads/<branch>", also the destination
    bool setUpstream = false;
    // Set when nothing may be pushed: the sentence for the user.
    std::optional<QString> refusal;
};

// The current branch in full and what its configuration says of pushing it.
struct BranchPush {
    QString source;         // "refs/heads/<branch>"
    QString upstreamRemote; // empty without an upstream; "." for a branch of this repository
    QString upstreamRef;    // the upstream's branch on that remote, in full
    QString pushRemote;     // where a plain "push" sends the branch, as Git resolves it
    bool readable = false;  // false when Git could not tell
};

// Nothing when HEAD is not on a branch.
std::optional<BranchPush> currentBranchPush(const QString &folder)
{
    BranchPush push;
    push.source = GitTool::trimmedOutput(
        GitTool::run(folder, {QStringLiteral("symbolic-ref"), QStringLiteral("-q"), QStringLiteral("HEAD")}));
    if (!push.source.startsWith(QLatin1String("refs/heads/")))
        return std::nullopt;
    const Shell::Result tracked = GitTool::run(
        folder, {QStringLiteral("for-each-ref"),
                 QStringLiteral("--format=%(upstream:remotename)%00%(upstream:remoteref)%00%(push:remotename)"),
                 push.source});
    const QStringList fields = GitTool::trimmedOutput(tracked).split(QChar(u'\0'));
    if (tracked.status == 0 && fields.size() == 3) {
        push.upstreamRemote = fields[0];
        push.upstreamRef = fields[1];
        push.pushRemote = fields[2];
        push.readable = true;
    }
    return push;
}

// The remote the branch goes to, when it has an upstream and Git sends it to
// one of `remotes`.
std::optional<QString> configuredPushRemote(const BranchPush &push, const QStringList &remotes)
{
    if (!push.readable || push.upstreamRemote.isEmpty() || !remotes.contains(push.pushRemote))
        return std::nullopt;
    return push.pushRemote;
}

// Nothing when HEAD is not on a branch or there is no remote.
std::optional<PushPlan> planPush(const QString &folder, const ShipReadiness &readiness)
{
    const std::optional<BranchPush> push = currentBranchPush(folder);
    if (!push || !readiness.remote)
        return std::nullopt;
    const QString &source = push->source;
    if (!readiness.upstream)
        return PushPlan{*readiness.remote, source, true, std::nullopt};

    const QString name = source.sliced(QLatin1String("refs/heads/").size());
    const QStringList remotes = GitTool::lines(GitTool::run(folder, {QStringLiteral("remote")}).stdout);
    if (push->readable && push->pushRemote != push->upstreamRemote) {
        // Another remote than the upstream's: the branch of its own name
        // there, when it is a remote of this repository.
        if (!remotes.contains(push->pushRemote))
            return PushPlan{QString(), source, false,
                            QStringLiteral("Git pushes %1 to %2, which is not a remote of this repository. Nothing "
                                           "was pushed.")
                                .arg(name, push->pushRemote.isEmpty() ? QStringLiteral("an empty name")
                                                                      : push->pushRemote)};
        return PushPlan{push->pushRemote, source, false, std::nullopt};
    }
    if (!push->readable || !remotes.contains(push->upstreamRemote) ||
        !push->upstreamRef.startsWith(QLatin1String("refs/"))) {
        // It tracks a branch of this repository (or of a remote that is no
        // longer configured): the branch of its own name on the remote.
        return PushPlan{*readiness.remote, source, false, std::nullopt};
    }
    PushPlan plan{push->upstreamRemote, source, false, std::nullopt};
    if (push->upstreamRef != source) {
        plan.refusal = QStringLiteral("%1 tracks %2, a branch of another name. Nothing was pushed. Push it under its "
                                      "own name with `git push -u %3 %4`.")
                           .arg(name, *readiness.upstream, Shell::word(push->upstreamRemote), Shell::word(name));
    }
    return plan;
}

} // namespace

GitOutcome commitAll(const QString &folder, const QString &message)
{
    const Shell::Result add = GitTool::run(folder, {QStringLiteral("add"), QStringLiteral("-A")});
    if (add.status != 0)
        return {false, Shell::detail({add.stderr, add.stdout},
                                     QStringLiteral("Could not stage the repository changes. Nothing was committed."))};
    const Shell::Result commit = GitTool::run(folder, {QStringLiteral("commit"), QStringLiteral("-m"), message});
    if (commit.status != 0)
        return {false, Shell::detail({commit.stderr, commit.stdout}, QStringLiteral("Commit failed"))};
    return {true, GitTool::trimmedOutput(commit)};
}

ShipReadiness shipReadiness(const QString &folder, const GitHubService::Places &ghPlaces)
{
    ShipReadiness readiness;
    readiness.isGitRepository = isRepo(folder);
    if (readiness.isGitRepository) {
        readiness.branch = branch(folder);
        const QStringList remotes = GitTool::lines(GitTool::run(folder, {QStringLiteral("remote")}).stdout);
        if (remotes.contains(QStringLiteral("origin")))
            readiness.remote = QStringLiteral("origin");
        else if (!remotes.isEmpty())
            readiness.remote = remotes.first();

        const Shell::Result upstream =
            GitTool::run(folder, {QStringLiteral("rev-parse"), QStringLiteral("--abbrev-ref"),
                                  QStringLiteral("--symbolic-full-name"), QStringLiteral("@{upstream}")});
        const QString upstreamName = GitTool::trimmedOutput(upstream);
        std::optional<Shell::Result> count;
        if (upstream.status == 0 && !upstreamName.isEmpty()) {
            readiness.upstream = upstreamName;
            // With an upstream, the remote is the one the push goes to.
            if (const std::optional<BranchPush> push = currentBranchPush(folder)) {
                if (const std::optional<QString> pushRemote = configuredPushRemote(*push, remotes))
                    readiness.remote = *pushRemote;
            }
            count = GitTool::run(folder, {QStringLiteral("rev-list"), QStringLiteral("--count"),
                                          upstreamName + QStringLiteral("..HEAD")});
        } else if (readiness.branch) {
            // No upstream yet: the commits no remote-tracking branch holds.
            count = GitTool::run(folder, {QStringLiteral("rev-list"), QStringLiteral("--count"), QStringLiteral("HEAD"),
                                          QStringLiteral("--not"), QStringLiteral("--remotes")});
        }
        if (count)
            readiness.commitsAhead = countFrom(GitTool::trimmedOutput(*count));
        readiness.changedFileCount = changedFileCount(folder);
    }
    readiness.githubCLIAvailable = GitHubService::executablePath(ghPlaces).has_value();
    return readiness;
}

GitOutcome pushCurrentBranch(const QString &folder)
{
    const QString refused = QStringLiteral("Ship Center needs a clean Git branch and a configured remote before pushing.");
    const ShipReadiness readiness = shipReadiness(folder, GitHubService::Places{});
    if (!readiness.isGitRepository || readiness.changedFileCount != 0 || !readiness.branch || !readiness.remote)
        return {false, refused};
    const std::optional<PushPlan> plan = planPush(folder, readiness);
    if (!plan)
        return {false, refused};
    if (plan->refusal)
        return {false, *plan->refusal};

    // The one branch goes to the one place, named in full: no configured
    // refspec, push.default, mirror or tag following adds anything to it.
    GitTool::Options options;
    options.env = Shell::Environment{{QStringLiteral("GIT_TERMINAL_PROMPT"), QStringLiteral("0")}};
    options.config = {QStringLiteral("remote.") + plan->remote + QStringLiteral(".mirror=false")};
    QStringList args{QStringLiteral("push"), QStringLiteral("--no-follow-tags")};
    if (plan->setUpstream)
        args << QStringLiteral("--set-upstream");
    args << QStringLiteral("--end-of-options") << plan->remote << plan->source + QLatin1Char(':') + plan->source;
    const Shell::Result r = GitTool::run(folder, args, options);
    const bool ok = r.status == 0;
    return {ok, Shell::detail({r.stdout, r.stderr},
                              ok ? QStringLiteral("Push complete.") : QStringLiteral("Push failed."))};
}

} // namespace quelvar::GitService
