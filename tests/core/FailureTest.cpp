/*
 * Checks three things with gtest: how error text and provider error bodies are sorted into failure
 * kinds, how RetryState moves between idle, failed and waiting, and when ModelHealth counts a
 * model as degraded. The classification tests are tables whose rows also fix the order of the
 * rules, since many texts would fit several groups. Two of the retry tests install a ManualClock
 * through ScopedClock, so times read at different points compare equal. RetryState and ModelHealth
 * are also encoded to JSON and read back, which fixes their stored keys and shows which of them
 * may be missing.
 */
#include "core/FailureKind.h"
#include "core/ModelHealth.h"
#include "core/RetryState.h"

#include "core/Clock.h"

#include <gtest/gtest.h>

using namespace quelvar;

// The first group that matches decides, so several rows hold words of two groups. "connection
// timed out" must give timeout and "invalid request: unsupported model foo" must give
// unsupportedModel; swapping either pair of groups breaks its row.
TEST(FailureKind, ClassifiesByTheOrderedKeywordTable)
{
    // The keyword search is a plain substring test: "limit of 15000 tokens exceeded" is server
    // because 15000 contains 500. Text that matches no group, the empty string included, gives
    // unknown, so there is a kind for every row.
    const std::pair<const char *, FailureKind> cases[] = {
        {"HTTP 401 from provider", FailureKind::authentication},
        {"status 403", FailureKind::authentication},
        {"Missing API KEY", FailureKind::authentication},
        {"Unauthorized", FailureKind::authentication},
        // Group 2 is tested before group 3.
        {"invalid request: unsupported model foo", FailureKind::unsupportedModel},
        {"Model not found", FailureKind::unsupportedModel},
        {"bad tool type in schema", FailureKind::invalidRequest},
        {"malformed body", FailureKind::invalidRequest},
        {"the approval was denied", FailureKind::approvalDenied},
        {"Turn stopped by user", FailureKind::cancelled},
        {"Cancelled by user", FailureKind::cancelled},
        {"RATE LIMIT reached", FailureKind::rateLimited},
        {"Too Many Requests", FailureKind::rateLimited},
        {"got 429", FailureKind::rateLimited},
        // The 500 group comes before the capacity group.
        {"503 overloaded", FailureKind::server},
        {"internal server error", FailureKind::server},
        {"service unavailable", FailureKind::capacity},
        {"model saturated", FailureKind::capacity},
        {"We're currently experiencing high demand, which may cause temporary errors.", FailureKind::capacity},
        // Digits match inside longer numbers.
        {"limit of 15000 tokens exceeded", FailureKind::server},
        // timeout before connection
        {"connection timed out", FailureKind::timeout},
        {"no response from model", FailureKind::timeout},
        {"network is down", FailureKind::connection},
        {"broken pipe", FailureKind::connection},
        {"The agent process ended unexpectedly", FailureKind::processExited},
        {"process exited with code 1", FailureKind::processExited},
        {"", FailureKind::unknown},
        {"something odd happened", FailureKind::unknown},
    };
    // EXPECT_EQ lets the loop go on after a mismatch, and the streamed message tells which row
    // failed.
    for (const auto &[message, kind] : cases)
        EXPECT_EQ(classifyFailure(QString::fromUtf8(message)), kind) << message;
}

// The result is optional, unlike that of classifyFailure: nullopt means the body settles nothing
// and the caller has to fall back on the text.
TEST(FailureKind, ClassifiesAProvidersErrorBodyByItsCodeThenItsType)
{
    // Codes count both as numbers (429) and as strings ("503"), and the fields may sit inside
    // "error" or at the top level. Statuses 507, 520 and 599 fall to server, while 404 names no
    // kind. The code "503" gives capacity here, although the plain text "503 overloaded" gives
    // server above. "[429]" is valid JSON but no object, so it yields nothing.
    const std::pair<const char *, std::optional<FailureKind>> cases[] = {
        {R"({"error": {"message": "no", "type": "invalid_request_error"}})", FailureKind::invalidRequest},
        // The code is more specific than the type.
        {R"({"error": {"message": "slow down", "type": "invalid_request_error", "code": "rate_limit_exceeded"}})",
         FailureKind::rateLimited},
        {R"({"error": {"message": "quota", "code": 429}})", FailureKind::rateLimited},
        {R"({"error": {"message": "busy", "code": "503"}})", FailureKind::capacity},
        {R"({"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}})", FailureKind::capacity},
        {R"({"error": {"type": "authentication_error"}})", FailureKind::authentication},
        {R"({"error": {"code": "model_not_found"}})", FailureKind::unsupportedModel},
        {R"( {"message": "boom", "type": "server_error"} )", FailureKind::server},
        // Any other 5xx status, whatever words come with it.
        {R"({"error": {"message": "odd", "type": "mystery", "status": 507}})", FailureKind::server},
        {R"({"error": {"message": "gateway", "code": "520"}})", FailureKind::server},
        {R"({"status": 599, "message": "x"})", FailureKind::server},
        {R"({"error": {"message": "no such route", "code": 404}})", std::nullopt},
        // Not a body, or one naming nothing known: the text decides.
        {R"({"error": {"message": "odd", "type": "mystery"}})", std::nullopt},
        {"unexpected status 400: invalid_request_error", std::nullopt},
        {"[429]", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto &[message, kind] : cases)
        EXPECT_EQ(classifyProviderError(QString::fromUtf8(message)), kind) << message;
}

// The position of a kind in allCases is checked against its label and its two groupings, so a new
// or moved enumerator means updating the label list and both index limits here.
TEST(FailureKind, OrderLabelsAndGroups)
{
    const auto all = allCases<FailureKind>();
    // This has to stop the test, because the loop below uses the same index for the 12 labels and
    // a longer list would read past their end.
    ASSERT_EQ(all.size(), 12u);
    const char *labels[] = {"Rate limited",  "Model unavailable",     "Provider error",
                            "Connection lost", "Timed out",           "Agent process exited",
                            "Authentication failed", "Provider rejected the request", "Model unsupported",
                            "Approval denied", "Stopped",             "Agent failed"};
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(label(all[i]), QString::fromUtf8(labels[i]));
        // Indexes 0 to 5, "Rate limited" to "Agent process exited", are transient; from
        // "Authentication failed" on, a kind is not.
        EXPECT_EQ(isTransient(all[i]), i <= 5) << i;
        // The capacity group is the first two kinds, so both of its members are transient as well.
        EXPECT_EQ(isCapacityRelated(all[i]), i <= 1) << i;
        EXPECT_EQ(fromRawValue<FailureKind>(rawValue(all[i])), all[i]);
    }
    EXPECT_EQ(rawValue(FailureKind::processExited), QStringLiteral("processExited"));
    // Raw values are matched with exact case, so a capital first letter is enough to be refused.
    EXPECT_EQ(fromRawValue<FailureKind>(u"RateLimited"), std::nullopt);
}

// Numbers go on counting when old attempts are dropped, so they can't be worked out from the size
// of the history.
TEST(RetryState, NoteFailureNumbersAcrossPromptsAndKeepsTheNewest16)
{
    // The manual clock stands still until it is advanced, which lets the attempt's time equal a
    // later Timestamp::now(). The scope holds a pointer to the clock, so it is declared second and
    // destroyed first.
    ManualClock clock;
    ScopedClock scope(&clock);
    RetryState s;
    s.startPrompt("u1");
    s.noteFailure(FailureKind::server, "500", false);
    ASSERT_EQ(s.history.size(), 1u);
    EXPECT_EQ(s.history[0].number, 1);
    EXPECT_EQ(s.history[0].at, Timestamp::now());
    EXPECT_EQ(s.history[0].message, QStringLiteral("500"));
    // With the first failure this makes 17, one more than is kept: number 1 drops out and 2 to 17
    // remain. Even numbers are noted as automatic, so the new front entry, number 2, is too.
    for (int i = 2; i <= 17; ++i)
        s.noteFailure(FailureKind::timeout, QStringLiteral("t%1").arg(i), i % 2 == 0);
    ASSERT_EQ(s.history.size(), 16u);
    EXPECT_EQ(s.history.front().number, 2);
    EXPECT_EQ(s.history.back().number, 17);
    EXPECT_TRUE(s.history.front().automatic);

    s.startPrompt("u2");
    // A new prompt keeps the history of the previous one, and the numbering goes on with 18 below
    // instead of restarting at 1.
    EXPECT_EQ(s.history.size(), 16u);
    EXPECT_EQ(s.currentPromptEntryID, QStringLiteral("u2"));
    s.noteFailure(FailureKind::connection, "socket", true);
    EXPECT_EQ(s.history.back().number, 18);
    // The history was full, so adding 18 pushes out 2 and leaves 3 to 18.
    EXPECT_EQ(s.history.front().number, 3);
    EXPECT_NE(s.history[14].id, s.history[15].id);
}

// The first failure arms a retry after 2 s, the second one after 6 s. The third pass notes its
// failure, finds no retry allowed and leaves the loop, so the record ends in failed with two
// delays.
TEST(RetryState, AutomaticRetriesAreArmedTwiceAtMost)
{
    ManualClock clock;
    ScopedClock scope(&clock);
    RetryState s;
    s.startPrompt("u1");
    std::vector<double> delays;
    for (int attempt = 0; attempt < 3; ++attempt) {
        s.noteFailure(FailureKind::rateLimited, "429", attempt > 0);
        EXPECT_EQ(s.phase, RetryState::Phase::failed);
        if (!s.allowsAutomaticRetry())
            break;
        // The time is read once and handed in, so nextRetryAt can be compared with exactly this
        // moment plus the returned delay.
        const Timestamp now = Timestamp::now();
        delays.push_back(s.armAutomaticRetry(now));
        EXPECT_EQ(s.phase, RetryState::Phase::waiting);
        EXPECT_EQ(s.nextRetryAt, now.addingSeconds(delays.back()));
        // Beginning the retry clears the phase and the failure but not automaticAttempts. The
        // count has to survive, or the limit of two would never be reached.
        s.beginArmedRetry();
        EXPECT_EQ(s.phase, RetryState::Phase::idle);
        EXPECT_EQ(s.failure, std::nullopt);
    }
    EXPECT_EQ(delays, (std::vector<double>{2.0, 6.0}));
    EXPECT_EQ(s.automaticAttempts, 2);
    EXPECT_EQ(s.phase, RetryState::Phase::failed);

    // noteFailure on a waiting record clears the retry time and leaves the count.
    RetryState w;
    w.noteFailure(FailureKind::server, "502", false);
    w.armAutomaticRetry(Timestamp::now());
    w.noteFailure(FailureKind::server, "502", true);
    EXPECT_EQ(w.phase, RetryState::Phase::failed);
    EXPECT_EQ(w.nextRetryAt, std::nullopt);
    // Arming counted one attempt, and the failure noted while waiting neither adds to it nor
    // resets it.
    EXPECT_EQ(w.automaticAttempts, 1);

    // Cancelling turns waiting into failed; a side effect or a non-transient
    // kind forbids arming; a manual retry keeps the counters.
    w.armAutomaticRetry(Timestamp::now());
    w.cancelAutomaticRetry();
    EXPECT_EQ(w.phase, RetryState::Phase::failed);
    EXPECT_EQ(w.nextRetryAt, std::nullopt);
    w.prepareManualRetry();
    EXPECT_EQ(w.phase, RetryState::Phase::idle);
    // The second arming raised the count to 2. Neither cancelling nor the manual retry gives an
    // attempt back.
    EXPECT_EQ(w.automaticAttempts, 2);
    RetryState fresh;
    fresh.noteFailure(FailureKind::authentication, "401", false);
    EXPECT_FALSE(fresh.allowsAutomaticRetry());
    // A timeout is transient and no attempt has been used, so the refusal below rests on the side
    // effect.
    fresh.noteFailure(FailureKind::timeout, "timed out", false);
    fresh.markSideEffect();
    EXPECT_FALSE(fresh.allowsAutomaticRetry());
}

// The empty record is compared byte for byte: its keys come out in alphabetical order, and
// failure, nextRetryAt and currentPromptEntryID are left out while they have no value.
TEST(RetryState, StoredForm)
{
    EXPECT_EQ(*encodeJsonBytes(RetryState{}),
              QByteArray(R"({"automaticAttempts":0,"history":[],"phase":"idle","sideEffectObserved":false})"));

    RetryState s;
    s.startPrompt("entry-1");
    s.noteFailure(FailureKind::capacity, "overloaded", false);
    // Half a second is exact in a double, so the retry time survives the round trip and the whole
    // record can be compared.
    s.armAutomaticRetry(Timestamp(800000000.5));
    s.markSideEffect();
    const auto back = decodeJsonBytes<RetryState>(*encodeJsonBytes(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);

    const QJsonObject object = encodeJson(s).toObject();
    struct Case {
        const char *key;
        QJsonValue value; // Undefined removes the key
        bool readable;
    };
    // Four keys are required, while failure, nextRetryAt and currentPromptEntryID may be missing.
    // A failure that is present but unknown, such as "quota", still makes the record unreadable;
    // it is not taken as absent.
    const Case cases[] = {
        {"phase", QJsonValue::Undefined, false},
        {"phase", "paused", false},
        {"automaticAttempts", QJsonValue::Undefined, false},
        {"sideEffectObserved", QJsonValue::Undefined, false},
        {"history", QJsonValue::Undefined, false},
        {"failure", "quota", false},
        {"failure", QJsonValue::Undefined, true},
        {"failure", QJsonValue::Null, true},
        {"nextRetryAt", QJsonValue::Undefined, true},
        {"currentPromptEntryID", QJsonValue::Undefined, true},
    };
    for (const auto &c : cases) {
        QJsonObject changed = object;
        if (c.value.isUndefined())
            changed.remove(c.key);
        else
            changed.insert(c.key, c.value);
        EXPECT_EQ(decodeJson<RetryState>(changed).has_value(), c.readable) << c.key;
    }
    // Inside an attempt all six keys are required, failure included, although it is optional on
    // the record itself. One incomplete attempt fails the whole record and is not skipped.
    for (const char *key : {"id", "number", "at", "failure", "automatic", "message"}) {
        QJsonObject changed = object;
        // Qt's JSON containers are values, so toArray and toObject give copies. The changed
        // attempt must be put back into the array, and the array into the object, to have an
        // effect.
        QJsonArray history = changed.value("history").toArray();
        QJsonObject attempt = history.at(0).toObject();
        attempt.remove(key);
        history.replace(0, attempt);
        changed.insert("history", history);
        EXPECT_EQ(decodeJson<RetryState>(changed), std::nullopt) << key;
    }
}

// Two failures less than 600 s apart mark the model as degraded for 900 s, counted from the second
// one.
TEST(ModelHealth, DegradedAfterTwoCapacityFailuresWithinTheWindow)
{
    ModelHealth h;
    const Timestamp t0(1000.0);
    h.recordCapacityFailure(t0);
    EXPECT_EQ(h.degradedUntil, std::nullopt);
    EXPECT_FALSE(h.isDegraded(t0));
    h.recordCapacityFailure(t0.addingSeconds(599));
    // The second failure comes at 599 s, just inside the window, so the mark ends at 599 + 900 =
    // 1499 s.
    EXPECT_EQ(h.degradedUntil, t0.addingSeconds(599 + 900));
    EXPECT_TRUE(h.isDegraded(t0.addingSeconds(1000)));
    // The end is exclusive: at exactly 1499 s the model is no longer degraded.
    EXPECT_FALSE(h.isDegraded(t0.addingSeconds(1499)));

    // A failure 600 s after the last one starts over and leaves the old mark.
    h.recordCapacityFailure(t0.addingSeconds(1199));
    // 1199 - 599 is exactly 600, which is already outside the window, so the earlier failures are
    // gone from the list.
    EXPECT_EQ(h.capacityFailures, (std::vector<Timestamp>{t0.addingSeconds(1199)}));
    EXPECT_EQ(h.degradedUntil, t0.addingSeconds(1499));

    EXPECT_EQ(decodeJsonBytes<ModelHealth>(*encodeJsonBytes(h)), h);
    EXPECT_EQ(*encodeJsonBytes(ModelHealth{}), QByteArray(R"({"capacityFailures":[]})"));
    // capacityFailures is required even when empty, while degradedUntil may be missing, as the
    // empty record above shows.
    EXPECT_EQ(decodeJsonBytes<ModelHealth>(R"({"degradedUntil":5})"), std::nullopt);
    using Dictionary = std::map<QString, ModelHealth>;
    const auto stored = decodeJsonBytes<Dictionary>(R"({"m/a":{"capacityFailures":[1.5]},"b":{"capacityFailures":[]}})");
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->at("m/a").capacityFailures, (std::vector<Timestamp>{Timestamp(1.5)}));
}
