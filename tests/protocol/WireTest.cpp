/*
 * Fixes the JSON form of the records exchanged on the wire: which members are written, which input
 * is accepted, and how text with broken surrogates is repaired. Encoding and decoding both return
 * an optional, and a failed read can also report the path of the member at fault. The reading
 * cases start from one valid session and change a single member, so a failure points to that
 * member. No state is kept between tests.
 */
#include "protocol/Wire.h"

#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// Records are built with designated initializers that leave absent fields out.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using namespace quelvar::protocol;

namespace {

// Lets the tests look at members without depending on key order. Anything that is not a JSON
// object gives an empty object.
QJsonObject objectOf(const QByteArray &json)
{
    return QJsonDocument::fromJson(json).object();
}

// A valid session that sessionWith alters. Optional members such as lastError and usageTotal are
// left out.
const char *sessionJson = R"({"id":"S1","title":"T","repoName":"R","modelID":"m","status":"idle",)"
                          R"("createdAt":1700000000.25,"queueCount":0,"entries":[{"kind":"user","id":"e1"}]})";

// Puts the session at index 0 of a frame, so paths in error texts begin with "sessions[0].".
QByteArray withSession(const QByteArray &session)
{
    return R"({"type":"sessions","removed":[],"sessions":[)" + session + "]}";
}

// A null pointer removes the member, while the text "null" stores a JSON null. The two differ for
// optional members and required ones alike, so both forms are needed.
QByteArray sessionWith(const char *key, const char *valueJson)
{
    QJsonObject o = objectOf(sessionJson);
    // QJsonDocument needs an array or object at its root, so a bare value such as 1.5 is parsed as
    // [1.5] and taken out again.
    if (valueJson)
        o.insert(QLatin1StringView(key), QJsonDocument::fromJson(QByteArray("[") + valueJson + "]").array().at(0));
    else
        o.remove(QLatin1StringView(key));
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

} // namespace

TEST(Wire, WritesOnlyWhatIsPresent)
{
    const WireEntry bare{.kind = "note", .id = "e1"};
    // keys() returns the names sorted, hence "id" before "kind".
    EXPECT_EQ(objectOf(*encodeWire(bare)).keys(), (QStringList{"id", "kind"}));

    WireSession s{SessionMeta{.id = "S", .title = "", .repoName = "r", .modelID = "m", .createdAt = {1.5}}};
    // An optional list that is not set is left out, whereas entries is a plain list and is written
    // even when empty.
    EXPECT_FALSE(objectOf(*encodeWire(s)).contains("questions"));
    EXPECT_TRUE(objectOf(*encodeWire(s)).value("entries").isArray());
    s.questions = QList<WireQuestion>{};
    EXPECT_EQ(objectOf(*encodeWire(s)).value("questions").toArray().size(), 0);

    const QJsonObject empty = objectOf(*encodeWire(SessionsFrame({}, {})));
    EXPECT_EQ(empty.value("type").toString(), "sessions");
    EXPECT_TRUE(empty.value("sessions").isArray());
    EXPECT_TRUE(empty.value("removed").isArray());

    SessionDelta delta("S", 1, s.meta(), {}, {});
    // The constructor fills in the type, but it remains an ordinary field and is written as it
    // stands.
    delta.type = "custom";
    EXPECT_EQ(objectOf(*encodeWire(delta)).value("type").toString(), "custom");
}

TEST(Wire, RoundTripAndStableBytes)
{
    // Values are picked to show loss: usageTotal is 2^53+1, which a double would turn into
    // 9007199254740992, and createdAt has six decimals that must come back exactly.
    WireSession s{SessionMeta{.id = "4F1C0A4E-8B43-4D2A-9B0E-1F2A3B4C5D6E",
                  .title = "Title \u00e9",
                  .repoName = "repo",
                  .modelID = "model",
                  .status = SessionStatus::running,
                  .lastError = "boom",
                  .createdAt = {1700000000.123456},
                  .runningSince = WireTime{1700000001.5},
                  .usageTotal = 9007199254740993LL,
                  .queueCount = 2,
                  .questions = QList<WireQuestion>{{"q1", "Pick", {{"a", "A", "first"}, {"b", "B", std::nullopt}}, true}}},
                  {{.kind = "command", .id = "c1", .output = "out", .exitCode = -2, .status = "failed"}}};
    const auto bytes = encodeWire(s);
    ASSERT_TRUE(bytes);
    const auto back = decodeWire<WireSession>(*bytes);
    ASSERT_TRUE(back);
    // Encoding the decoded record must give the same bytes, so neither key order nor number format
    // may vary between runs over equal data.
    EXPECT_EQ(*encodeWire(*back), *bytes);
    EXPECT_EQ(back->createdAt.seconds, 1700000000.123456);
    EXPECT_EQ(*back->usageTotal, 9007199254740993LL);
    EXPECT_EQ(*back->entries[0].exitCode, -2);
    EXPECT_EQ(*encodeWire(s.meta()), *encodeWire(s.meta()));

    // A session reads as its metadata; metadata does not read as a session.
    EXPECT_TRUE(decodeWire<SessionMeta>(*bytes));
    // Metadata has no entries member, and a session requires one.
    EXPECT_FALSE(decodeWire<WireSession>(*encodeWire(s.meta())));

    // Key order carries no meaning; "type" is read, not checked.
    const auto reordered = decodeWire<WireEntry>(R"({"id":"x","status":"s","kind":"k"})");
    ASSERT_TRUE(reordered);
    EXPECT_EQ(reordered->kind, "k");
    const auto other = decodeWire<SessionsFrame>(R"({"removed":["a"],"sessions":[],"type":"other"})");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->type, "other");
}

TEST(Wire, ReadingFailsTheWholeFrame)
{
    struct Case {
        const char *name;
        QByteArray session;
        bool ok;
        QString errorKey;
    };
    // Null counts as absent for an optional member but fails for a required one. Status names
    // match by exact case. Integer members refuse fractions and values beyond 64 bits, such as
    // 1e19, while a time may be written with or without a fraction. One bad entry or option fails
    // the entire frame, and errorKey gives its path below the session.
    const Case cases[] = {
        {"as given", sessionJson, true, {}},
        {"status in other case", sessionWith("status", R"("Idle")"), false, "status"},
        {"status unknown", sessionWith("status", R"("done")"), false, "status"},
        {"status empty", sessionWith("status", R"("")"), false, "status"},
        {"null lastError", sessionWith("lastError", "null"), true, {}},
        {"null title", sessionWith("title", "null"), false, "title"},
        {"missing title", sessionWith("title", nullptr), false, "title"},
        {"fractional queueCount", sessionWith("queueCount", "1.5"), false, "queueCount"},
        {"queueCount beyond 64 bits", sessionWith("queueCount", "1e19"), false, "queueCount"},
        {"queueCount as text", sessionWith("queueCount", R"("1")"), false, "queueCount"},
        {"integral createdAt", sessionWith("createdAt", "1700000000"), true, {}},
        {"createdAt as text", sessionWith("createdAt", R"("now")"), false, "createdAt"},
        {"usageTotal of wrong type", sessionWith("usageTotal", "true"), false, "usageTotal"},
        {"negative usageTotal", sessionWith("usageTotal", "-5"), true, {}},
        {"entry without kind", sessionWith("entries", R"([{"id":"e"}])"), false, "entries[0].kind"},
        {"entry exitCode fraction", sessionWith("entries", R"([{"kind":"k","id":"e","exitCode":0.5}])"), false,
         "entries[0].exitCode"},
        {"question option without label", sessionWith("questions", R"([{"id":"q","prompt":"p","isMultiSelect":false,"options":[{"id":"o"}]}])"),
         false, "questions[0].options[0].label"},
        {"questions not a list", sessionWith("questions", "{}"), false, "questions"},
        {"entries missing", sessionWith("entries", nullptr), false, "entries"},
    };
    for (const auto &c : cases) {
        QString error;
        const auto frame = decodeWire<SessionsFrame>(withSession(c.session), &error);
        EXPECT_EQ(frame.has_value(), c.ok) << c.name;
        if (!c.ok) {
            // Only the start is compared, because a reason follows the path. The entry without a
            // kind has to begin with "sessions[0].entries[0].kind".
            EXPECT_TRUE(error.startsWith("sessions[0]." + c.errorKey)) << c.name << ": " << error.toStdString();
        }
    }
    const auto nullLastError = decodeWire<WireSession>(sessionWith("lastError", "null"));
    ASSERT_TRUE(nullLastError);
    EXPECT_FALSE(nullLastError->lastError);

    // Complete except for queueCount inside meta. As the delta is the root here, the path starts
    // at "meta" with no list index.
    const QByteArray delta = R"({"type":"sessionDelta","id":"S","rev":1,"entryUpserts":[],"entryRemovals":[],)"
                             R"("meta":{"id":"S","title":"T","repoName":"R","modelID":"m","status":"idle","createdAt":1}})";
    QString error;
    EXPECT_FALSE(decodeWire<SessionDelta>(delta, &error));
    EXPECT_EQ(error, "meta.queueCount: missing");
    EXPECT_FALSE(decodeWire<WireEntry>("[1]"));
    EXPECT_FALSE(decodeWire<WireEntry>("not json"));
}

TEST(Wire, NonFiniteTimeWritesNothing)
{
    // JSON has no notation for infinity or NaN, so encoding has to fail instead of writing some
    // substitute.
    for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
        WireSession s{SessionMeta{.id = "S", .title = "T", .repoName = "r", .modelID = "m", .createdAt = {bad}}};
        EXPECT_FALSE(encodeWire(s));
        // Makes createdAt finite again, so that runningSince alone causes the failures below,
        // inside a frame and inside a delta.
        s.createdAt = {1};
        s.runningSince = WireTime{bad};
        EXPECT_FALSE(encodeWire(SessionsFrame({s}, {})));
        EXPECT_FALSE(encodeWire(SessionDelta("S", 1, s.meta(), {}, {})));
    }
}

TEST(Wire, StatusRawValues)
{
    EXPECT_EQ(rawValue(SessionStatus::failed), "failed");
    EXPECT_EQ(sessionStatusFromRaw("running"), SessionStatus::running);
    // Matching is by exact case, and an unknown name gives an empty result instead of a default
    // status.
    EXPECT_FALSE(sessionStatusFromRaw("Running"));
}

TEST(Wire, TextIsValidUnicodeWhateverTheJsonSpells)
{
    const QString replacement(QChar(0xFFFD));
    const QString smile = QStringLiteral("\U0001F600");
    const struct {
        const char *json; // a JSON string, quotes included
        QString text;
    } cases[] = {
        {R"("a\ud800b")", "a" + replacement + "b"},
        {R"("a\uDC00b")", "a" + replacement + "b"},
        {R"("a\ud800")", "a" + replacement},
        {R"("\udc00\ud800")", replacement + replacement},
        {R"("\ud800\ud83d\ude00")", replacement + smile},
        {R"("\ud800\u0041")", replacement + "A"},
        {R"("\uD83D\uDE00")", smile},
        {R"("\\ud800")", R"(\ud800)"},
        {R"("\\\ud800")", "\\" + replacement},
    };
    for (const auto &c : cases) {
        const auto object = parseObject(QByteArray(R"({"t":)") + c.json + "}");
        ASSERT_TRUE(object) << c.json;
        EXPECT_EQ(object->value("t").toString(), c.text) << c.json;
    }
    // Member names are repaired in the same way as values.
    EXPECT_EQ(parseObject(R"({"\ud800":1})")->keys(), QStringList{replacement});

    // A lone surrogate that is already in a QString is written as the
    // replacement character.
    const QString lone = QStringLiteral("a") + QChar(0xD800) + QStringLiteral("b");
    EXPECT_EQ(compactJson(QJsonObject{{lone, lone}}), R"({"a\ufffdb":"a\ufffdb"})");
}
