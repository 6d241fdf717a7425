/*
 * Turns a measured repository state into the texts, pills, stage marks and button switches of a
 * shipping screen. The functions work from their arguments alone and share no state, so they can
 * be called in any order. isClean decides whether the tree is clean, and the headings, stage
 * completion and push texts build on it; canShip is the common gate for pushing and opening a pull
 * request. A readiness with no value is not clean, completes no stage and enables neither commit,
 * push nor pull request.
 */
#include "views/ship/ShipRules.h"

namespace quelvar::ShipRules {

namespace {

// Reads an unmeasured repository as 0 so that a label can be built from it. Zero here does not
// mean clean; isClean tells the two apart.
qint64 changedCount(const Readiness &readiness) { return readiness ? readiness->changedFileCount : 0; }

// Measured as a repository, clean, on a branch with a remote: what pushing
// and opening a pull request need.
bool canShip(const Inputs &inputs)
{
    const Readiness &r = inputs.readiness;
    // The test of r has to stand before the arrows, because reading through an empty optional is
    // undefined. A running operation blocks shipping whatever the measurement says.
    return !inputs.isWorking && r && r->isGitRepository && r->changedFileCount == 0 && r->branch && r->remote;
}

} // namespace

// False has two meanings, unmeasured or changed. A caller that must tell them apart tests
// readiness first, as pushDetail and headerPill do.
bool isClean(const Readiness &readiness) { return readiness && readiness->changedFileCount == 0; }

QString changedFilesLabel(const Readiness &readiness)
{
    const qint64 count = changedCount(readiness);
    return QString::number(count) + (count == 1 ? QStringLiteral(" changed file") : QStringLiteral(" changed files"));
}

bool stageIsComplete(const Readiness &readiness, ShipStage stage, ReviewState reviewState)
{
    // Also guards the push case below, which reads through readiness.
    if (!readiness)
        return false;
    const bool clean = isClean(readiness);
    switch (stage) {
    case ShipStage::review:
        // A clean tree has no diff left to read, so review counts as done even when reviewState is
        // not ready.
        return clean || reviewState == ReviewState::ready;
    case ShipStage::commit:
        return clean;
    case ShipStage::push:
        // Being 0 commits ahead is not enough: a branch without an upstream stays incomplete until
        // it has one.
        return clean && readiness->upstream && readiness->commitsAhead == 0;
    case ShipStage::pullRequest:
        return false;
    }
    // Reached only by a value outside the enumerators. Without a default label, compilers can warn
    // when a new stage is not handled above.
    return false;
}

// The first obstacle wins: no measurement, then no remote, then uncommitted files. pushNotice
// tests in the same order, so both texts speak of the same obstacle.
QString pushDetail(const Readiness &readiness)
{
    if (!readiness)
        return QStringLiteral("Checking your repository.");
    if (!readiness->remote)
        return QStringLiteral("This repository does not have a destination yet.");
    if (!isClean(readiness))
        return QStringLiteral("Finish the commit step first, then this branch will be ready to push.");
    const qint64 ahead = readiness->commitsAhead;
    // The remote was tested above, so it can be dereferenced here.
    if (ahead <= 0)
        return QStringLiteral("Your local branch is ready to sync with %1.").arg(*readiness->remote);
    // The plural s travels with the verb: 1 gives "1 local commit is ready to push." and 3 gives
    // "3 local commits are ready to push."
    return QString::number(ahead) + QStringLiteral(" local commit") +
           (ahead == 1 ? QStringLiteral(" is") : QStringLiteral("s are")) + QStringLiteral(" ready to push.");
}

// Names the first unmet need: the GitHub CLI, then a remote, then a clean tree. It does not look
// at the title or at running work, which enablement also weighs.
QString pullRequestDetail(const Readiness &readiness)
{
    if (!readiness)
        return QStringLiteral("Checking pull request readiness.");
    if (!readiness->githubCLIAvailable)
        return QStringLiteral("Sign in with the GitHub CLI (gh) before creating a pull request here.");
    if (!readiness->remote)
        return QStringLiteral("Connect and push this repository before opening a pull request.");
    if (!isClean(readiness))
        return QStringLiteral("Review, commit, and push your changes first.");
    return QStringLiteral("The title and summary are prepared from this session. Review them only if you need to "
                          "make an adjustment.");
}

Heading reviewHeading(const Readiness &readiness)
{
    if (isClean(readiness))
        return {QStringLiteral("Nothing waiting for review"),
                QStringLiteral("Your working tree is clean. You can continue to the next shipping step.")};
    return {QStringLiteral("Review ") + changedFilesLabel(readiness),
            QStringLiteral("Take one pass through the diff, then mark it reviewed when it matches your intent.")};
}

Heading commitHeading(const Readiness &readiness)
{
    if (isClean(readiness))
        return {QStringLiteral("Everything is committed"), QStringLiteral("There are no working-tree changes to commit.")};
    return {QStringLiteral("Capture this work in a commit"),
            QStringLiteral("Use a short message that describes the outcome, not the implementation steps.")};
}

Heading pushHeading(const Readiness &readiness)
{
    const bool hasRemote = readiness && readiness->remote;
    return {hasRemote ? QStringLiteral("Send your branch upstream") : QStringLiteral("Connect a remote to push"),
            pushDetail(readiness)};
}

Heading pullRequestHeading(const Readiness &readiness)
{
    return {QStringLiteral("Open a pull request"), pullRequestDetail(readiness)};
}

// Empty means there is nothing to warn about, or nothing measured yet; pushDetail covers the
// waiting time with its own text.
std::optional<Notice> pushNotice(const Readiness &readiness)
{
    if (!readiness)
        return std::nullopt;
    if (!readiness->remote)
        return Notice{QStringLiteral("info.circle"),
                      QStringLiteral("Add a Git remote in Terminal, then refresh this screen.")};
    if (!isClean(readiness))
        return Notice{QStringLiteral("arrow.left.circle"),
                      QStringLiteral("Commit your working-tree changes before pushing.")};
    return std::nullopt;
}

std::optional<PillText> headerPill(const Readiness &readiness)
{
    if (!readiness)
        return std::nullopt;
    if (isClean(readiness))
        return PillText{QStringLiteral("Clean"), true};
    return PillText{QString::number(readiness->changedFileCount) + QStringLiteral(" changed"), false};
}

PillText reviewStatePill(ReviewState reviewState)
{
    switch (reviewState) {
    case ReviewState::notRequested:
        return {QStringLiteral("Not reviewed"), false};
    case ReviewState::inProgress:
        return {QStringLiteral("Reviewing"), false};
    case ReviewState::needsAttention:
        return {QStringLiteral("Needs attention"), false};
    case ReviewState::ready:
        return {QStringLiteral("Ready to commit"), true};
    }
    // A value outside the enumerators gives an empty pill that is not ready.
    return {};
}

// Tests presence, not outcome. The text is not trimmed, which matches defaultPullRequestBody: one
// space counts as recorded in both.
PillText verificationPill(const QString &verification)
{
    if (verification.isEmpty())
        return {QStringLiteral("Verification not recorded"), false};
    return {QStringLiteral("Verification recorded"), true};
}

PillText pullRequestKindPill(bool draft)
{
    return draft ? PillText{QStringLiteral("Draft"), false} : PillText{QStringLiteral("Ready for review"), true};
}

QString stageName(ShipStage stage)
{
    switch (stage) {
    case ShipStage::review:
        return QStringLiteral("Review");
    case ShipStage::commit:
        return QStringLiteral("Commit");
    case ShipStage::push:
        return QStringLiteral("Push");
    case ShipStage::pullRequest:
        return QStringLiteral("Pull request");
    }
    return {};
}

QString stageSymbol(ShipStage stage)
{
    switch (stage) {
    case ShipStage::review:
        return QStringLiteral("doc.text.magnifyingglass");
    case ShipStage::commit:
        return QStringLiteral("checkmark.circle");
    case ShipStage::push:
        return QStringLiteral("arrow.up");
    case ShipStage::pullRequest:
        return QStringLiteral("arrow.triangle.pull");
    }
    return {};
}

// The pull request step has the longest name in stageName and gets 94; the other stages share 74.
int stepWidth(ShipStage stage) { return stage == ShipStage::pullRequest ? 94 : 74; }

Enablement enablement(const Inputs &inputs)
{
    const Readiness &r = inputs.readiness;
    // All switches start off, so the early return below disables every button.
    Enablement e;
    // Nothing reaches a folder the session does not have.
    if (!inputs.workspaceReady)
        return e;
    // The two review switches ignore isWorking and turnRunning, so changes can be read and marked
    // while the agent is still writing.
    e.reviewChanges = !isClean(r);
    e.markReviewed = inputs.reviewState != ReviewState::ready;
    // Commit needs more than 0 changed files where canShip needs exactly 0, so one readiness
    // cannot enable both commit and push. Trimming makes a message of spaces count as empty.
    e.commit = !inputs.isWorking && !inputs.turnRunning && r && r->isGitRepository && r->changedFileCount > 0 &&
               !inputs.commitMessage.trimmed().isEmpty();
    e.push = canShip(inputs);
    // canShip stands first because it proves that r has a value before githubCLIAvailable is read.
    e.pullRequest = canShip(inputs) && r->githubCLIAvailable && !inputs.pullRequestTitle.trimmed().isEmpty();
    return e;
}

// Looks at the turn alone; whether there is anything to commit is for the caller to test.
std::optional<QString> commitHint(const Inputs &inputs)
{
    if (inputs.turnRunning)
        return QStringLiteral("Wait for the agent's turn to finish.");
    return std::nullopt;
}

QString defaultPullRequestBody(const QString &title, const std::optional<SessionGoal> &goal,
                               const QString &verification)
{
    const QString summary = goal ? goal->text : title;
    const QString verified = verification.isEmpty() ? QStringLiteral("Verification not recorded.") : verification;
    return QStringLiteral("## Summary\n\n") + summary + QStringLiteral("\n\n## Verification\n\n") + verified;
}

} // namespace quelvar::ShipRules
