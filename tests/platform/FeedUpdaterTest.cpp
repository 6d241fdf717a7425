/*
 * Exercises FeedUpdater from version comparison and feed address filtering up to whole checks
 * against a local HTTP stub. A check ends in one of three signals, updateFound, noUpdateFound or
 * checkFailed, and canCheckForUpdates() is false while it runs. The tests spy on those signals and
 * spin the event loop until one arrives. The timeout test drives a manual clock, so it need not
 * sit through the real delay.
 */
#include "platform/FeedUpdater.h"

#include "core/Clock.h"
#include "support/HttpStub.h"
#include "support/ScratchHome.h"
#include "support/Wait.h"

#include <QSignalSpy>

#include <gtest/gtest.h>

using quelvar::FeedUpdater;
using quelvar::UpdateInfo;
using quelvar::test::HttpStub;

TEST(FeedUpdater, ComparesDottedVersions)
{
    struct Case {
        const char *a;
        const char *b;
        // The expected sign of a against b, or no value when either text is not a plain dotted
        // number. Parts compare as numbers, so 0.10.0 beats 0.9.3 because 10 > 9, and when the
        // shared parts are equal the shorter version is lower, as with 0.1 and 0.1.0.
        std::optional<int> sign;
    };
    const Case cases[] = {
        {"0.2.0", "0.1.0", 1},  {"0.1.0", "0.1.0", 0}, {"0.1", "0.1.0", -1}, {"0.10.0", "0.9.3", 1},
        {"1.0.0", "0.99", 1},   {" 1.2 ", "1.2", 0},   {"1.2-beta", "1.2", std::nullopt},
        {"", "1.0", std::nullopt}, {"v2", "1.0", std::nullopt},
    };
    for (const Case &c : cases) {
        const auto order = FeedUpdater::compareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b));
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        // Stops here on a mismatch, so neither optional is dereferenced while empty below.
        ASSERT_EQ(order.has_value(), c.sign.has_value());
        if (order) {
            // Reduces the result to -1, 0 or 1, since only its sign matters: a 3 gives 1 - 0 = 1
            // and a -3 gives 0 - 1 = -1.
            EXPECT_EQ((*order > 0) - (*order < 0), *c.sign);
        }
    }
}

TEST(FeedUpdater, TakesOnlyWebAddressesFromTheSettings)
{
    quelvar::test::ScratchHome home;
    auto settings = home.settings();
    const std::pair<const char *, bool> cases[] = {
        {"https://updates.example.org/quelvar.json", true},
        {"http://127.0.0.1:8080/feed", true},
        {"file:///etc/passwd", false},
        {"ftp://example.org/feed", false},
        {"https://", false},
        {"", false},
    };
    for (const auto &[text, usable] : cases) {
        settings->setValue(QString::fromLatin1(FeedUpdater::feedSettingsKey), QString::fromLatin1(text));
        const QUrl feed = FeedUpdater::feedFromSettings(*settings);
        EXPECT_EQ(!feed.isEmpty(), usable) << text;
        FeedUpdater updater(QUrl(QString::fromLatin1(text)), QStringLiteral("0.1.0"));
        EXPECT_EQ(updater.canCheckForUpdates(), usable) << text;
    }
    // A key that is absent must give the same empty address as one that is present but blank.
    settings->remove(QString::fromLatin1(FeedUpdater::feedSettingsKey));
    EXPECT_TRUE(FeedUpdater::feedFromSettings(*settings).isEmpty());
}

TEST(FeedUpdater, ReportsWhatTheFeedSays)
{
    struct Case {
        const char *name;
        int status;
        QByteArray body;
        enum { found, none, failed } outcome;
        // Compared only when the outcome is found; the other cases leave it empty.
        UpdateInfo update;
    };
    // In the second case the display version falls back to the version, and links that are not web
    // addresses come out empty without hiding the update. Its raw string needs the j delimiter
    // because the body contains )" after alert(1, which would end a plain raw string early.
    const Case cases[] = {
        {"newer", 200,
         R"({"version":"0.2.0","displayVersion":"0.2","releaseNotes":"https://example.org/0.2",)"
         R"("download":"https://example.org/quelvar_0.2.deb"})",
         Case::found, {"0.2.0", "0.2", QUrl("https://example.org/0.2"), QUrl("https://example.org/quelvar_0.2.deb")}},
        {"newer without extras, odd addresses", 200,
         R"j({"version":"1.0","releaseNotes":"javascript:alert(1)","download":"file:///etc/passwd"})j", Case::found,
         {"1.0", "1.0", QUrl(), QUrl()}},
        {"same", 200, R"({"version":"0.1.0"})", Case::none, {}},
        {"older", 200, R"({"version":"0.0.9"})", Case::none, {}},
        {"not json", 200, "<rss/>", Case::failed, {}},
        {"no version", 200, R"({"displayVersion":"2"})", Case::failed, {}},
        {"server error", 500, "{}", Case::failed, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh stub for each case keeps the request count below to this case alone. It is
        // declared before the updater and so outlives it.
        HttpStub stub;
        stub.setHandler([&](const HttpStub::Request &) { return HttpStub::json(c.status, c.body); });
        FeedUpdater updater(stub.baseUrl().resolved(QUrl(QStringLiteral("/feed.json"))), QStringLiteral("0.1.0"));
        QSignalSpy found(&updater, &FeedUpdater::updateFound);
        QSignalSpy none(&updater, &FeedUpdater::noUpdateFound);
        QSignalSpy failed(&updater, &FeedUpdater::checkFailed);
        QSignalSpy canCheck(&updater, &FeedUpdater::canCheckForUpdatesChanged);

        updater.checkForUpdates();
        EXPECT_FALSE(updater.canCheckForUpdates()); // one check at a time
        // This second call must be dropped while the first check is running, hence the single
        // request expected below.
        updater.checkForUpdatesInBackground();
        ASSERT_TRUE(quelvar::test::waitUntil([&] { return found.count() + none.count() + failed.count() > 0; }));
        EXPECT_EQ(stub.requests().size(), 1);
        EXPECT_TRUE(updater.canCheckForUpdates());
        // One change to false when the check starts and one back to true when it ends; the last
        // one must leave checking enabled.
        ASSERT_GE(canCheck.count(), 2);
        EXPECT_TRUE(canCheck.last().at(0).toBool());

        switch (c.outcome) {
        case Case::found:
            ASSERT_EQ(found.count(), 1);
            EXPECT_EQ(found.at(0).at(0).value<UpdateInfo>(), c.update);
            // The second argument is true for a check begun with checkForUpdates(), so the ignored
            // background call has not altered how the running one is reported.
            EXPECT_TRUE(found.at(0).at(1).toBool());
            break;
        case Case::none:
            EXPECT_EQ(none.count(), 1);
            break;
        case Case::failed:
            ASSERT_EQ(failed.count(), 1);
            EXPECT_FALSE(failed.at(0).at(0).toString().isEmpty());
            break;
        }
    }
}

TEST(FeedUpdater, GivesUpOnASilentServerOnTheClock)
{
    quelvar::ManualClock clock;
    HttpStub stub;
    stub.setHandler([](const HttpStub::Request &) {
        HttpStub::Response r;
        r.hang = true;
        return r;
    });
    FeedUpdater updater(stub.baseUrl(), QStringLiteral("0.1.0"), nullptr, &clock);
    QSignalSpy failed(&updater, &FeedUpdater::checkFailed);
    updater.checkForUpdatesInBackground();
    // The request has to reach the stub before the clock moves, so that what times out is a check
    // already waiting for its answer.
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return stub.requests().size() == 1; }));
    clock.advance(std::chrono::milliseconds(FeedUpdater::timeoutMs));
    ASSERT_TRUE(quelvar::test::waitUntil([&] { return failed.count() == 1; }));
    // False marks a background check, the counterpart of the true seen after checkForUpdates().
    EXPECT_FALSE(failed.at(0).at(1).toBool());
    EXPECT_TRUE(updater.canCheckForUpdates());
}
