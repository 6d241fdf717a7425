/*
 * Checks which stage of the first run a user is shown, when a starter task may run, how the pinned
 * session is found, and how a starter prompt sets up a session. FakeSession stands in for the live
 * session: its public fields are set directly to build a state, and its setters log their names so
 * that the order of calls can be compared. The stage and canRunTask tests feed it through tables
 * of states. The starter prompt test reads back the log, the resulting values and the number of
 * saves.
 */
#include "core/FirstRunJourney.h"
#include "core/StarterPromptApply.h"

#include "core/Repository.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

using namespace quelvar;

namespace {

// A session that records what is done to it and otherwise behaves as the
// live session does for these calls.
class FakeSession final : public ChatSessionInterface {
public:
    QUuid id() const override { return m_id; }
    const QList<TimelineEntry> &entries() const override { return entryList; }
    SessionStatus status() const override { return statusValue; }
    const SessionWorkState &workState() const override { return work; }
    int changedFileCount() const override { return changedFiles; }
    std::optional<QString> worktreePath() const override { return worktree; }
    bool workspacePreparationInProgress() const override { return preparing; }

    SandboxMode sandbox() const override { return sandboxValue; }
    // Logged, but not counted as a save, and the same goes for setApprovalPolicy. The new value
    // counts as saved with a later setter that does save.
    void setSandbox(SandboxMode mode) override
    {
        calls.push_back("setSandbox");
        sandboxValue = mode;
    }
    ApprovalPolicy approvalPolicy() const override { return policy; }
    void setApprovalPolicy(ApprovalPolicy p) override
    {
        calls.push_back("setApprovalPolicy");
        policy = p;
    }
    // The profile brings its own approval policy and overwrites the one set before, so a policy
    // assigned earlier lasts only if the profile maps to the same one.
    void setTrustProfile(TrustProfile profile) override
    {
        calls.push_back("setTrustProfile");
        trust = profile;
        policy = approvalPolicyFor(profile);
        ++saves;
    }
    // The name is trimmed first and then cut to 80 characters, so leading blanks don't use up the
    // limit.
    void rename(const QString &name) override
    {
        calls.push_back("rename");
        title = name.trimmed().left(80);
        ++saves;
    }
    void setAcceptanceCriteria(const QString &criteria) override
    {
        calls.push_back("setAcceptanceCriteria");
        work.acceptanceCriteria = criteria;
        ++saves;
    }

    QList<TimelineEntry> entryList;
    SessionStatus statusValue = SessionStatus::idle;
    SessionWorkState work;
    int changedFiles = 0;
    std::optional<QString> worktree;
    bool preparing = false;
    SandboxMode sandboxValue = SandboxMode::workspaceWrite;
    ApprovalPolicy policy = ApprovalPolicy::onRequest;
    // Empty until setTrustProfile is called, which tells a profile that was set from one that was
    // never touched.
    std::optional<TrustProfile> trust;
    QString title;
    // Setter names in the order of the calls. Tests compare the whole list, so an extra, missing
    // or swapped call shows up.
    std::vector<std::string> calls;
    // Raised by setTrustProfile, rename and setAcceptanceCriteria, once per call.
    int saves = 0;

private:
    QUuid m_id = QUuid::createUuid();
};

using Stage = FirstRunJourney::Stage;
using Review = SessionWorkState::ReviewState;

const QList<Repository> kOneRepository = {Repository::fromPath("/work/app")};

// The single UserEntry is what makes the session count as having a prompt; the three arguments
// then decide the stage.
FakeSession sessionWithPrompt(SessionStatus status, Review review, int changedFiles)
{
    FakeSession s;
    s.entryList.append(std::make_shared<UserEntry>("do the task"));
    s.statusValue = status;
    s.work.reviewState = review;
    s.changedFiles = changedFiles;
    return s;
}

} // namespace

TEST(FirstRunJourney, StageFollowsTheFirstRuleThatHolds)
{
    // The status is running, yet the expected stage is firstTask, because a note is not a prompt
    // and a session without one has not started its task.
    FakeSession onlyNotes;
    onlyNotes.entryList.append(std::make_shared<NoteEntry>("Welcome.", "info.circle"));
    onlyNotes.statusValue = SessionStatus::running;

    struct Case {
        const char *name;
        bool hasRepository;
        std::optional<FakeSession> session;
        Stage expected;
    };
    // Rows are built so that an earlier rule has to win over a later one. The failed turn has
    // three changes needing attention and would be review if failure were not tested first. The
    // idle session with its review still inProgress stays in working, since its changes are not
    // known yet. Counts of 0 and -1 both skip review and go to ship.
    const std::vector<Case> cases = {
        {"no repository, even with a running session", false,
         sessionWithPrompt(SessionStatus::running, Review::inProgress, 3), Stage::chooseRepository},
        {"no pinned session", true, std::nullopt, Stage::firstTask},
        {"only notes, no prompt sent", true, std::move(onlyNotes), Stage::firstTask},
        {"first turn failed", true, sessionWithPrompt(SessionStatus::failed, Review::needsAttention, 3),
         Stage::firstTask},
        {"turn running", true, sessionWithPrompt(SessionStatus::running, Review::notRequested, 0), Stage::working},
        {"completed but not measured yet", true, sessionWithPrompt(SessionStatus::idle, Review::inProgress, 3),
         Stage::working},
        {"changes awaiting review", true, sessionWithPrompt(SessionStatus::idle, Review::needsAttention, 3),
         Stage::review},
        {"changes marked reviewed", true, sessionWithPrompt(SessionStatus::idle, Review::ready, 3), Stage::ship},
        {"no changed file", true, sessionWithPrompt(SessionStatus::idle, Review::needsAttention, 0), Stage::ship},
        {"negative count counts as none", true, sessionWithPrompt(SessionStatus::idle, Review::notRequested, -1),
         Stage::ship},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The pointer refers to the session held in the case, which outlives the call; null stands
        // for no pinned session.
        const ChatSessionInterface *session = c.session ? &*c.session : nullptr;
        const QList<Repository> repositories = c.hasRepository ? kOneRepository : QList<Repository>{};
        EXPECT_EQ(FirstRunJourney::stage(repositories, session), c.expected);
    }
}

TEST(FirstRunJourney, TaskRunsOnlyInAReadyWritableWorktree)
{
    struct Case {
        const char *name;
        std::optional<QString> worktree;
        SandboxMode sandbox;
        bool preparing;
        bool expected;
    };
    // The first row meets all the conditions, and each later row spoils one of them. Full access
    // is refused just as read only is, so the sandbox must be exactly workspaceWrite, and an empty
    // path counts as no worktree.
    const std::vector<Case> cases = {
        {"ready worktree", QString("/w/app-1"), SandboxMode::workspaceWrite, false, true},
        {"no worktree", std::nullopt, SandboxMode::workspaceWrite, false, false},
        {"empty worktree path", QString(""), SandboxMode::workspaceWrite, false, false},
        {"full access", QString("/w/app-1"), SandboxMode::dangerFullAccess, false, false},
        {"read only", QString("/w/app-1"), SandboxMode::readOnly, false, false},
        {"still being prepared", QString("/w/app-1"), SandboxMode::workspaceWrite, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        FakeSession s;
        s.worktree = c.worktree;
        s.sandboxValue = c.sandbox;
        s.preparing = c.preparing;
        EXPECT_EQ(FirstRunJourney::canRunTask(&s), c.expected);
    }
    EXPECT_FALSE(FirstRunJourney::canRunTask(nullptr));
}

// The search works on a container of shared or raw pointers and returns the container's own
// pointer type, null when the id is missing or unknown.
TEST(FirstRunJourney, PinnedSessionIsTheFirstWithTheId)
{
    auto a = std::make_shared<FakeSession>();
    auto b = std::make_shared<FakeSession>();
    const std::vector<std::shared_ptr<FakeSession>> sessions = {a, b};
    // b is the second element, so the search has to go past a session with another id.
    EXPECT_EQ(FirstRunJourney::pinnedSession(b->id(), sessions), b);
    EXPECT_EQ(FirstRunJourney::pinnedSession(QUuid::createUuid(), sessions), nullptr);
    EXPECT_EQ(FirstRunJourney::pinnedSession(std::nullopt, sessions), nullptr);

    const QList<FakeSession *> raw = {a.get(), b.get()};
    EXPECT_EQ(FirstRunJourney::pinnedSession(a->id(), raw), a.get());
}

TEST(StarterPromptApply, ConfiguresTheSessionInOrder)
{
    const auto &suggestions = StarterPrompt::suggestions();
    const auto review = std::find_if(suggestions.begin(), suggestions.end(),
                                     [](const StarterPrompt &p) { return p.id == "review-changes"; });
    // The iterator is dereferenced below, so the test must stop here if the suggestion is gone.
    ASSERT_NE(review, suggestions.end());

    FakeSession s;
    // Both start values differ from what the suggestion asks for, so both setters have to be
    // called.
    s.sandboxValue = SandboxMode::workspaceWrite;
    s.policy = ApprovalPolicy::never;
    applyStarterPrompt(*review, s);
    EXPECT_EQ(s.sandboxValue, SandboxMode::readOnly);
    // setTrustProfile runs after setApprovalPolicy and writes the policy again, so this is the
    // value that the balanced profile stands for.
    EXPECT_EQ(s.policy, ApprovalPolicy::onRequest);
    EXPECT_EQ(s.trust, TrustProfile::balanced);
    EXPECT_EQ(s.title, "Review Changes");
    EXPECT_EQ(s.work.acceptanceCriteria, review->acceptanceCriteria);
    EXPECT_EQ(s.calls, (std::vector<std::string>{"setSandbox", "setApprovalPolicy", "setTrustProfile", "rename",
                                                 "setAcceptanceCriteria"}));

    // Settings that already match are not assigned, but the trust profile
    // always is, so the session saves them with the rest.
    FakeSession matching;
    matching.sandboxValue = review->sandbox;
    matching.policy = review->approvalPolicy;
    applyStarterPrompt(*review, matching);
    EXPECT_EQ(matching.calls, (std::vector<std::string>{"setTrustProfile", "rename", "setAcceptanceCriteria"}));
    // One save for each of the three calls left: the profile, the name and the criteria.
    EXPECT_EQ(matching.saves, 3);
    EXPECT_TRUE(matching.entryList.isEmpty()); // the prompt is not sent
}
