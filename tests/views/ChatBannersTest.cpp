/*
 * Drives the chat screen's banners and checks which one shows, what it says and what its buttons
 * do. Some tests write status, error and retry state straight into the session and read the banner
 * back; others let a scripted agent fail a real turn and then click. The fixture swaps in a manual
 * clock, so a countdown moves when a test advances it. Banner parts are found by object name, and
 * a test calls show() before it looks for them. The clamped label that holds the message is also
 * tested alone, with a helper that compares shown lines with the source text.
 */
#include "ChatViewFixture.h"

#include "core/Clock.h"
#include "core/ModelCatalog.h"
#include "core/ShortModelName.h"
#include "core/TimelineEntries.h"
#include "views/chat/ChatBanners.h"
#include "views/chat/ChatStrips.h"
#include "views/chat/StripParts.h"
#include "views/components/SymbolIcon.h"
#include "theme/Fonts.h"
#include "ShownToolTip.h"

#include <QAction>
#include <QMenu>
#include <QTimer>
#include <QPushButton>

#include <chrono>

using namespace quelvar;
using namespace std::chrono_literals;
using Kind = ChatBanners::Kind;
using Phase = RetryState::Phase;

namespace {

// The tests compare these with the banner's message as whole strings, so a change of wording there
// has to be repeated here.
const QString runtimeText = QStringLiteral("Agent runtime not found. Set it in Settings to run sessions.");
const QString keyText = QStringLiteral("No Brenvaldium API key. Add one in Settings.");

// The agent dies as the turn starts: a transient failure with nothing shown.
const QByteArray dyingAgent = R"({"exec": [{"exit": 1}]})";
// The agent says something, then dies: the failed turn left visible output.
const QByteArray halfReplyThenDeath = R"({"exec": [
    {"out": {"type": "turn.started"}},
    {"out": {"type": "item.completed", "item": {"id": "m1", "type": "agent_message", "text": "half done"}}},
    {"exit": 1}]})";

// The message goes into the JSON as it is, with no escaping: a quote or a backslash in it would
// break the scenario. The callers pass plain words.
QByteArray failingTurn(const char *message)
{
    // The first raw literal stops just after the message's opening quote and the second starts
    // with its closing quote, so "go" becomes {"message": "go"}. The line break falls between two
    // JSON tokens, where white space has no meaning.
    return QByteArray(R"({"exec": [{"out": {"type": "turn.started"}}, {"out": {"type": "turn.failed", "error":
        {"message": ")") + message + R"("}}}], "exitCode": 1})";
}

// Adds to the chat screen a clock that the test moves, plus helpers that read the banner, press
// its buttons and bring a turn to a failed state.
class ChatBannersTest : public test::ChatScreenFixture {
protected:
    // A read-only turn decides on its automatic retry at once: no look at
    // the working folder first.
    ChatBannersTest() { session->setSandbox(SandboxMode::readOnly); }
    // The screen's timers run on this test's clock: the screen goes first.
    ~ChatBannersTest() override
    {
        // The window belongs to the base class, whose members are destroyed after this class's
        // own. Without this reset it would outlive the clock its timers run on.
        window.reset();
        // Work still under way is finished here, while the clock still exists.
        drainBackgroundWork();
    }

    // Looked up afresh on every call and kept nowhere, so it still works after a test has replaced
    // the window. Nothing is checked on the way: the view must exist.
    ChatBanners &banners() { return *view->strips()->banners(); }
    // Gives null when no child has both this name and this type. The three readers below use the
    // result unchecked, so they are for parts that exist, shown or hidden.
    template <typename W>
    W *part(const char *name)
    {
        return banners().findChild<W *>(QString::fromLatin1(name));
    }
    QString text(const char *name) { return part<ClampedText>(name)->text(); }
    // Qt counts a widget as visible only when its ancestors are too, so this is false for every
    // part of a hidden banner.
    bool visible(const char *name) { return part<QWidget>(name)->isVisible(); }
    QString symbol() { return part<SymbolIcon>("banner.symbol")->symbol(); }

    // Status and phase must match at the same look. The result is false if that doesn't happen
    // within the ceiling, so callers assert on it.
    bool waitPhase(Phase phase)
    {
        return test::waitUntil(
            [&] { return session->status() == SessionStatus::failed && session->retryState().phase == phase; },
            quelvar::test::waitCeilingMs);
    }
    // A session that has not started its turn is idle as well, so this proves something only from
    // another state. Both callers come from a failed turn.
    bool waitIdle()
    {
        return test::waitUntil([&] { return session->status() == SessionStatus::idle; }, quelvar::test::waitCeilingMs);
    }
    // Keeps the timeline's order, so last() is the latest entry of that type; entries of other
    // types give null and are skipped.
    template <typename Entry>
    QList<Entry *> entries()
    {
        QList<Entry *> out;
        for (const TimelineEntry &e : session->entries())
            if (Entry *entry = e.as<Entry>())
                out << entry;
        return out;
    }
    // The assertion leaves this helper, not the test that called it: after a missing or hidden
    // button the test goes on, and its next expectations run without the click.
    void click(const char *name)
    {
        auto *button = part<QAbstractButton>(name);
        ASSERT_TRUE(button && button->isVisible()) << name;
        QTest::mouseClick(button, Qt::LeftButton);
        // Lets events queued by the click run before the caller reads the banner.
        QCoreApplication::processEvents();
    }
    // Opens "More" as a click does and answers what it lists; picks the item
    // `pick` (an object name), or leaves with Escape.
    QStringList openMore(const QString &pick = QString())
    {
        // Filled from the timer's callback, which captures this list and the flag by reference;
        // both must live until the menu has been answered.
        QStringList listed;
        QPushButton *more = part<QPushButton>("banner.more");
        // A function that returns a value can't use ASSERT, so a missing button comes back as a
        // marker that shows up in the caller's comparison.
        if (!more || !more->isVisible())
            return {QStringLiteral("<no More button>")};
        bool opened = false;
        // Queued before the click. If the menu runs its own event loop, the click returns only
        // once the menu has closed, and the timer has to fire inside that loop to close it. Having
        // the button as context drops the timer should the button be destroyed first.
        QTimer::singleShot(0, more, [&] {
            auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
            if (!menu)
                return;
            opened = true;
            // Hidden actions and separators are left out, so the list is what a user could choose
            // from.
            for (QAction *action : menu->actions())
                if (action->isVisible() && !action->isSeparator())
                    listed << action->text();
            // The search covers the menu's own children. A name that isn't found ends in Escape,
            // just like an empty one, and the caller notices because nothing was triggered.
            if (QAction *chosen = pick.isEmpty() ? nullptr : menu->findChild<QAction *>(pick)) {
                // Return triggers the active action, so the choice takes the keyboard's path
                // through the menu and closes it as well.
                menu->setActiveAction(chosen);
                QTest::keyClick(menu, Qt::Key_Return);
            } else {
                QTest::keyClick(menu, Qt::Key_Escape);
            }
        });
        QTest::mouseClick(more, Qt::LeftButton);
        QCoreApplication::processEvents();
        // The flag proves that the callback met a menu, and the next check that none stays open to
        // catch the following click.
        EXPECT_TRUE(opened);
        EXPECT_FALSE(QApplication::activePopupWidget());
        return listed;
    }
    // A turn that failed and is waiting for nothing: the countdown cancelled.
    void failTurn(const QByteArray &scenario, const QString &prompt)
    {
        // The scenario must be in place before the prompt goes out, since sending starts the run
        // that plays it.
        fake.setScenario(scenario);
        sendToAgent(prompt);
        // A failed status alone is not enough: the phase must also have left idle, which shows
        // that the retry has been decided one way or the other.
        ASSERT_TRUE(test::waitUntil(
            [&] { return session->status() == SessionStatus::failed && session->retryState().phase != Phase::idle; },
            quelvar::test::waitCeilingMs));
        // A turn that ended with nothing shown is counting down here and would start again once
        // the clock moves on; cancelling leaves it in recovery. A turn that isn't waiting has
        // nothing to cancel.
        if (session->retryState().phase == Phase::waiting)
            click("banner.cancel");
        ASSERT_EQ(banners().kind(), Kind::recovery);
    }

    // Declared before the scope object that points to it, so it is built first and destroyed last.
    // The fixed UTC start keeps the tests independent of the machine's time and zone.
    ManualClock clock{QDateTime(QDate(2026, 3, 14), QTime(10, 30), Qt::UTC)};
    ScopedClock scopedClock{&clock};
};

namespace {

const QString threeLineError = QStringLiteral(
    "stream error: upstream_connect_failed while reading the response\n"
    "request_id=req_8f2a_91bd retry_after=30s\n"
    "see the provider's status page");

// Why `lines` are not `text`'s own lines from its start, in order, the last
// one ending in "…" exactly when text remains; empty when they are.
std::string notInOrder(const QStringList &lines, const QString &text)
{
    const QChar ellipsis(0x2026);
    // Position in the text just after what has been matched. With the text "a b\nc" and the lines
    // "a b" and "c", it goes from 0 to 3, skips the line feed to 4 and ends at 5 with nothing
    // left. The single line "a b…" also passes, because "c" remains. An empty list passes too, so
    // callers check the lines themselves as well.
    qsizetype at = 0;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        QString line = lines[i];
        if (line.contains(u'\n'))
            return "line " + std::to_string(i) + " holds a line feed: " + line.toStdString();
        const bool last = i + 1 == lines.size();
        // Only the last line may carry an added ellipsis. In an earlier line the character stays
        // and has to match the text.
        if (last && line.endsWith(ellipsis))
            line.chop(1);
        // Shown lines hold neither the breaks, the blank lines nor the space at which a line was
        // wrapped, so these are passed over before comparing.
        while (at < text.size() && text.at(at).isSpace())
            ++at;
        if (!QStringView(text).sliced(at).startsWith(line))
            return "line " + std::to_string(i) + " \"" + lines[i].toStdString() + "\" is not the text that follows";
        at += line.size();
        // Trimmed, so that blank lines at the end don't count as text left out: "Request failed."
        // followed by line breaks needs no ellipsis.
        const bool remains = !QStringView(text).sliced(at).trimmed().isEmpty();
        // Checked both ways: cut text must be marked, and complete text must not be.
        if (last && remains != lines[i].endsWith(ellipsis))
            return remains ? "text remains and the last line has no ellipsis" : "an ellipsis with nothing after it";
    }
    return {};
}

} // namespace

TEST(ClampedText, EachLineOfTheTextStartsALineInOrderAndTheLastShownEndsInAnEllipsis)
{
    const QFont font = Fonts::style(TextStyle::caption);
    const int lineHeight = QFontMetrics(font).lineSpacing();
    const QStringList own = threeLineError.split(u'\n');
    const QChar ellipsis(0x2026);
    const QString failed = QStringLiteral("Request failed.");
    const QString said = QStringLiteral("The provider said: quota exceeded");
    struct Case {
        QString text;
        int maxLines;
        int width;
        QStringList expected; // empty: any wrapping, in order, as many lines as allowed
    };
    // At 900 wide the table expects every line of the text to fit unwrapped, so only the line
    // limit cuts. At 260 and below the breaks depend on the font, so those rows leave the expected
    // lines empty and check just order, count and width.
    const Case cases[] = {
        {threeLineError, 2, 900, {own[0], own[1] + ellipsis}},
        {threeLineError, 3, 900, own},
        {threeLineError, 2, 260, {}},
        {threeLineError, 3, 260, {}},
        {threeLineError, 3, 120, {}},
        {threeLineError, 2, 40, {}},
        // Blank and white-space-only lines take no line; CR-LF ends a line
        // as a line feed does.
        {QStringLiteral("\n\nRequest failed: rate limit"), 2, 900, {QStringLiteral("Request failed: rate limit")}},
        {failed + QStringLiteral("\n\n") + said, 2, 900, {failed, said}},
        {failed + QStringLiteral("\r\n\r\n") + said, 2, 900, {failed, said}},
        {failed + QStringLiteral("\n  \n\t\r\n") + said, 2, 900, {failed, said}},
        {QStringLiteral(" \r\n") + failed + QStringLiteral("\r\n\r\n") + said + QStringLiteral("\r\nrequest_id=req_8f2a"), 2,
         900, {failed, said + ellipsis}},
        {failed + QStringLiteral("\r\n\r\n \n"), 2, 900, {failed}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << '"' << c.text.toStdString() << "\" in " << c.maxLines << " lines at "
                                        << c.width);
        ClampedText text(c.text, font, ColorRole::danger, c.maxLines);
        // The label gets exactly the height it asks for at this width, so any cut below comes from
        // the line limit and not from a lack of room.
        const int height = text.heightForWidth(c.width);
        text.resize(c.width, height);
        text.show();
        const QStringList lines = text.shownLines();
        EXPECT_EQ(notInOrder(lines, c.text), "") << lines.join(u'|').toStdString();
        if (c.expected.isEmpty()) {
            // These widths are chosen so that the text needs at least as many lines as allowed;
            // fewer would mean that room was left unused.
            EXPECT_EQ(lines.size(), c.maxLines);
        } else {
            EXPECT_EQ(lines, c.expected);
        }
        // The height follows the lines really shown, not the limit: "\n\nRequest failed: rate
        // limit" with a limit of two asks for one line's height.
        EXPECT_EQ(height, lines.size() * lineHeight);
        for (const QString &line : lines) {
            // Measured with the ellipsis included, so adding it must not push the last line over
            // the width.
            EXPECT_LE(QFontMetrics(font).horizontalAdvance(line), c.width) << line.toStdString();
            EXPECT_FALSE(line.trimmed().isEmpty()) << "a blank line among " << lines.join(u'|').toStdString();
            EXPECT_FALSE(line.contains(u'\r')) << line.toStdString();
        }
        EXPECT_EQ(text.isCut(), lines.last().endsWith(ellipsis));
        // The tooltip holds the whole text (its rich text drops blank lines
        // at either end).
        EXPECT_EQ(test::shownToolTip(text.toolTip()).remove(u'\r').trimmed(), QString(c.text).remove(u'\r').trimmed());

        // Squeezed to one line's height, it shows only what the height holds.
        text.resize(c.width, lineHeight);
        const QStringList squeezed = text.shownLines();
        ASSERT_EQ(squeezed.size(), 1);
        EXPECT_EQ(notInOrder(squeezed, c.text), "");
        // Worked out from the lines at full height: two of them can't both fit in one, so the text
        // is now cut, while a single complete line stays uncut.
        EXPECT_EQ(text.isCut(), lines.size() > 1 || lines.last().endsWith(ellipsis));
    }
}

TEST_F(ChatBannersTest, TheFirstRuleThatHoldsChoosesTheOnlyBanner)
{
    show();
    const Timestamp now = Timestamp::now();
    struct Case {
        const char *name;
        AppModel::RuntimeStatus runtime;
        bool hasKey;
        Phase phase;
        std::optional<Timestamp> due;
        SessionStatus status;
        std::optional<QString> error;
        Kind expected;
        QString message;
        const char *symbol;
    };
    const QString failure = QStringLiteral("stream disconnected before completion");
    // Rows leave lower rules true as well, so the result shows which one wins. The first has no
    // runtime, no key, a waiting retry and a failed session, yet expects the runtime banner. Later
    // rows take away the higher causes one by one: a runtime still being checked doesn't count as
    // unavailable, and a waiting phase without a due time falls through to what the status alone
    // gives.
    const QList<Case> cases{
        {"runtime unavailable and no key", AppModel::RuntimeStatus::unavailable, false, Phase::waiting,
         now.addingSeconds(2), SessionStatus::failed, failure, Kind::runtime, runtimeText, "wrench.and.screwdriver"},
        {"still checking, no key", AppModel::RuntimeStatus::checking, false, Phase::idle, std::nullopt,
         SessionStatus::idle, std::nullopt, Kind::apiKey, keyText, "key"},
        {"no key while a retry waits", AppModel::RuntimeStatus::ready, false, Phase::waiting, now.addingSeconds(2),
         SessionStatus::failed, failure, Kind::apiKey, keyText, "key"},
        {"a retry waits", AppModel::RuntimeStatus::ready, true, Phase::waiting, now.addingSeconds(2),
         SessionStatus::failed, failure, Kind::retryCountdown,
         QStringLiteral("Retrying model-1 in 2s (attempt 1 of 2)."), "arrow.clockwise"},
        {"waiting without a due time, failed", AppModel::RuntimeStatus::ready, true, Phase::waiting, std::nullopt,
         SessionStatus::failed, failure, Kind::recovery, failure, "exclamationmark.octagon"},
        {"waiting without a due time, idle", AppModel::RuntimeStatus::ready, true, Phase::waiting, std::nullopt,
         SessionStatus::idle, std::nullopt, Kind::none, QString(), ""},
        {"failed with an empty error", AppModel::RuntimeStatus::ready, true, Phase::failed, std::nullopt,
         SessionStatus::failed, QString(), Kind::recovery, QString(), "exclamationmark.octagon"},
        {"an error while idle", AppModel::RuntimeStatus::ready, true, Phase::failed, std::nullopt,
         SessionStatus::idle, failure, Kind::none, QString(), ""},
        {"an error while running", AppModel::RuntimeStatus::ready, true, Phase::failed, std::nullopt,
         SessionStatus::running, failure, Kind::none, QString(), ""},
    };
    // The slash form matters: the countdown row expects just "model-1", the part after the vendor.
    session->setModelID(QStringLiteral("vendor/model-1"));
    // All rows run on the same banner, so each also checks that nothing of the row before stays on
    // show.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        app->setRuntimeStatus(c.runtime);
        app->setHasKey(c.hasKey);
        session->setStatus(c.status);
        session->setLastError(c.error);
        // Built anew for each row, so no due time or failure is carried over from the last one.
        RetryState retry;
        retry.phase = c.phase;
        retry.nextRetryAt = c.due;
        retry.automaticAttempts = 1;
        retry.failure = FailureKind::connection;
        session->setRetryState(retry);

        EXPECT_EQ(banners().kind(), c.expected);
        EXPECT_EQ(banners().isVisible(), c.expected != Kind::none);
        // With no banner there are no parts to compare; being hidden is the whole expectation.
        if (c.expected == Kind::none)
            continue;
        EXPECT_EQ(symbol(), QString::fromLatin1(c.symbol));
        EXPECT_EQ(text("banner.message"), c.message);
        // The title and the detail line belong to the two banners about a failed turn; the runtime
        // and key banners have only a message.
        const bool recoveryRow = c.expected == Kind::retryCountdown || c.expected == Kind::recovery;
        EXPECT_EQ(visible("banner.title"), recoveryRow);
        EXPECT_EQ(visible("banner.detail"), recoveryRow);
        if (recoveryRow)
            EXPECT_EQ(text("banner.title"), QStringLiteral("Connection lost"));
        EXPECT_EQ(visible("banner.cancel"), c.expected == Kind::retryCountdown);
        EXPECT_EQ(visible("banner.retry-safely"), c.expected == Kind::recovery);
        EXPECT_EQ(visible("banner.more"), c.expected == Kind::recovery);
    }
    // Without a recorded failure kind the recovery banner has no title.
    session->mutateRetryState([](RetryState &state) { state.failure.reset(); });
    // The last row left a ready runtime, a key and a phase of failed, so a failed status is all
    // that recovery still needs.
    session->setStatus(SessionStatus::failed);
    session->setLastError(QStringLiteral("Something went wrong."));
    EXPECT_EQ(banners().kind(), Kind::recovery);
    EXPECT_FALSE(visible("banner.title"));
}

TEST_F(ChatBannersTest, TheCountdownRoundsUpToWholeSecondsOnEveryTick)
{
    show();
    session->setModelID(QStringLiteral("openai/gpt-5.3-codex"));
    session->setStatus(SessionStatus::failed);
    session->setLastError(QStringLiteral("Rate limit reached"));
    // Sets a waiting retry due the given number of seconds from now, negative for one already
    // overdue. The history gets default records, because the detail line is checked only for how
    // many there are.
    auto waitDue = [&](double remaining, qint64 attempts = 1, std::size_t failures = 1) {
        RetryState retry;
        retry.phase = Phase::waiting;
        retry.failure = FailureKind::rateLimited;
        retry.automaticAttempts = attempts;
        retry.nextRetryAt = Timestamp::now().addingSeconds(remaining);
        retry.history.resize(failures);
        session->setRetryState(retry);
    };
    // Rounding up means 0s appears only once the time has come: 1.2 gives 2s, 0.01 still gives 1s,
    // and an exact 2.0 stays 2s. An overdue -3.0 stops at 0s and never shows a negative number.
    const struct {
        double remaining;
        const char *shown;
    } cases[] = {{1.2, "2s"}, {2.0, "2s"}, {0.01, "1s"}, {-3.0, "0s"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.remaining);
        waitDue(c.remaining);
        EXPECT_EQ(banners().kind(), Kind::retryCountdown);
        EXPECT_EQ(text("banner.message"),
                  QStringLiteral("Retrying gpt-5.3-codex in %1 (attempt 1 of 2).").arg(QString::fromLatin1(c.shown)));
    }
    EXPECT_EQ(text("banner.title"), QStringLiteral("Rate limited"));

    // The tick redraws from the clock each second; a due time that passed
    // keeps showing 0s until the retry starts.
    waitDue(2.0, 2, 3);
    // Three failures are recorded but the attempt is 2, which shows that the number comes from the
    // automatic attempts and not from the length of the history.
    EXPECT_EQ(text("banner.message"), QStringLiteral("Retrying gpt-5.3-codex in 2s (attempt 2 of 2)."));
    // Nothing but the clock is touched between these checks, so the new text can only come from
    // the banner's own tick.
    clock.advance(1000ms);
    EXPECT_EQ(text("banner.message"), QStringLiteral("Retrying gpt-5.3-codex in 1s (attempt 2 of 2)."));
    clock.advance(1000ms);
    EXPECT_EQ(text("banner.message"), QStringLiteral("Retrying gpt-5.3-codex in 0s (attempt 2 of 2)."));
    clock.advance(5000ms);
    EXPECT_EQ(text("banner.message"), QStringLiteral("Retrying gpt-5.3-codex in 0s (attempt 2 of 2)."));

    // Zero and three take the plural, one the singular.
    const struct {
        std::size_t failures;
        const char *detail;
    } details[] = {{0, "gpt-5.3-codex \u00B7 0 recorded failures"},
                   {1, "gpt-5.3-codex \u00B7 1 recorded failure"},
                   {3, "gpt-5.3-codex \u00B7 3 recorded failures"}};
    for (const auto &d : details) {
        waitDue(1.0, 1, d.failures);
        EXPECT_EQ(text("banner.detail"), QString::fromUtf8(d.detail));
    }

    // Only the shown countdown ticks.
    const int timers = clock.pendingTimers();
    session->cancelAutomaticRecovery();
    EXPECT_EQ(banners().kind(), Kind::recovery);
    // Exactly one timer fewer: a tick that ran on behind the recovery banner would leave the count
    // as it was.
    EXPECT_EQ(clock.pendingTimers(), timers - 1);
}

TEST_F(ChatBannersTest, ATransientFailureCountsDownAndRetrySafelySendsThePromptAgain)
{
    show();
    fake.setScenario(dyingAgent);
    sendToAgent(QStringLiteral("build it"));
    ASSERT_TRUE(waitPhase(Phase::waiting));
    // The model is the fixture's own choice here, so its short name is computed rather than
    // written out.
    const QString model = shortModelName(session->modelID());
    EXPECT_EQ(banners().kind(), Kind::retryCountdown);
    EXPECT_EQ(text("banner.message"), QStringLiteral("Retrying %1 in 2s (attempt 1 of 2).").arg(model));
    EXPECT_EQ(text("banner.title"), QStringLiteral("Agent process exited"));
    EXPECT_EQ(text("banner.detail"), model + QStringLiteral(" \u00B7 1 recorded failure"));
    clock.advance(1000ms);
    EXPECT_EQ(text("banner.message"), QStringLiteral("Retrying %1 in 1s (attempt 1 of 2).").arg(model));

    click("banner.cancel");
    EXPECT_EQ(session->retryState().phase, Phase::failed);
    EXPECT_EQ(banners().kind(), Kind::recovery);
    EXPECT_EQ(text("banner.message"), session->lastError().value_or(QStringLiteral("<none>")));
    EXPECT_TRUE(visible("banner.retry-safely"));
    // Nothing was armed any more: the clock moving on starts no run.
    clock.advance(10s);
    // Ten seconds is well past the two that the countdown showed, so a retry still armed would
    // have made a second run.
    EXPECT_EQ(fake.runs().size(), 1);

    fake.setScenario(QByteArray("{}"));
    click("banner.retry-safely");
    ASSERT_TRUE(waitIdle());
    // The agent gets the prompt twice while the timeline keeps a single user entry: a retry sends
    // the text again without adding another row.
    EXPECT_EQ(promptsReceived(), (QStringList{QStringLiteral("build it"), QStringLiteral("build it")}));
    EXPECT_EQ(entries<UserEntry>().size(), 1);
    EXPECT_EQ(banners().kind(), Kind::none);
    EXPECT_FALSE(banners().isVisible());
}

TEST_F(ChatBannersTest, AfterVisibleOutputOnlyTheMoreMenuRetriesAndMayDiscardIt)
{
    show();
    const struct {
        const char *pick;
        bool keepsHalfReply;
    } cases[] = {{"banner.retry-anyway", true}, {"banner.discard-and-retry", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pick);
        // The item's name doubles as the prompt, so the last prompt received tells which row was
        // retried.
        failTurn(halfReplyThenDeath, QString::fromLatin1(c.pick));
        EXPECT_TRUE(session->retryState().sideEffectObserved);
        // Output the user has already seen rules out the plain retry button; the choice moves into
        // the menu.
        EXPECT_FALSE(visible("banner.retry-safely"));
        EXPECT_TRUE(visible("banner.more"));
        // Escape closes the menu without acting.
        EXPECT_EQ(openMore(), (QStringList{QStringLiteral("Retry anyway"),
                                           QStringLiteral("Discard partial output and retry")}));
        EXPECT_EQ(banners().kind(), Kind::recovery);

        // Both rows share one fake agent, so runs are counted from here and not from zero.
        const qsizetype runs = fake.runs().size();
        fake.setScenario(QByteArray("{}"));
        openMore(QString::fromLatin1(c.pick));
        ASSERT_TRUE(waitIdle());
        EXPECT_EQ(fake.runs().size(), runs + 1);
        EXPECT_EQ(promptsReceived().last(), QString::fromLatin1(c.pick));
        // Everything after the prompt: the half reply and the error row, then
        // the retried turn's reply.
        QStringList replies;
        for (AssistantEntry *reply : entries<AssistantEntry>())
            replies << reply->text();
        // Retrying anyway leaves the half reply and the error row in place; discarding removes
        // both before the new turn's reply.
        EXPECT_EQ(replies.contains(QStringLiteral("half done")), c.keepsHalfReply);
        EXPECT_EQ(entries<ErrorEntry>().isEmpty(), !c.keepsHalfReply);
        EXPECT_EQ(banners().kind(), Kind::none);
        // Clears the timeline, or the first row's half reply and error row would still be found in
        // the second, which expects neither.
        session->setEntries({});
    }
}

TEST_F(ChatBannersTest, ForkIsOfferedOnlyForACapacityFailureOnADegradedModel)
{
    show();
    const struct {
        const char *name;
        const char *message;
        const char *model;
        bool degraded;
        bool offered;
    } cases[] = {
        {"capacity, degraded", "The model is at capacity", "vendor/busy", true, true},
        {"capacity, not degraded", "The model is at capacity", "vendor/calm", false, false},
        {"connection, degraded", "Connection reset by peer", "vendor/flaky", true, false},
    };
    // Every row uses a model of its own, so one marked as degraded doesn't affect the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QString model = QString::fromLatin1(c.model);
        session->setModelID(model);
        failTurn(failingTurn(c.message), QStringLiteral("go on"));
        // Asks before each recording, since the failed turn may itself have counted, and gives up
        // after three; the assertion below then reports a model that still isn't degraded.
        for (int i = 0; c.degraded && i < 3 && !app->isModelDegraded(model); ++i)
            app->recordCapacityFailure(model);
        ASSERT_EQ(app->isModelDegraded(model), c.degraded);

        const QStringList listed = openMore();
        // The first and last rows both have a degraded model and differ in the failure, so
        // degradation alone doesn't bring the offer.
        EXPECT_EQ(listed.contains(QStringLiteral("Fork to another model")), c.offered) << listed.join(u'|').toStdString();
        if (!c.offered)
            continue;
        const qsizetype sessionsBefore = app->sessions().size();
        openMore(QStringLiteral("banner.fork"));
        ASSERT_EQ(app->sessions().size(), sessionsBefore + 1);
        const auto pending = app->pendingModelPickerSessionID();
        ASSERT_TRUE(pending);
        // The model picker must be waiting on the fork, not on the session that failed.
        EXPECT_NE(*pending, session->id());
        // The failed session is left as it was.
        EXPECT_EQ(banners().kind(), Kind::recovery);
        EXPECT_EQ(session->modelID(), model);
    }
}

TEST_F(ChatBannersTest, ARetryWithoutAKeyOrAnAgentPostsANoteAndSendsNothing)
{
    // Text and symbol of the latest note, or two empty strings when there is none, which match
    // neither expected pair.
    auto lastNote = [&]() -> std::pair<QString, QString> {
        const QList<NoteEntry *> notes = entries<NoteEntry>();
        if (notes.isEmpty())
            return {};
        return {notes.last()->text(), notes.last()->systemImage()};
    };
    show();
    failTurn(dyingAgent, QStringLiteral("build it"));
    // Taken away only after the turn has failed, so it is the retry that meets the missing agent.
    // The banner stays on recovery, as the next line confirms.
    app->setResolvedCodexPath(std::nullopt);
    ASSERT_EQ(banners().kind(), Kind::recovery);
    click("banner.retry-safely");
    EXPECT_EQ(lastNote(), std::pair(QStringLiteral("The bundled agent runtime isn't ready. Check Settings, then try "
                                                   "again."),
                                    QStringLiteral("wrench.and.screwdriver.fill")));
    EXPECT_EQ(session->status(), SessionStatus::failed);
    EXPECT_EQ(banners().kind(), Kind::recovery);
    EXPECT_EQ(fake.runs().size(), 1);

    // A launch without a readable key, though the model was told it has one
    // (the banners read the flag; a retry reads the key).
    window.reset();
    test::ScopedEnv noKey(AppModel::apiKeyVariable, std::nullopt);
    relaunch();
    // The relaunch needs a session of its own, and the read-only mode set in the fixture's
    // constructor applied to the earlier one, so it is set again.
    session = app->createSession(addFolder(QStringLiteral("keyless")), false, true);
    session->setSandbox(SandboxMode::readOnly);
    drainBackgroundWork();
    show();
    // Without the flag the key banner would come before recovery, and the retry button would not
    // be there to click.
    app->setHasKey(true);
    failTurn(dyingAgent, QStringLiteral("build it again"));
    const qsizetype runs = fake.runs().size();
    click("banner.retry-safely");
    EXPECT_EQ(lastNote(), std::pair(QStringLiteral("Quelvar couldn't read your API key. Re-save it in Settings, then "
                                                   "try again."),
                                    QStringLiteral("key.fill")));
    EXPECT_EQ(session->status(), SessionStatus::failed);
    EXPECT_EQ(fake.runs().size(), runs);
    EXPECT_EQ(banners().kind(), Kind::recovery);
}

TEST_F(ChatBannersTest, TheBudgetBannerShowsOnlyForAnEstimateStrictlyOverABudget)
{
    show();
    const QString model = session->modelID();
    TokenUsage usage;
    // With a million input tokens and no output, the estimate equals the input price per million:
    // 2.5 gives $2.50, and the output price of 10.0 adds nothing.
    usage.inputTokens = 1'000'000;
    usage.outputTokens = 0;
    usage.totalTokens = 1'000'000;
    session->setUsage(usage);
    const struct {
        const char *name;
        double budget;
        std::optional<double> inputPrice; // dollars per million: the cost here
        const char *shown;
    } cases[] = {
        {"over", 2.0, 2.5,
         "Estimated cost $2.50 is over your $2.00 session budget. Consider a fresh session or a cheaper model."},
        {"tiny amounts", 0.001, 0.004,
         "Estimated cost $0.0040 is over your $0.0010 session budget. Consider a fresh session or a cheaper model."},
        {"no budget", 0, 2.5, nullptr},
        {"equal to the budget", 2.5, 2.5, nullptr},
        {"no estimate", 2.0, std::nullopt, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QHash<QString, ModelPricing> prices;
        // A row without a price leaves the table empty, so there is no estimate to hold against
        // the budget.
        if (c.inputPrice)
            prices.insert(model, ModelPricing{*c.inputPrice, 10.0, std::nullopt});
        app->setPricing(prices);
        app->setSessionBudget(c.budget);
        if (!c.shown) {
            EXPECT_EQ(banners().kind(), Kind::none);
            EXPECT_FALSE(banners().isVisible());
            continue;
        }
        EXPECT_EQ(banners().kind(), Kind::budget);
        EXPECT_EQ(symbol(), QStringLiteral("dollarsign.circle"));
        EXPECT_EQ(text("banner.message"), QString::fromLatin1(c.shown));
        EXPECT_FALSE(visible("banner.title"));
    }
    // A failed turn's banner comes first.
    app->setPricing({{model, ModelPricing{2.5, 10.0, std::nullopt}}});
    app->setSessionBudget(2.0);
    // The budget stays exceeded throughout. Recovery merely comes before it, so going back to idle
    // brings the budget banner back even though the error text is still set.
    session->setStatus(SessionStatus::failed);
    session->setLastError(QStringLiteral("Turn failed."));
    EXPECT_EQ(banners().kind(), Kind::recovery);
    session->setStatus(SessionStatus::idle);
    EXPECT_EQ(banners().kind(), Kind::budget);
}

} // namespace

TEST_F(ChatBannersTest, ARecoveryMessageOfSeveralLinesShowsItsFirstTwoLinesInOrder)
{
    show();
    session->setStatus(SessionStatus::failed);
    const QStringList own = threeLineError.split(u'\n');
    // The first message lists one line only, because its second may be wrapped or cut at these
    // widths; the general order check covers the rest.
    const struct {
        QString error;
        QStringList first; // the lines shown first, in order
    } cases[] = {
        // In turn on the same banner: it takes the lines of each message.
        {threeLineError, {own[0]}},
        {QStringLiteral("\n\nRequest failed: rate limit"), {QStringLiteral("Request failed: rate limit")}},
        {QStringLiteral("Request failed.\r\n\r\nThe provider said: quota exceeded"),
         {QStringLiteral("Request failed."), QStringLiteral("The provider said: quota exceeded")}},
    };
    for (const auto &c : cases) {
        session->setLastError(c.error);
        ASSERT_EQ(banners().kind(), Kind::recovery);
        auto *message = part<ClampedText>("banner.message");
        // A new text or width changes the height the label asks for, and the layout may follow
        // later, so the test waits until the label is high enough.
        const auto laidOut = [&] {
            return test::waitUntil([&] { return message->height() >= message->heightForWidth(message->width()); });
        };
        const auto heights = [&] {
            return testing::Message() << "the message is " << message->height() << " high, its text asks for "
                                      << message->heightForWidth(message->width());
        };
        ASSERT_TRUE(laidOut()) << heights();
        for (const int width : {1000, 800}) {
            SCOPED_TRACE(testing::Message() << c.error.toStdString() << " at " << width);
            window->resize(width, 760);
            ASSERT_TRUE(laidOut()) << heights();
            const QStringList lines = message->shownLines();
            EXPECT_EQ(notInOrder(lines, c.error), "") << lines.join(u'|').toStdString();
            ASSERT_LE(lines.size(), 2);
            // Compares only as many lines as the case lists; later ones are left to the order
            // check above.
            EXPECT_EQ(lines.mid(0, c.first.size()), c.first);
            EXPECT_GE(message->height(), int(lines.size()) * QFontMetrics(message->font()).lineSpacing());
            EXPECT_EQ(test::shownToolTip(message->toolTip()).remove(u'\r').trimmed(),
                      QString(c.error).remove(u'\r').trimmed());
        }
    }
}
