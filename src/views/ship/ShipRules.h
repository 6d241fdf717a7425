#pragma once

#include "core/SessionGoal.h"
#include "core/SessionWorkState.h"
#include "core/ShipStage.h"

#include <QString>

#include <optional>

// What the ship center shows and allows for a readiness: completion of each
// stage, the explanatory texts, the button rules and the default pull-request
// body. Pure functions, no widgets; `std::nullopt` is "not measured yet".
namespace quelvar::ShipRules {

using Readiness = std::optional<ShipReadiness>;
using ReviewState = SessionWorkState::ReviewState;

// Measured, and no uncommitted file.
bool isClean(const Readiness &readiness);

// "1 changed file", "0 changed files", "12 changed files".
QString changedFilesLabel(const Readiness &readiness);

// Review: clean or reviewed; commit: clean; push: clean, an upstream and
// nothing ahead; pull request: never. Nothing is complete before a readiness.
bool stageIsComplete(const Readiness &readiness, ShipStage stage, ReviewState reviewState);

QString pushDetail(const Readiness &readiness);
QString pullRequestDetail(const Readiness &readiness);

struct Heading {
    QString title;
    QString detail;
    bool operator==(const Heading &) const = default;
};
Heading reviewHeading(const Readiness &readiness);
Heading commitHeading(const Readiness &readiness);
Heading pushHeading(const Readiness &readiness);
Heading pullRequestHeading(const Readiness &readiness);

// A symbol beside a line of text.
struct Notice {
    QString symbol;
    QString text;
    bool operator==(const Notice &) const = default;
};
// Under the push stage's branch and remote: no remote, or changes to commit.
std::optional<Notice> pushNotice(const Readiness &readiness);

// A status pill's text and whether it reads as ready.
struct PillText {
    QString text;
    bool ready = false;
    bool operator==(const PillText &) const = default;
};
// The header's "3 changed" or "Clean"; none before a readiness.
std::optional<PillText> headerPill(const Readiness &readiness);
PillText reviewStatePill(ReviewState reviewState);
PillText verificationPill(const QString &verification);
PillText pullRequestKindPill(bool draft);

QString stageName(ShipStage stage);
// The symbol a stage's step shows while it is not complete.
QString stageSymbol(ShipStage stage);
int stepWidth(ShipStage stage);

// Everything the button rules read.
struct Inputs {
    Readiness readiness;
    ReviewState reviewState = ReviewState::notRequested;
    bool isWorking = false;
    bool turnRunning = false; // the session's agent turn is in progress
    QString commitMessage;
    QString pullRequestTitle;
    bool workspaceReady = true; // the session's own folder is there (no worktree being made or gone)
};

struct Enablement {
    bool reviewChanges = false;
    bool markReviewed = false;
    bool commit = false;
    bool push = false;
    bool pullRequest = false;
    bool operator==(const Enablement &) const = default;
};
Enablement enablement(const Inputs &inputs);

// Why "Commit Changes" is off although the tree has changes to commit:
// a commit while the agent writes would take half its work.
std::optional<QString> commitHint(const Inputs &inputs);

// "## Summary\n\n<goal text, else title>\n\n## Verification\n\n<verification,
// else "Verification not recorded.">". A paused or empty goal still counts;
// a verification of spaces is a verification.
QString defaultPullRequestBody(const QString &title, const std::optional<SessionGoal> &goal,
                               const QString &verification);

} // namespace quelvar::ShipRules
