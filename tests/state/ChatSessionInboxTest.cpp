/*
 * Checks how a chat session derives its inbox state, answers a search, cleans an agent's error
 * message and exports its transcript. The session tests start from a fresh harness, shape the
 * session through its setters and entries, and compare what it then reports. The inbox state can
 * be read at once, but its change signal waits for the event loop, so the tests call processEvents
 * before they count signals. Search and export expectations spell out exact text, so a change to a
 * label, a joint or the spacing fails here.
 */
#include "ChatSessionTestSupport.h"

#include "state/SubagentRun.h"

#include <QCoreApplication>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <functional>

namespace quelvar {
namespace {

using test::SessionHarness;

// The fixed title "Run make" and detail "make all" are relied on further down: a search for "make
// make" has to span the two, and both exports quote them.
std::shared_ptr<ApprovalEntry> approvalEntry(ApprovalEntry::Resolution resolution)
{
    auto e = std::make_shared<ApprovalEntry>(ApprovalRequest{QStringLiteral("ap"), ApprovalRequest::Kind::command,
                                                             QStringLiteral("Run make"), QStringLiteral("make all"),
                                                             std::nullopt});
    e->setResolution(resolution);
    return e;
}

// Sets the three conditions for readyToReview together: changes, a baseline and a review that
// needs attention. The noBaseline and noChanges rows call this first and then take one condition
// away, which shows that neither can be missing.
void readyForReview(ChatSession &s)
{
    s.mutateWorkState([](SessionWorkState &w) {
        w.sessionChangeCount = 2;
        w.baselineSHA = QStringLiteral("base");
        w.reviewState = SessionWorkState::ReviewState::needsAttention;
    });
}

// One row of the table: arrange runs on a fresh session, and expected is both the state it must
// reach and the basis for how many signals are due.
struct InboxCase {
    const char *name;
    std::function<void(ChatSession &)> arrange;
    SessionInboxState expected;
};

class ChatSessionInboxState : public ::testing::TestWithParam<InboxCase> {};

// Many rows satisfy the conditions of two states at once and expect the one that takes precedence,
// so reordering the rules in the session breaks a row even if each rule still works by itself.
TEST_P(ChatSessionInboxState, FirstRuleThatHoldsDecides)
{
    SessionHarness h;
    // Attached before arrange runs, so that every signal the arrangement causes is counted.
    QSignalSpy changed(h.session.get(), &ChatSession::inboxStateChanged);
    GetParam().arrange(*h.session);
    // Read before the event loop turns: the getter must already give the new state while the
    // signal is still outstanding.
    EXPECT_EQ(h.session->inboxState(), GetParam().expected);
    // Observers hear of the new state once, after the burst, and only when
    // it differs from the fresh session's.
    EXPECT_EQ(changed.size(), 0);
    QCoreApplication::processEvents();
    // failedAndDone calls two setters and still expects 1 signal. answeredApproval adds an entry
    // but ends in inbox, where it began, and expects 0.
    EXPECT_EQ(changed.size(), GetParam().expected == SessionInboxState::inbox ? 0 : 1);
}

// The name of each row becomes part of the test's name, so it has to be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ChatSessionInboxState,
    ::testing::Values(
        InboxCase{"fresh", [](ChatSession &) {}, SessionInboxState::inbox},
        InboxCase{"archivedAndFailed",
                  [](ChatSession &s) {
                      s.setStatus(SessionStatus::failed);
                      // Archiving outranks a failure, which alone would ask for the user.
                      s.setArchivedAt(Timestamp(1.0));
                  },
                  SessionInboxState::archived},
        InboxCase{"failedAndDone",
                  [](ChatSession &s) {
                      s.setStatus(SessionStatus::failed);
                      // Marking a session done does not hide a failure.
                      s.setInboxDone(true);
                  },
                  SessionInboxState::needsYou},
        InboxCase{"runningWithPendingApproval",
                  [](ChatSession &s) {
                      s.setStatus(SessionStatus::running);
                      // An open approval outranks the running status, since the turn cannot go on
                      // without the user.
                      s.appendEntry(approvalEntry(ApprovalEntry::Resolution::pending));
                  },
                  SessionInboxState::needsYou},
        InboxCase{"answeredApproval",
                  [](ChatSession &s) { s.appendEntry(approvalEntry(ApprovalEntry::Resolution::denied)); },
                  SessionInboxState::inbox},
        InboxCase{"pendingQuestion",
                  [](ChatSession &s) {
                      s.setStatus(SessionStatus::running);
                      // A question is held by the session itself and not by an entry, yet it
                      // outranks running just as an approval does.
                      s.setPendingQuestions({AgentQuestion{QStringLiteral("q"), QStringLiteral("Which?"), {}, false}});
                  },
                  SessionInboxState::needsYou},
        InboxCase{"running", [](ChatSession &s) { s.setStatus(SessionStatus::running); }, SessionInboxState::working},
        InboxCase{"reviewInProgress",
                  [](ChatSession &s) {
                      // The done mark is set first and still loses: a review in progress counts as
                      // work even though the session's status was never set to running.
                      s.setInboxDone(true);
                      s.mutateWorkState(
                          [](SessionWorkState &w) { w.reviewState = SessionWorkState::ReviewState::inProgress; });
                  },
                  SessionInboxState::working},
        InboxCase{"doneNeedingAttention",
                  [](ChatSession &s) {
                      readyForReview(s);
                      // Here the done mark wins, because a review that merely needs attention
                      // ranks below it, unlike one in progress.
                      s.setInboxDone(true);
                  },
                  SessionInboxState::done},
        InboxCase{"readyToReview", readyForReview, SessionInboxState::readyToReview},
        InboxCase{"noBaseline",
                  [](ChatSession &s) {
                      readyForReview(s);
                      // The change count and review state stay as readyForReview left them, so the
                      // absent baseline alone brings the session back to inbox.
                      s.mutateWorkState([](SessionWorkState &w) { w.baselineSHA.reset(); });
                  },
                  SessionInboxState::inbox},
        InboxCase{"noChanges",
                  [](ChatSession &s) {
                      readyForReview(s);
                      s.mutateWorkState([](SessionWorkState &w) { w.sessionChangeCount = 0; });
                  },
                  SessionInboxState::inbox},
        InboxCase{"finishedReply",
                  [](ChatSession &s) {
                      // A completed reply with text finishes the session by itself, without any
                      // call to setInboxDone.
                      s.appendEntry(std::make_shared<AssistantEntry>(QStringLiteral("a"), QStringLiteral("Done"), false));
                  },
                  SessionInboxState::done},
        InboxCase{"finishedReplyKeptInInbox",
                  [](ChatSession &s) {
                      s.appendEntry(std::make_shared<AssistantEntry>(QStringLiteral("a"), QStringLiteral("Done"), false));
                      // Passing false is more than clearing a flag: it records that the user wants
                      // the session kept, which overrides the finished reply.
                      s.setInboxDone(false);
                  },
                  SessionInboxState::inbox},
        InboxCase{"streamingOrBlankReply",
                  [](ChatSession &s) {
                      // Reply "a" has text but is still streaming, and reply "b" has ended but
                      // holds only whitespace, so the session does not count as finished.
                      s.appendEntry(std::make_shared<AssistantEntry>(QStringLiteral("a"), QStringLiteral("Do"), true));
                      s.appendEntry(
                          std::make_shared<AssistantEntry>(QStringLiteral("b"), QStringLiteral(" \n\t "), false));
                  },
                  SessionInboxState::inbox}),
    [](const ::testing::TestParamInfo<InboxCase> &info) { return std::string(info.param.name); });

// The entries are changed through the test's own pointers after they were appended, with no call
// on the session, so this passes only if the session watches the entries it holds.
TEST(ChatSessionInbox, ChangesInsideEntriesReachObservers)
{
    SessionHarness h;
    ChatSession &s = *h.session;
    auto approval = approvalEntry(ApprovalEntry::Resolution::pending);
    auto reply = std::make_shared<AssistantEntry>(QStringLiteral("a"), QString(), true);
    s.appendEntry(approval);
    s.appendEntry(reply);
    // Delivers the signal caused by the appends before the spy exists, so that the counts below
    // start from needsYou.
    QCoreApplication::processEvents();
    ASSERT_EQ(s.inboxState(), SessionInboxState::needsYou);

    QSignalSpy changed(&s, &ChatSession::inboxStateChanged);
    // With the approval answered, what remains is an empty reply that is still streaming, hence
    // inbox and not done.
    approval->setResolution(ApprovalEntry::Resolution::approved);
    QCoreApplication::processEvents();
    EXPECT_EQ(changed.size(), 1);
    EXPECT_EQ(s.inboxState(), SessionInboxState::inbox);

    reply->setText(QStringLiteral("All done"));
    QCoreApplication::processEvents();
    EXPECT_EQ(changed.size(), 1) << "a streaming reply does not finish the session";
    // The text arrived earlier without effect; ending the stream is what makes the reply count,
    // and gives the second signal.
    reply->setIsStreaming(false);
    QCoreApplication::processEvents();
    EXPECT_EQ(changed.size(), 2);
    EXPECT_EQ(s.inboxState(), SessionInboxState::done);

    // A round trip within one turn of the event loop is no change.
    s.setStatus(SessionStatus::running);
    s.setStatus(SessionStatus::idle);
    // The session passed through working and came back to done, the state last announced, so the
    // count stays at 2.
    QCoreApplication::processEvents();
    EXPECT_EQ(changed.size(), 2);
}

// The user's choice has three values: none, kept in the inbox, or done. The kept and done flags
// exclude each other, and only marking done touches the pin.
TEST(ChatSessionInbox, DoneUnpinsAndBackToInboxKeepsThePin)
{
    SessionHarness h;
    ChatSession &s = *h.session;
    s.setIsPinned(true);
    s.setInboxDone(false);
    EXPECT_TRUE(s.isPinned());
    EXPECT_TRUE(s.keptInInbox());
    EXPECT_FALSE(s.manuallyDone());
    s.setInboxDone(true);
    EXPECT_FALSE(s.isPinned());
    EXPECT_FALSE(s.keptInInbox());
    EXPECT_TRUE(s.manuallyDone());
}

// ---- search

TEST(ChatSessionSearch, EntryMatchWinsOverTitleMatch)
{
    SessionHarness h;
    ChatSession &s = *h.session;
    // The title and the second entry both contain "parser", so the snippet reveals which of them
    // the search reported.
    s.setTitle(QStringLiteral("Parser work"));
    s.appendEntry(std::make_shared<UserEntry>(QStringLiteral("nothing here")));
    s.appendEntry(std::make_shared<CommandEntry>(QStringLiteral("c"), QStringLiteral("grep"),
                                                 QStringLiteral("src/PARSER.cpp:12: todo"), QStringLiteral("completed")));

    // A query that is blank after trimming matches any session and has no snippet, so an empty
    // search box filters nothing out.
    EXPECT_EQ(s.searchResult(QStringLiteral(" \t ")), (ChatSession::SearchResult{true, std::nullopt}));
    // The query is trimmed and compared without regard to case, while the snippet keeps the
    // entry's own capitals.
    EXPECT_EQ(s.searchResult(QStringLiteral("\tparser ")),
              (ChatSession::SearchResult{true, QStringLiteral("grep src/PARSER.cpp:12: todo")}));
    // Only the title holds this word, and a title match comes without a snippet.
    EXPECT_EQ(s.searchResult(QStringLiteral("WORK")), (ChatSession::SearchResult{true, std::nullopt}));
    EXPECT_EQ(s.searchResult(QStringLiteral("absent")), (ChatSession::SearchResult{false, std::nullopt}));
    // Line breaks are not trimmed from the query.
    EXPECT_FALSE(s.searchResult(QStringLiteral("work\n")).matched);
}

TEST(ChatSessionSearch, SearchableTextCoversEveryKind)
{
    SessionHarness h;
    ChatSession &s = *h.session;
    // The subagent's task and result are searched as one text, "audit all clear". Its name is not
    // part of that text, or the snippet below would show it.
    auto run = std::make_shared<SubagentRun>(QStringLiteral("reviewer"), QStringLiteral("audit"));
    run->setResult(QStringLiteral("all clear"));
    s.setEntries({std::make_shared<FileChangeEntry>(QStringLiteral("f"),
                                                    QList<FileChange>{{QStringLiteral("a.txt"), QStringLiteral("add")},
                                                                      {QStringLiteral("b.txt"), QStringLiteral("add")}},
                                                    std::nullopt),
                  approvalEntry(ApprovalEntry::Resolution::approved), makeSubagentEntry(run)});
    // The paths are joined by one space, and the kind of change, "add", is left out.
    EXPECT_EQ(s.searchResult(QStringLiteral("a.txt b.txt")).snippet, QStringLiteral("a.txt b.txt"));
    // The query takes its first word from the end of the title and its second from the start of
    // the detail.
    EXPECT_EQ(s.searchResult(QStringLiteral("make make")).snippet, QStringLiteral("Run make make all"));
    EXPECT_EQ(s.searchResult(QStringLiteral("audit all")).snippet, QStringLiteral("audit all clear"));

    // A command is searched as its command line, a space and its output,
    // also across that joint.
    s.setEntries({std::make_shared<CommandEntry>(QStringLiteral("c"), QStringLiteral("make"),
                                                 QStringLiteral("install\n") + QString(100, QLatin1Char('z')),
                                                 QStringLiteral("completed"))});
    // The match covers offsets 2 to 6 of "make install". The 40 characters after it are "stall",
    // the line break, shown as a space, and 34 of the z's.
    EXPECT_EQ(s.searchResult(QStringLiteral("KE IN")).snippet,
              QStringLiteral("make install ") + QString(34, QLatin1Char('z')) + QChar(0x2026));
    // The first "zzz" starts right after the line break. Its own 3 letters and the 40 that follow
    // make 43, and the 13 characters before it fit whole, so nothing is cut in front.
    EXPECT_EQ(s.searchResult(QStringLiteral("zzz")).snippet,
              QStringLiteral("make install ") + QString(43, QLatin1Char('z')) + QChar(0x2026));
    EXPECT_FALSE(s.searchResult(QStringLiteral("makeinstall")).matched);
}

TEST(ChatSessionSearch, SnippetCountsUserPerceivedCharacters)
{
    SessionHarness h;
    ChatSession &s = *h.session;

    // 10 characters, the match, then 186 more: 40 after the match, "…" only
    // behind.
    QString text = QStringLiteral("0123456789NEEDLE");
    // 10 digits, 6 letters of NEEDLE and these 184 make a text of 200 characters. The letters
    // cycle through the alphabet, so a snippet cut one place off would differ.
    for (int i = 0; i < 184; ++i)
        text += QChar(u'a' + i % 26);
    s.appendEntry(std::make_shared<AssistantEntry>(QStringLiteral("a"), text, false));
    // The match ends at offset 16, so the snippet runs to 56. The 10 characters in front are fewer
    // than 40 and are kept whole.
    EXPECT_EQ(s.searchResult(QStringLiteral("needle")).snippet, text.left(16 + 40) + QChar(0x2026));

    // Each "é" is e + combining accent and each flag four UTF-16 units: the
    // snippet still holds 40 characters each side.
    const QString accent = QStringLiteral("e\u0301");
    const QString flag = QStringLiteral("\U0001F1EB\U0001F1F7");
    // 45 on each side is 5 more than a snippet keeps, so both ends are cut and both get an
    // ellipsis. Counting UTF-16 units instead would keep 20 accented letters and 10 flags.
    const QString before = accent.repeated(45);
    const QString after = flag.repeated(45);
    s.setEntries({std::make_shared<UserEntry>(before + QStringLiteral("MATCH") + after)});
    EXPECT_EQ(s.searchResult(QStringLiteral("match")).snippet,
              QChar(0x2026) + accent.repeated(40) + QStringLiteral("MATCH") + flag.repeated(40) + QChar(0x2026));

    // Line breaks become spaces, then spaces and tabs are trimmed.
    s.setEntries({std::make_shared<NoteEntry>(QStringLiteral("\n\t first\nsecond\r\nthird \n"), QStringLiteral("i"))});
    // The carriage return and the line feed turn into a space each, which is why two spaces stand
    // before "third".
    EXPECT_EQ(s.searchResult(QStringLiteral("second")).snippet, QStringLiteral("first second  third"));
}

// The match lies two million characters in, yet the snippet holds just 40 characters on either
// side, so neither the command line nor the bulk of the output gets into it.
TEST(ChatSessionSearch, MatchDeepInsideAHugeOutput)
{
    SessionHarness h;
    ChatSession &s = *h.session;
    const QString output = QString(2'000'000, QLatin1Char('x')) + QStringLiteral("FOUND") + QString(50, QLatin1Char('y'));
    s.appendEntry(std::make_shared<CommandEntry>(QStringLiteral("c"), QStringLiteral("cat"), output,
                                                 QStringLiteral("completed")));
    EXPECT_EQ(s.searchResult(QStringLiteral("found")).snippet,
              QChar(0x2026) + QString(40, QLatin1Char('x')) + QStringLiteral("FOUND") + QString(40, QLatin1Char('y')) +
                  QChar(0x2026));
}

// ---- cleanMessage

TEST(ChatSessionCleanMessage, ReadsTheMessageOfAJsonObject)
{
    struct Case {
        QString text;
        QString expected;
    };
    const QString objectError = QStringLiteral(R"({"error":{"message":"quota exceeded","code":429}})");
    // A string under "message" comes first, then a string under "error", then the message inside
    // an "error" object. The number 42 is passed over as it is no string. Input that offers none
    // of these comes back unchanged, including arrays and plain text.
    const Case cases[] = {
        {QStringLiteral(R"({"message":"Rate limit reached","error":"x"})"), QStringLiteral("Rate limit reached")},
        {QStringLiteral(R"({"error":"bad request"})"), QStringLiteral("bad request")},
        {QStringLiteral(R"({"message":42,"error":"fallback"})"), QStringLiteral("fallback")},
        // A provider's error body, as the agent passes it on.
        {objectError, QStringLiteral("quota exceeded")},
        {QStringLiteral(R"({"error":{"code":429}})"), QStringLiteral(R"({"error":{"code":429}})")},
        {QStringLiteral(R"(["message"])"), QStringLiteral(R"(["message"])")},
        {QStringLiteral("stream disconnected"), QStringLiteral("stream disconnected")},
        {QStringLiteral(R"({"message": "caf\u00e9"})"), QStringLiteral("caf\u00e9")},
    };
    // In the last row the raw literal leaves the escape for é as JSON text, so the JSON parser has
    // to decode it.
    for (const Case &c : cases)
        EXPECT_EQ(ChatSession::cleanMessage(c.text), c.expected) << c.text.toStdString();
}

// ---- export

class ChatSessionExport : public ::testing::Test {
protected:
    // Builds one session with many kinds of entry. The empty reasoning r0 and the empty reply a0
    // are there to be left out, and command c2 has no output.
    void SetUp() override
    {
        ChatSession &s = *h.session;
        s.setTitle(QStringLiteral("Fix *parser*"));
        auto run = std::make_shared<SubagentRun>(QStringLiteral("reviewer"), QStringLiteral("audit"));
        run->setResult(QStringLiteral("all clear"));
        s.setEntries({
            std::make_shared<UserEntry>(QStringLiteral("Please fix")),
            std::make_shared<ReasoningEntry>(QStringLiteral("r0"), QString(), false),
            std::make_shared<ReasoningEntry>(QStringLiteral("r1"), QStringLiteral("Looking"), false),
            std::make_shared<CommandEntry>(QStringLiteral("c1"), QStringLiteral("make"), QStringLiteral("ok"),
                                           QStringLiteral("completed")),
            std::make_shared<CommandEntry>(QStringLiteral("c2"), QStringLiteral("true"), QString(),
                                           QStringLiteral("completed")),
            std::make_shared<FileChangeEntry>(QStringLiteral("f1"),
                                              QList<FileChange>{{QStringLiteral("a.cpp"), QStringLiteral("update")},
                                                                {QStringLiteral("b.h"), QStringLiteral("add")}},
                                              QStringLiteral("diff")),
            std::make_shared<NoteEntry>(QStringLiteral("Compacted"), QStringLiteral("i")),
            std::make_shared<ErrorEntry>(QStringLiteral("e1"), QStringLiteral("boom")),
            approvalEntry(ApprovalEntry::Resolution::approved),
            makeSubagentEntry(run),
            std::make_shared<AssistantEntry>(QStringLiteral("a0"), QString(), false),
            std::make_shared<AssistantEntry>(QStringLiteral("a1"), QStringLiteral("Fixed."), false),
        });
    }

    // The test framework makes a new fixture for each test, so the entries and model cleared in
    // one test do not affect the others.
    SessionHarness h;
};

// The Markdown leaves out the command's output "ok", the file change's diff and the approval's
// detail. The asterisks in the title are not escaped.
TEST_F(ChatSessionExport, MarkdownBytes)
{
    const QByteArray expected = "# Fix *parser*\n\n_demo \xC2\xB7 coder-large_\n\n"
                                "### You\n\nPlease fix\n\n"
                                "<details><summary>Reasoning</summary>\n\nLooking\n\n</details>\n\n"
                                "```sh\n$ make\n```\n\n"
                                "```sh\n$ true\n```\n\n"
                                "_Edited: a.cpp, b.h_\n\n"
                                "_Compacted_\n\n"
                                "> \xE2\x9A\xA0\xEF\xB8\x8F boom\n\n"
                                "_Approval: Run make_\n\n"
                                "### Subagent \xC2\xB7 reviewer\n\naudit\n\nall clear\n\n"
                                "### Assistant\n\nFixed.\n\n";
    EXPECT_EQ(h.session->exportMarkdown().toUtf8(), expected);
}

TEST_F(ChatSessionExport, MarkdownOfAnEmptySessionIsTheHeader)
{
    h.session->setEntries({});
    // Without a model the header shows "Select model" in its place rather than ending after the
    // dot.
    h.session->setModelID(QString());
    EXPECT_EQ(h.session->exportMarkdown().toUtf8(), QByteArray("# Fix *parser*\n\n_demo \xC2\xB7 Select model_\n\n"));
}

// Unlike the Markdown, this text includes the command's output and the approval's detail. A
// command without output gives just its own line, with no blank one in its place.
TEST_F(ChatSessionExport, SelectableTranscriptText)
{
    const QByteArray expected = "Fix *parser*\ndemo \xC2\xB7 coder-large\n\n"
                                "You\nPlease fix\n\n"
                                "Reasoning\nLooking\n\n"
                                "$ make\nok\n\n"
                                "$ true\n\n"
                                "Edited a.cpp, b.h\n\n"
                                "Compacted\n\n"
                                "Error\nboom\n\n"
                                "Approval: Run make\nmake all\n\n"
                                "Subagent \xC2\xB7 reviewer\naudit\nall clear\n\n"
                                "Assistant\nFixed.\n\n";
    EXPECT_EQ(h.session->selectableTranscript().toUtf8(), expected);
}

} // namespace
} // namespace quelvar
