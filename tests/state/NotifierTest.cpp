/*
 * Checks what the notifier posts when a turn ends, how it counts unseen turns and what a click on
 * a notification does. The fixture hands it a recording back-end and an activation object whose
 * state the tests switch by hand, so posts, badges and clicks can be examined without a desktop
 * service. Turns are reported through turnFinished(), and each state change is followed by a round
 * of event processing before the results are read. The snippet cases need no notifier, as they
 * call a static function on a session.
 */
#include "state/Notifier.h"

#include "ChatSessionTestSupport.h"
#include "core/Uuid.h"
#include "platform/ApplicationActivation.h"
#include "support/Wait.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

std::shared_ptr<AssistantEntry> reply(const QString &text)
{
    return std::make_shared<AssistantEntry>(uuidText(newUuid()), text, false);
}

// Runs the event loop twice, so that work which the first pass leaves queued gets its turn before
// the test looks at the outcome.
void settle()
{
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

// A notifier over a recording back-end, with the application in the
// background after its first state.
class NotifierTest : public ::testing::Test {
protected:
    NotifierTest()
    {
        auto owned = std::make_unique<ManualNotificationBackend>();
        // The raw pointer is taken before ownership moves into the notifier. It stays usable only
        // as long as `notifier` lives.
        backend = owned.get();
        notifier = std::make_unique<Notifier>(std::move(owned), &activation);
        activation.noteState(true);
        settle();
        activation.noteState(false);
        settle();
        notifier->start();
    }

    void activate()
    {
        activation.noteState(true);
        settle();
    }
    void deactivate()
    {
        activation.noteState(false);
        settle();
    }

    // The notifier keeps a pointer to `activation`, so `activation` is declared first and
    // destroyed after it. For the same reason `harness` comes before the reference bound to its
    // session.
    ApplicationActivation activation;
    ManualNotificationBackend *backend = nullptr;
    std::unique_ptr<Notifier> notifier;
    test::SessionHarness harness;
    ChatSession &session = *harness.session;
};

} // namespace

TEST_F(NotifierTest, CountsOnTheBadgeUntilTheApplicationIsActive)
{
    EXPECT_EQ(backend->authorizationRequests, 1);
    notifier->turnFinished(session, false);
    notifier->turnFinished(session, false);
    ASSERT_EQ(backend->posted.size(), 2);
    EXPECT_EQ(backend->posted.at(0).badge, 1);
    EXPECT_EQ(backend->posted.at(1).badge, 2);
    // Each post also sets the application's badge, so two background turns leave 1 and then 2 in
    // the record.
    EXPECT_EQ(backend->badges, (QList<int>{1, 2}));

    // Coming to the front clears the count and pushes a 0 to the badge as well; otherwise the old
    // number would stay on the icon.
    activate();
    EXPECT_EQ(notifier->unseenCount(), 0);
    EXPECT_EQ(backend->badges.last(), 0);

    // Active: nothing is posted and the count stays.
    notifier->turnFinished(session, true);
    EXPECT_EQ(backend->posted.size(), 2);
    EXPECT_EQ(notifier->unseenCount(), 0);

    deactivate();
    notifier->turnFinished(session, false);
    // Counting starts over after the reset: this turn gets 1, not 3.
    EXPECT_EQ(backend->posted.last().badge, 1);
}

TEST_F(NotifierTest, DescribesTheTurn)
{
    struct Case {
        const char *name;
        QString title;
        bool failed;
        // No error and an empty error differ: without a value a failed turn gets the general text,
        // while an empty string is shown as it is and leaves the body empty.
        std::optional<QString> lastError;
        QStringList replies;
        QString expectTitle, expectSubtitle, expectBody;
        bool critical;
    };
    // A session still carrying this title is announced by its repository's name, here "demo".
    const QString fresh = QStringLiteral("New session");
    const Case cases[] = {
        {"untitled session uses its repository", fresh, false, {}, {QStringLiteral("All done.")},
         QStringLiteral("demo"), QStringLiteral("Agent finished"), QStringLiteral("All done."), false},
        {"titled, no reply", QStringLiteral("Fix parser"), false, {}, {}, QStringLiteral("Fix parser"),
         QStringLiteral("Agent finished"), QStringLiteral("The turn completed."), false},
        {"failed without error", QStringLiteral("Fix parser"), true, {}, {QStringLiteral("partial")},
         QStringLiteral("Fix parser"), QStringLiteral("Turn failed"), QStringLiteral("The agent stopped with an error."),
         true},
        {"failed with empty error", QStringLiteral("Fix parser"), true, QString(), {}, QStringLiteral("Fix parser"),
         QStringLiteral("Turn failed"), QString(), true},
        {"failed with error", QStringLiteral("Fix parser"), true, QStringLiteral("Rate limited"), {},
         QStringLiteral("Fix parser"), QStringLiteral("Turn failed"), QStringLiteral("Rate limited"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::SessionHarness h;
        h.session->setTitle(c.title);
        h.session->setLastError(c.lastError);
        for (const QString &text : c.replies)
            h.session->appendEntry(reply(text));
        notifier->turnFinished(*h.session, c.failed);
        const UserNotification &n = backend->posted.last();
        EXPECT_EQ(n.title, c.expectTitle);
        EXPECT_EQ(n.subtitle, c.expectSubtitle);
        EXPECT_EQ(n.body, c.expectBody);
        EXPECT_EQ(n.critical, c.critical);
        const QString id = uuidText(h.session->id());
        EXPECT_EQ(n.userInfo, (QVariantMap{{QStringLiteral("sessionID"), id}}));
        EXPECT_TRUE(n.identifier.startsWith(QStringLiteral("turn-") + id + QLatin1Char('-'))) << n.identifier.toStdString();
        // The identifier is "turn-" (5 characters), the session's id (36), a dash (1) and a second
        // UUID, so the part from position 42 on must parse by itself.
        EXPECT_TRUE(parseUuid(n.identifier.mid(5 + 36 + 1)).has_value());
    }
    EXPECT_NE(backend->posted.at(0).identifier, backend->posted.at(1).identifier);
}

TEST(NotifierSnippet, TakesTheFirstNonBlankLineOfTheLatestReply)
{
    const QString long300 = QString(300, QLatin1Char('x'));
    // One visible character made of five code points, eight UTF-16 units. Cutting 150 of them to
    // 140 clusters leaves 1120 units, whereas a cut by units would keep only 17 and break the
    // next.
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    struct Case {
        const char *name;
        QStringList replies; // oldest first
        std::optional<QString> snippet;
    };
    const Case cases[] = {
        {"no reply", {}, std::nullopt},
        {"blank lines first, leading spaces kept", {QStringLiteral("\n \t\n  Fixed it.\nMore")}, QStringLiteral("  Fixed it.")},
        {"other line breaks", {QStringLiteral("\u2028\r\nfirst\u2029second")}, QStringLiteral("first")},
        {"long line", {long300}, QString(140, QLatin1Char('x'))},
        {"grapheme clusters count as one", {family.repeated(150)}, family.repeated(140)},
        {"latest empty reply passed over", {QStringLiteral("earlier"), QString()}, QStringLiteral("earlier")},
        {"latest reply wins", {QStringLiteral("earlier"), QStringLiteral("later")}, QStringLiteral("later")},
        {"blank reply kept as it is", {QStringLiteral(" \n\t\n ")}, QStringLiteral(" \n\t\n ")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        test::SessionHarness h;
        for (const QString &text : c.replies)
            h.session->appendEntry(reply(text));
        // A later entry that is no assistant reply must not hide the replies before it, nor count
        // as one when there are none.
        h.session->appendEntry(std::make_shared<NoteEntry>(QStringLiteral("note"), QStringLiteral("info.circle")));
        EXPECT_EQ(Notifier::latestAssistantSnippet(*h.session), c.snippet);
    }
}

TEST_F(NotifierTest, AClickSelectsItsSessionOnlyForAValidIdentifier)
{
    std::optional<QUuid> opened;
    int activations = 0;
    notifier->onOpenSession = [&](const QUuid &id) { opened = id; };
    QString token;
    notifier->onActivateApplication = [&](const QString &t) {
        ++activations;
        token = t;
    };

    // The braced form is one that QUuid itself would parse, so the notifier has to be stricter
    // than that. A bad identifier must neither open a session nor bring the application forward.
    const QVariantMap bad[] = {
        {},
        {{QStringLiteral("sessionID"), QStringLiteral("not-a-uuid")}},
        {{QStringLiteral("sessionID"), QStringLiteral("{11111111-2222-3333-4444-555555555555}")}},
        {{QStringLiteral("sessionID"), 42}},
    };
    for (const QVariantMap &info : bad)
        backend->click(info);
    EXPECT_FALSE(opened);
    EXPECT_EQ(activations, 0);

    notifier->turnFinished(session, false);
    // Clicks with the very data that was posted, which proves that what turnFinished() writes is
    // what the click handler can read back.
    backend->click(backend->posted.last().userInfo, QStringLiteral("token-1"));
    EXPECT_EQ(opened, session.id());
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(token, QStringLiteral("token-1"));
}

TEST_F(NotifierTest, AFailedPostKeepsTheCount)
{
    backend->failWith = QStringLiteral("no service");
    notifier->turnFinished(session, false);
    notifier->turnFinished(session, false);
    // The count follows finished turns, not successful posts, so both turns count although the
    // back-end refused them.
    EXPECT_EQ(notifier->unseenCount(), 2);
}
