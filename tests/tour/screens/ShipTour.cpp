#include "Tour.h"

#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "views/ship/ShipCenter.h"

#include <atomic>

using namespace quelvar;
using namespace quelvar::tour;

namespace {

constexpr int W = ShipCenter::sheetWidth;
constexpr int H = ShipCenter::sheetHeight;
using ReviewState = SessionWorkState::ReviewState;

// A session of the application model on "quelvar", titled as real work.
std::shared_ptr<ChatSession> sessionIn(TourContext &c, ReviewState review)
{
    const QString path = c.repositoryPath(QStringLiteral("quelvar"));
    for (const Repository &repo : c.app().repositories()) {
        if (repo.path != path)
            continue;
        auto session = c.app().createSession(repo, false, true);
        session->setTitle(QStringLiteral("Make the settings page open without flicker"));
        session->mutateWorkState([review](SessionWorkState &s) {
            s.reviewState = review;
            // A review that needs attention counted its changed files, as
            // the session's refresh after a turn does; without a count the
            // session settles it as reviewed.
            if (review == ReviewState::needsAttention)
                s.sessionChangeCount = 3;
            s.verification = QStringLiteral("ctest -R Settings passes; opened the page 20 times without a flash.");
        });
        c.waitFor([&] { return session->branch().has_value(); });
        return session;
    }
    return nullptr;
}

ShipReadiness readiness(qint64 changed, bool remote, qint64 ahead, bool gh = true)
{
    ShipReadiness r;
    r.isGitRepository = true;
    r.branch = QStringLiteral("main");
    if (remote) {
        r.remote = QStringLiteral("origin");
        r.upstream = QStringLiteral("origin/main");
    }
    r.changedFileCount = changed;
    r.commitsAhead = ahead;
    r.githubCLIAvailable = gh;
    return r;
}

// Services that measure `before` until an action ran and `after` since,
// and answer every action with `outcome`; nothing reaches Git, `gh` or the
// desktop.
ShipCenterModel::Services fixed(ShipReadiness before, GitOutcome outcome = {},
                                std::optional<ShipReadiness> after = std::nullopt)
{
    auto acted = std::make_shared<std::atomic<bool>>(false);
    const ShipReadiness later = after.value_or(before);
    ShipCenterModel::Services s;
    s.readiness = [before, later, acted](const QString &) { return *acted ? later : before; };
    s.commitAll = [outcome, acted](const QString &, const QString &) {
        *acted = true;
        return outcome;
    };
    s.pushCurrentBranch = [outcome, acted](const QString &) {
        *acted = true;
        return outcome;
    };
    s.createPullRequest = [outcome, acted](const QString &, const QString &, const QString &, bool) {
        *acted = true;
        return outcome;
    };
    s.openURL = [](const QUrl &) {};
    s.record = [](ReliabilityTelemetry::EventName) {};
    return s;
}

ShipCenter *sheet(TourContext &c, ReviewState review, ShipCenterModel::Services services)
{
    auto session = sessionIn(c, review);
    auto *center = new ShipCenter(session.get(), [] {}, nullptr, std::move(services));
    return center;
}

// Shows `center`, lets it measure, then runs `act` and waits for its banner.
ShipCenter *afterAction(TourContext &c, ShipCenter *center, const std::function<void(ShipCenterModel &)> &act)
{
    center->show();
    c.waitFor([&] { return center->model().readiness().has_value(); });
    act(center->model());
    c.waitFor([&] { return center->model().resultMessage().has_value() && !center->model().isWorking(); });
    c.settle();
    return center;
}

} // namespace

// Without a session nothing is measured: the sheet stays as it first opens.
QUELVAR_TOUR_SCREEN("ship", "checking", W, H, [](TourContext &) -> QWidget * {
    return new ShipCenter(nullptr, [] {}, nullptr, fixed(readiness(0, true, 0)));
});

// A session whose worktree is not there: `state` sets why on the session
// itself, so no Git runs; nothing is measured and the notice stands in the
// stages' place.
static ShipCenter *withoutWorktree(TourContext &c, const std::function<void(ChatSession &)> &state)
{
    auto session = sessionIn(c, ReviewState::notRequested);
    state(*session);
    auto *center = new ShipCenter(session.get(), [] {}, nullptr, fixed(readiness(3, true, 0)));
    center->model().refresh();
    return center;
}

// The worktree is still being made.
QUELVAR_TOUR_SCREEN("ship", "preparing", W, H, [](TourContext &c) -> QWidget * {
    return withoutWorktree(c, [](ChatSession &s) { s.setWorkspacePreparationInProgress(true); });
});

// The guided session's worktree could not be made: the sheet says what to
// do next. Such a session reads no branch (its checkout's is not its own).
QUELVAR_TOUR_SCREEN("ship", "worktree-failed", W, H, [](TourContext &c) -> QWidget * {
    return withoutWorktree(c, [](ChatSession &s) {
        s.setIsolationFailed(true);
        s.setBranch(std::nullopt);
    });
});

QUELVAR_TOUR_SCREEN("ship", "review", W, H, [](TourContext &c) -> QWidget * {
    return sheet(c, ReviewState::needsAttention, fixed(readiness(3, true, 0)));
});

// A verification that opens with blank lines and parts its reason from its
// first line by one, with Windows line ends: both lines show.
QUELVAR_TOUR_SCREEN("ship", "review-verification-lines", W, H, [](TourContext &c) -> QWidget * {
    auto session = sessionIn(c, ReviewState::needsAttention);
    session->mutateWorkState([](SessionWorkState &s) {
        s.verification = QStringLiteral("\r\n\r\nctest -R Settings passes.\r\n\r\nOpened the page 20 times "
                                        "without a flash; the first paint took 180 ms on the slowest of the three "
                                        "machines tried.");
    });
    return new ShipCenter(session.get(), [] {}, nullptr, fixed(readiness(3, true, 0)));
});

QUELVAR_TOUR_SCREEN("ship", "commit", W, H, [](TourContext &c) -> QWidget * {
    return sheet(c, ReviewState::ready, fixed(readiness(3, true, 0)));
});

QUELVAR_TOUR_SCREEN("ship", "push-no-remote", W, H, [](TourContext &c) -> QWidget * {
    return sheet(c, ReviewState::ready, fixed(readiness(0, false, 2)));
});

QUELVAR_TOUR_SCREEN("ship", "push-ahead", W, H, [](TourContext &c) -> QWidget * {
    return sheet(c, ReviewState::ready, fixed(readiness(0, true, 1)));
});

QUELVAR_TOUR_SCREEN("ship", "pull-request-no-gh", W, H, [](TourContext &c) -> QWidget * {
    return sheet(c, ReviewState::ready, fixed(readiness(0, true, 0, false)));
});

QUELVAR_TOUR_SCREEN("ship", "pull-request-details", W, H, [](TourContext &c) -> QWidget * {
    ShipCenter *center = sheet(c, ReviewState::ready, fixed(readiness(0, true, 0)));
    center->model().setShowPullRequestDetails(true);
    return center;
});

QUELVAR_TOUR_SCREEN("ship", "commit-succeeded", W, H, [](TourContext &c) -> QWidget * {
    const GitOutcome committed{true, QStringLiteral("[main 3f2a9c1] Make the settings page open without flicker\n"
                                                    " 2 files changed, 14 insertions(+), 9 deletions(-)")};
    // After the commit the folder is clean with one commit ahead.
    ShipCenter *center = sheet(c, ReviewState::ready, fixed(readiness(3, true, 0), committed, readiness(0, true, 1)));
    return afterAction(c, center, [](ShipCenterModel &m) {
        m.selectStage(ShipStage::commit);
        m.runCommit();
    });
});

QUELVAR_TOUR_SCREEN("ship", "push-failed", W, H, [](TourContext &c) -> QWidget * {
    const GitOutcome refused{false, QStringLiteral("To github.test:acme/quelvar.git\n ! [rejected]        main -> main "
                                                   "(fetch first)\nerror: failed to push some refs to "
                                                   "'github.test:acme/quelvar.git'")};
    ShipCenter *center = sheet(c, ReviewState::ready, fixed(readiness(0, true, 1), refused));
    return afterAction(c, center, [](ShipCenterModel &m) { m.runPush(); });
});
