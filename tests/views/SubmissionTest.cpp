/*
 * Drives a composer's submission object against a real chat session and a fake agent, and checks
 * where each draft ends up: a client call, an action, a prompt, a queued message, or back in the
 * composer with a note. A test puts text into the session's draft, calls submit, then reads the
 * draft, the recorded calls and the timeline. The session, app and menus come from the fixture and
 * are shared by the submission built on them, so a test that swaps the session must build a new
 * submission too. A started turn has to finish before the next draft is sent, because a running
 * session queues instead.
 */
#include "ComposerFixture.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QDir>
#include <QTemporaryDir>
#include <QUrl>

using namespace quelvar;
using namespace quelvar::test;

namespace {

class SubmissionTest : public ComposerFixture {
protected:
    // An empty effort list leaves the capabilities unset altogether, which is a different model
    // from one that declares efforts and supports none. The window is passed through as given, so
    // nullopt means the model states no limit.
    static BrenvaldiumModel model(const QString &id, std::optional<qint64> window = std::nullopt,
                                  std::vector<ReasoningEffort> efforts = {})
    {
        BrenvaldiumModel m;
        m.id = id;
        m.maxInputTokens = window;
        if (!efforts.empty()) {
            using Caps = BrenvaldiumModel::Capabilities;
            Caps caps;
            caps.effort = Caps::EffortCapability();
            caps.effort->supported = true;
            // An effort missing from the list becomes nullopt rather than a flag holding false.
            // With {low, medium}, low and medium get Flag{true} and high stays empty.
            const auto flag = [&](ReasoningEffort e) {
                return std::find(efforts.begin(), efforts.end(), e) != efforts.end()
                           ? std::optional<Caps::Flag>(Caps::Flag{true})
                           : std::nullopt;
            };
            caps.effort->low = flag(ReasoningEffort::low);
            caps.effort->medium = flag(ReasoningEffort::medium);
            caps.effort->high = flag(ReasoningEffort::high);
            m.capabilities = caps;
        }
        return m;
    }

    // Submits `draft` and waits for the turn it may start.
    void submitDraft(const QString &draft)
    {
        // Counted before the submit, so the wait below is for one run more than there was, even
        // when earlier drafts in the same test have already started runs.
        const int before = fake.runs().size();
        session->setDraft(draft);
        submission->submit();
        // A draft that is handled as a command, or refused, leaves the session idle and there is
        // nothing to wait for. The assertions inside return from this helper only, so the calling
        // test carries on after a failure here.
        if (session->status() == SessionStatus::running) {
            ASSERT_TRUE(fake.waitForRuns(before + 1));
            ASSERT_TRUE(waitForIdle());
        }
    }

    // Entries of the timeline as "kind: text" lines.
    QStringList timeline() const
    {
        // Entries that are neither notes nor user messages are skipped, so an index into the
        // result counts only those two kinds and not positions in the session's timeline.
        QStringList out;
        for (const TimelineEntry &entry : session->entries()) {
            if (const auto *note = entry.as<NoteEntry>())
                out << QStringLiteral("note: ") + note->text();
            else if (const auto *user = entry.as<UserEntry>())
                out << QStringLiteral("user: ") + user->text();
        }
        return out;
    }
};

// The trailing space is part of the template: words typed after the command are appended directly
// to it. A bare /plan is expected without that space, hence the trimmed() in the prompt test.
const QString planTemplate = QStringLiteral("Before making any changes, think through and lay out a concise "
                                            "step-by-step plan for: ");

} // namespace

TEST_F(SubmissionTest, ClientCommandsAndActionsClearTheDraft)
{
    using C = SlashCommand::ClientID;
    // The table covers how the command word is read: case does not matter, leading blanks are
    // ignored and the words after it are trimmed, so "  /GOAL  resume " yields "resume". With no
    // words the arguments are empty, and the call is still made.
    const struct {
        const char *draft;
        C id;
        const char *args;
    } cases[] = {
        {"/goal ship it", C::goal, "ship it"},
        {"/Goal", C::goal, ""},
        {"  /GOAL  resume ", C::goal, "resume"},
        {"/btw what about tests", C::side, "what about tests"},
    };
    for (const auto &c : cases) {
        clientCalls.clear();
        session->setDraft(QString::fromUtf8(c.draft));
        submission->submit();
        // Asserted rather than expected, because the next lines index the first element.
        ASSERT_EQ(clientCalls.size(), 1u) << c.draft;
        EXPECT_EQ(clientCalls[0].id, c.id) << c.draft;
        EXPECT_EQ(clientCalls[0].args, QString::fromUtf8(c.args)) << c.draft;
        EXPECT_EQ(session->draft(), QString()) << c.draft;
    }

    // An action ignores its words; the model picker opens before a thread.
    session->setDraft(QStringLiteral("/model extra words"));
    submission->submit();
    // The action list is not cleared during the loop above, so a size of one also shows that none
    // of the client commands raised an action.
    ASSERT_EQ(actionCalls.size(), 1u);
    EXPECT_EQ(actionCalls[0], SlashCommand::ActionID::model);
    EXPECT_TRUE(showModelPicker);
    EXPECT_EQ(session->draft(), QString());
    EXPECT_TRUE(fake.runs().isEmpty());
    EXPECT_TRUE(session->entries().isEmpty());
}

TEST_F(SubmissionTest, PromptsReachTheAgentAsExpanded)
{
    // Only known command words are expanded; "/unknownword do it" goes out unchanged. Words after
    // /plan are appended to its template, while words after /review follow its text after a blank
    // line.
    const struct {
        const char *draft;
        QString sent;
    } cases[] = {
        {"/unknownword do it", QStringLiteral("/unknownword do it")},
        {"  /plan    fix the tests   ", planTemplate + QStringLiteral("fix the tests")},
        {"/plan", planTemplate.trimmed()},
        {"/review auth module",
         QStringLiteral("Review my current working-tree changes. List any bugs, risks, or improvements grouped "
                        "by severity, and cite file:line.\n\nauth module")},
    };
    QStringList expected;
    for (const auto &c : cases) {
        // Each turn is waited for here. Without that, the second draft would meet a running
        // session and be queued instead of starting its own run.
        submitDraft(QString::fromUtf8(c.draft));
        expected << c.sent;
        EXPECT_EQ(session->draft(), QString()) << c.draft;
    }
    // The whole lists are compared once they are equally long, which checks the order of the
    // prompts as well as their text.
    ASSERT_TRUE(waitUntil([&] { return prompts().size() == expected.size(); }));
    EXPECT_EQ(prompts(), expected);
}

TEST_F(SubmissionTest, CustomCommandsExpandAndNeverShadowABuiltin)
{
    // The first command shares its name with a built-in one, which sets up the clash tested below.
    // The second uses $ARGUMENTS twice, so replacing just the first occurrence would fail.
    slash.setCustomCommands({
        SlashCommand(QStringLiteral("review"), QStringLiteral("Team review"), QStringLiteral("doc.text"),
                     SlashCommand::Custom{QStringLiteral("Team review checklist.")}, SlashCommand::Source::codexPrompts),
        SlashCommand(QStringLiteral("ship"), QStringLiteral("Ship it"), QStringLiteral("doc.text"),
                     SlashCommand::Custom{QStringLiteral("Ship $ARGUMENTS now; $ARGUMENTS!")},
                     SlashCommand::Source::claudeCommands),
    });
    // Chosen from the menu: the custom review fills its template.
    session->setDraft(QStringLiteral("anything"));
    // Accepting takes the command object itself, so no name lookup can divert it to the built-in
    // review. The template without $ARGUMENTS replaces the draft, while the ship command leaves
    // "/ship " with a space, ready for its words.
    submission->acceptSlash(slash.customCommands()[0]);
    EXPECT_EQ(session->draft(), QStringLiteral("Team review checklist."));
    submission->acceptSlash(slash.customCommands()[1]);
    EXPECT_EQ(session->draft(), QStringLiteral("/ship "));

    // The extra blanks around the argument are dropped before it is filled in: "  v2 " becomes
    // "v2" in both places, giving "Ship v2 now; v2!".
    submitDraft(QStringLiteral("/ship  v2 "));
    // Typed: the built-in review wins.
    submitDraft(QStringLiteral("/review"));
    ASSERT_TRUE(waitUntil([&] { return prompts().size() == 2; }));
    EXPECT_EQ(prompts().at(0), QStringLiteral("Ship v2 now; v2!"));
    EXPECT_TRUE(prompts().at(1).startsWith(QStringLiteral("Review my current working-tree changes.")));
}

TEST_F(SubmissionTest, AcceptingCommandsFillsTheDraft)
{
    // The lookup result is dereferenced without a check, so a name added to the table must be that
    // of a built-in command.
    const auto builtin = [](const char *name) { return *SlashRegistry::command(QString::fromUtf8(name), SlashRegistry::builtins()); };
    // Three outcomes of accepting a built-in: goal and plan leave the command word with a space
    // for more words, review puts its full prompt in the draft for editing, and diff acts at once
    // and leaves the draft empty.
    const struct {
        const char *name;
        QString draft;
    } cases[] = {
        {"goal", QStringLiteral("/goal ")},
        {"plan", QStringLiteral("/plan ")},
        {"review", QStringLiteral("Review my current working-tree changes. List any bugs, risks, or improvements "
                                  "grouped by severity, and cite file:line.")},
        {"diff", QString()},
    };
    for (const auto &c : cases) {
        session->setDraft(QStringLiteral("/"));
        slash.update(session->draft());
        submission->acceptSlash(builtin(c.name));
        EXPECT_EQ(session->draft(), c.draft) << c.name;
        EXPECT_FALSE(slash.isOpen()) << c.name;
    }
    // Comparing the whole vector shows that diff raised its action exactly once and that the other
    // three raised none. Accepting a command also never starts a run here.
    EXPECT_EQ(actionCalls, std::vector<SlashCommand::ActionID>{SlashCommand::ActionID::diff});
    EXPECT_TRUE(fake.runs().isEmpty());
}

TEST_F(SubmissionTest, AcceptingAMentionReplacesTheTypedWord)
{
    mention.setFiles({QStringLiteral("docs/readme.md")});
    // The typed word goes together with its @ sign, and a space follows the path so that typing
    // can go on: "open the @doc" becomes "open the docs/readme.md ".
    session->setDraft(QStringLiteral("open the @doc"));
    mention.update(session->draft());
    ASSERT_TRUE(mention.isOpen());
    submission->acceptMention(QStringLiteral("docs/readme.md"));
    EXPECT_EQ(session->draft(), QStringLiteral("open the docs/readme.md "));
    EXPECT_FALSE(mention.isOpen());

    // No mention being typed: the draft stays, the menu closes.
    mention.update(QStringLiteral("@d"));
    // The menu was fed "@d" but the draft ends in a finished path and a space. The draft staying
    // as it is shows that the word to replace is looked for in the draft, not in the text the menu
    // last saw.
    submission->acceptMention(QStringLiteral("docs/readme.md"));
    EXPECT_EQ(session->draft(), QStringLiteral("open the docs/readme.md "));
    EXPECT_FALSE(mention.isOpen());
}

TEST_F(SubmissionTest, MissingKeyOrAgentPostsOneNoteAndKeepsTheDraft)
{
    app->setResolvedCodexPath(std::nullopt);
    session->setDraft(QStringLiteral("/plan cache it"));
    submission->submit();
    EXPECT_EQ(notes(), QStringList{QStringLiteral("The bundled agent runtime isn't ready. Check Settings, then try again.")});
    // The template stays expanded.
    EXPECT_EQ(session->draft(), planTemplate + QStringLiteral("cache it"));

    // Without a key (a fresh launch with none): the key is named first, once.
    app->setResolvedCodexPath(FakeAgent::executable());
    // Cleared before the new app is made, so that it comes up without a key, and restored when the
    // test ends.
    ScopedEnv noKey("BRENVALDIUM_API_KEY", std::nullopt);
    auto keyless = makeApp();
    keyless->setRoute(AppModel::Route::main);
    // Uses the fixture's session with a different app, so its notes join the one already in that
    // timeline.
    ComposerSubmission withoutKey(*session, *keyless, slash, mention);
    session->setDraft(QStringLiteral("hello"));
    withoutKey.submit();
    // The second submit must add nothing. Skipping the first note, which is about the agent, has
    // to leave exactly one about the key.
    withoutKey.submit();
    EXPECT_EQ(notes().mid(1), QStringList{QStringLiteral(
                                  "Quelvar couldn't read your API key. Re-save it in Settings, then try again.")});
    EXPECT_EQ(session->draft(), QStringLiteral("hello"));
    EXPECT_TRUE(fake.runs().isEmpty());
}

// Whatever the reason the session refuses the prompt, the text and the
// images stay in the composer, and the session says why.
TEST_F(SubmissionTest, ARefusedSendKeepsTheDraftAndItsAttachments)
{
    // Declared before the cases because their lambdas hold it by reference, and its folder has to
    // exist until the last session has been tried.
    QTemporaryDir scratch;
    // A worktree Git was stopped while making: its folder names an
    // administrative folder that is still locked "initializing".
    const auto unfinished = [&] {
        // Built only when its case runs. Both files are flushed and closed as the lambda returns,
        // so their contents are on disk before the session is given the path.
        const QString folder = scratch.filePath(QStringLiteral("half-made"));
        const QString admin = scratch.filePath(QStringLiteral("admin"));
        QDir().mkpath(folder);
        QDir().mkpath(admin);
        QFile dotGit(folder + QStringLiteral("/.git"));
        EXPECT_TRUE(dotGit.open(QIODevice::WriteOnly));
        dotGit.write("gitdir: " + admin.toUtf8() + "\n");
        QFile locked(admin + QStringLiteral("/locked"));
        EXPECT_TRUE(locked.open(QIODevice::WriteOnly));
        locked.write("initializing\n");
        return folder;
    };
    const struct {
        const char *name;
        std::function<void(ChatSession &)> make;
        // False for the session that was shut down: it keeps the draft like the others but adds no
        // note.
        bool saysWhy;
    } cases[] = {
        {"its worktree is gone",
         [&](ChatSession &s) { s.setWorktreePath(scratch.filePath(QStringLiteral("gone"))); }, true},
        {"its worktree is unfinished", [&](ChatSession &s) { s.setWorktreePath(unfinished()); }, true},
        {"it was shut down", [](ChatSession &s) { s.shutdown(); }, false},
    };
    // No such image is created. The list has only to come back equal, so the URL alone is enough.
    const QList<QUrl> images{QUrl::fromLocalFile(scratch.filePath(QStringLiteral("shot.png")))};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case gets its own session, since each one is put into a state that refuses
        // prompts.
        auto refusing = app->createSession(addFolder(QStringLiteral("refusing")), false, true);
        refusing->setEngineKind(EngineKind::exec);
        refusing->setSandbox(SandboxMode::readOnly);
        c.make(*refusing);
        ComposerSubmission submit(*refusing, *app, slash, mention);
        // The blanks around the text show that the draft is kept exactly as typed, not in the
        // trimmed form a sent message takes.
        refusing->setDraft(QStringLiteral("  fix the parser  "));
        refusing->setDraftAttachments(images);
        submit.submit();
        EXPECT_EQ(refusing->draft(), QStringLiteral("  fix the parser  "));
        EXPECT_EQ(refusing->draftAttachments(), images);
        EXPECT_EQ(refusing->status(), SessionStatus::idle);
        // A refused prompt must not appear as a user message, or the timeline would show something
        // the agent never received.
        bool prompted = false;
        bool noted = false;
        for (const TimelineEntry &entry : refusing->entries()) {
            prompted = prompted || entry.kind() == TimelineEntry::Kind::user;
            noted = noted || entry.kind() == TimelineEntry::Kind::note;
        }
        EXPECT_FALSE(prompted);
        EXPECT_EQ(noted, c.saysWhy);
        refusing->shutdown();
    }
    EXPECT_TRUE(fake.runs().isEmpty());
}

TEST_F(SubmissionTest, WhileRunningTheMessageIsQueuedWithoutRouting)
{
    // Has to come before the first submit, so that its turn stays open until the gate is opened at
    // the end and the second message meets a running session.
    holdTurns();
    session->setAutoRoute(true);
    session->setDraft(QStringLiteral("first request to implement the parser"));
    submission->submit();
    ASSERT_EQ(session->status(), SessionStatus::running);
    // Taken after the first submit, so a note about routing that message is already counted. "hi"
    // is a prompt the router would comment on, so an unchanged count shows the queued message was
    // not routed.
    const int notesBefore = static_cast<int>(notes().size());
    session->setDraft(QStringLiteral("  hi  "));
    session->setDraftAttachments({QUrl::fromLocalFile(QStringLiteral("/tmp/a.png"))});
    submission->submit();
    ASSERT_EQ(session->queue().size(), 1);
    EXPECT_EQ(session->queue().at(0).text, QStringLiteral("hi"));
    EXPECT_EQ(session->queue().at(0).attachments.size(), 1);
    EXPECT_EQ(notes().size(), notesBefore);
    EXPECT_EQ(session->draft(), QString());
    EXPECT_TRUE(session->draftAttachments().isEmpty());
    // The held turn can end only after this, so the waits for the run and for the idle session
    // must follow it.
    fake.openGate(QStringLiteral("go"));
    ASSERT_TRUE(fake.waitForRuns(1));
    ASSERT_TRUE(waitForIdle());
}

TEST_F(SubmissionTest, TheAutoRouterPicksAndExplainsBeforeTheSend)
{
    // Two characters go to the mini model, 300 characters to the default, and an empty catalog
    // falls back to the default even for a short prompt. The notes give the model's name without
    // its "vendor/" prefix.
    const struct {
        QList<BrenvaldiumModel> catalog;
        QString prompt;
        const char *model;
        const char *note;
    } cases[] = {
        {{model("vendor/big"), model("vendor/x-mini")}, QStringLiteral("hi"), "vendor/x-mini",
         "Auto-router picked x-mini — Light ask — routed to a fast, cheap model."},
        {{model("vendor/big"), model("vendor/x-mini")}, QString(300, u'a'), "vendor/big",
         "Auto-router picked big — Looks like real work — using your default model."},
        {{}, QStringLiteral("hello"), "vendor/big", "Auto-router picked big — No lighter model found — using your default."},
    };
    for (const auto &c : cases) {
        session = app->createSession(addFolder(QStringLiteral("routed")), false, true);
        session->setEngineKind(EngineKind::exec);
        session->setSandbox(SandboxMode::readOnly);
        // A model that no case expects, so the final model ID can only match if the router
        // replaced this one.
        session->setModelID(QStringLiteral("vendor/other"));
        session->setAutoRoute(true);
        app->setModels(c.catalog);
        // The submission is tied to the session it was built with, so the fixture's one would
        // still be sending to the previous session.
        submission = std::make_unique<ComposerSubmission>(*session, *app, slash, mention);
        submitDraft(c.prompt);
        EXPECT_EQ(session->modelID(), QString::fromUtf8(c.model));
        const QStringList rows = timeline();
        // Guards the two index reads below. The note must come first, so the choice is explained
        // above the message it applies to.
        ASSERT_GE(rows.size(), 2) << c.note;
        EXPECT_EQ(rows.at(0), QStringLiteral("note: ") + QString::fromUtf8(c.note));
        EXPECT_EQ(rows.at(1), QStringLiteral("user: ") + c.prompt);
        session->shutdown();
    }
}

TEST_F(SubmissionTest, PickModelOnlyBeforeTheFirstThread)
{
    submission->pickModel();
    EXPECT_TRUE(showModelPicker);
    // Reset by hand, so that the check after the second call cannot pass or fail on what the first
    // one left.
    showModelPicker = false;
    session->setThreadId(QStringLiteral("thread-1"));
    submission->pickModel();
    EXPECT_FALSE(showModelPicker);
}

TEST_F(SubmissionTest, AttachmentsAreLocalImagesKeptOnce)
{
    const QString folder = newFolder(QStringLiteral("images"));
    const QString png = folder + QStringLiteral("/shot.png");
    const QString text = folder + QStringLiteral("/notes.txt");
    // Both files exist, so the text file is turned down for its kind and not for being absent. The
    // image holds a single byte, so it is accepted without being a readable picture.
    for (const QString &path : {png, text}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("x");
    }
    const QUrl image = QUrl::fromLocalFile(png);
    submission->addAttachmentFiles({image, QUrl::fromLocalFile(text), QUrl(QStringLiteral("https://e.org/a.png"))});
    // The same image in a later call must not be added again, so duplicates are checked against
    // the attachments already there and not just within one list.
    submission->addAttachmentFiles({image});
    EXPECT_EQ(session->draftAttachments(), QList<QUrl>{image});
}

TEST_F(SubmissionTest, TheModelClampsWindowAndEffort)
{
    app->setModels({model(QStringLiteral("vendor/small"), 32000, {ReasoningEffort::low, ReasoningEffort::medium}),
                    model(QStringLiteral("vendor/wide"), 400000,
                          {ReasoningEffort::low, ReasoningEffort::medium, ReasoningEffort::high})});
    // Chosen before the model and kept by it, as vendor/wide lists high. The smaller model does
    // not, and the effort is then cleared rather than lowered to medium.
    session->setReasoningEffort(ReasoningEffort::high);
    session->setModelID(QStringLiteral("vendor/wide"));
    EXPECT_EQ(session->advertisedContextWindow(), 400000);
    EXPECT_EQ(session->reasoningEffort(), ReasoningEffort::high);
    session->setModelID(QStringLiteral("vendor/small"));
    EXPECT_EQ(session->advertisedContextWindow(), 32000);
    EXPECT_EQ(session->reasoningEffort(), std::nullopt);
    session->setReasoningEffort(ReasoningEffort::low);
    // A model absent from the catalog has no known window, and even low, which the previous model
    // supported, is cleared.
    session->setModelID(QStringLiteral("vendor/gone"));
    EXPECT_EQ(session->advertisedContextWindow(), std::nullopt);
    EXPECT_EQ(session->reasoningEffort(), std::nullopt);
}

TEST_F(SubmissionTest, TheAttachDialogIsWindowModalAndAddsTheChosenImages)
{
    const QString folder = newFolder(QStringLiteral("shots"));
    const QString png = folder + QStringLiteral("/a.png");
    QFile file(png);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
    file.close();

    QWidget window;
    window.show();
    // Returns while the dialog is still open, which is what lets the test find it as a child of
    // the window and operate it.
    submission->addAttachments(&window);
    auto *dialog = window.findChild<QFileDialog *>(QStringLiteral("composer.attachDialog"));
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Attach images to your message."));
    EXPECT_EQ(dialog->labelText(QFileDialog::Accept), QStringLiteral("Attach"));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_TRUE(dialog->nameFilters().join(u' ').contains(QStringLiteral("*.png")));
    dialog->setDirectory(folder);
    dialog->selectFile(png);
    // QFileDialog makes accept() protected while it is public in QDialog. The function is virtual,
    // so the call through the base still runs the file dialog's own version.
    static_cast<QDialog *>(dialog)->accept();
    EXPECT_EQ(session->draftAttachments(), QList<QUrl>{QUrl::fromLocalFile(png)});

    // Cancel changes nothing.
    submission->addAttachments(&window);
    QApplication::processEvents();
    dialog = nullptr;
    // The accepted dialog may still be a hidden child of the window, so the new one is picked by
    // being visible and not by its name.
    for (auto *open : window.findChildren<QFileDialog *>())
        if (open->isVisible())
            dialog = open;
    ASSERT_NE(dialog, nullptr);
    dialog->reject();
    EXPECT_EQ(session->draftAttachments().size(), 1);
}
