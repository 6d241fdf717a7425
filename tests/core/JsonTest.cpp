/*
 * Checks the JSON layer and the value types stored through it: raw-string enums, UUIDs and
 * timestamps. Two small records, Outer holding a list of Inner, are written by toJson and read by
 * fromJson. The strictness tests take one valid text, replace a piece of it and expect the whole
 * record to fail with the path of the bad value. Others cover exact 64-bit integers, documents
 * that are not objects, syntax errors and broken surrogates in text.
 */
#include "core/Json.h"

#include "core/Clock.h"
#include "core/RawEnum.h"
#include "core/Timestamp.h"
#include "core/Uuid.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

using namespace quelvar;

namespace {

enum class Color { red, lightBlue };

} // namespace

namespace quelvar {
// A specialization has to be declared in a namespace that encloses its template, so the unnamed
// namespace is closed before it and opened again after it.
template <>
struct RawEnumTable<Color> {
    // The strings are the stored form and need not match the C++ names: lightBlue is stored as
    // "light-blue". The order of the entries is the order of allCases and caseIndex.
    static constexpr std::array cases{
        RawCase{Color::red, "red"},
        RawCase{Color::lightBlue, "light-blue"},
    };
};
} // namespace quelvar

namespace {

// One required and one optional field, enough to show both kinds of failure inside a list and
// inside a nested record.
struct Inner {
    Color color = Color::red;
    std::optional<qint64> count;

    bool operator==(const Inner &) const = default;
    void toJson(JsonWriter &w) const
    {
        w.write("color", color);
        w.write("count", count);
    }
    static Inner fromJson(JsonReader &r)
    {
        Inner x;
        x.color = r.required<Color>("color");
        x.count = r.optional<qint64>("count");
        return x;
    }
};

// Has a required field of several basic types, a list of records and an optional record, so that
// error paths can reach "items[1].count" and "extra.color".
struct Outer {
    QUuid id;
    QString name;
    bool flag = false;
    Timestamp at;
    std::optional<QString> note;
    std::vector<Inner> items;
    std::optional<Inner> extra;

    bool operator==(const Outer &) const = default;
    void toJson(JsonWriter &w) const
    {
        w.write("id", id);
        w.write("name", name);
        w.write("flag", flag);
        w.write("at", at);
        w.write("note", note);
        w.write("items", items);
        w.write("extra", extra);
    }
    static Outer fromJson(JsonReader &r)
    {
        Outer x;
        x.id = r.required<QUuid>("id");
        x.name = r.required<QString>("name");
        x.flag = r.required<bool>("flag");
        x.at = r.required<Timestamp>("at");
        x.note = r.optional<QString>("note");
        x.items = r.required<std::vector<Inner>>("items");
        x.extra = r.optional<Inner>("extra");
        return x;
    }
};

// Leaves out note, extra and the first item's count, so the plain text already shows that
// optionals may be missing. The tests search it for exact pieces such as "at", so a change in its
// spelling or spacing must be carried over to them.
const char *const kValid = R"({"id":"E621E1F8-C36C-495A-93FC-0C247A3E6E5F","name":"n","flag":true,)"
                           R"("at":123.25,"items":[{"color":"red"},{"color":"light-blue","count":3}]})";

// Replaces every occurrence of the piece. A piece that isn't found leaves the text valid, and a
// case that expects a failure would then report it.
QByteArray replaced(const char *from, const char *to)
{
    return QByteArray(kValid).replace(from, to);
}

} // namespace

TEST(RawEnum, ParsesExactlyAndListsInOrder)
{
    EXPECT_EQ(rawValue(Color::lightBlue), QStringLiteral("light-blue"));
    EXPECT_EQ(fromRawValue<Color>(u"light-blue"), Color::lightBlue);
    // Neither case nor blanks are forgiven, and the C++ name "lightBlue" is no raw value either.
    for (const char16_t *bad : {u"Light-Blue", u" red", u"red ", u"lightBlue", u""})
        EXPECT_EQ(fromRawValue<Color>(QStringView(bad)), std::nullopt) << QString::fromUtf16(bad).toStdString();
    EXPECT_EQ(allCases<Color>(), (std::vector<Color>{Color::red, Color::lightBlue}));
    EXPECT_EQ(caseIndex(Color::lightBlue), 1);
}

TEST(Uuid, CanonicalUpperCaseWithoutBraces)
{
    const QUuid id = newUuid();
    const QString text = uuidText(id);
    EXPECT_EQ(text.size(), 36);
    EXPECT_EQ(text, text.toUpper());
    EXPECT_EQ(parseUuid(text), id);
    // Lower case is accepted when reading, although the text written is upper case.
    EXPECT_EQ(parseUuid(text.toLower()), id);

    // Four of these are exactly 36 characters long: the ones with the underscore, the G, the
    // leading blank and the urn prefix. A check of the length alone would let them through, so the
    // hyphens and hex digits must be checked too.
    const char16_t *rejected[] = {
        u"{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}",
        u"E621E1F8C36C495A93FC0C247A3E6E5F",
        u"E621E1F8-C36C-495A-93FC-0C247A3E6E5",
        u"E621E1F8-C36C-495A-93FC-0C247A3E6E5FF",
        u"E621E1F8-C36C-495A-93FC_0C247A3E6E5F",
        u"G621E1F8-C36C-495A-93FC-0C247A3E6E5F",
        u" E621E1F8-C36C-495A-93FC-0C247A3E6E5",
        u"urn:uuid:E621E1F8-C36C-495A-93FC-0C2",
        u"",
    };
    for (const char16_t *bad : rejected)
        EXPECT_EQ(parseUuid(QStringView(bad)), std::nullopt) << QString::fromUtf16(bad).toStdString();
}

// A timestamp is the number of seconds since the start of 2001 in UTC, negative before it. The
// fractions used here are exact in a double, so they can be compared with EXPECT_EQ.
TEST(Timestamp, CountsFromTheReferenceDateAndReadsTheClock)
{
    const QDateTime reference(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC);
    EXPECT_EQ(Timestamp::fromDateTime(reference).secondsSinceReferenceDate(), 0.0);
    EXPECT_EQ(Timestamp::fromDateTime(reference.addMSecs(1500)).secondsSinceReferenceDate(), 1.5);
    EXPECT_EQ(Timestamp(-0.25).toDateTime(), reference.addMSecs(-250));
    EXPECT_EQ(Timestamp(86400.0).toDateTime(), QDateTime(QDate(2001, 1, 2), QTime(0, 0), Qt::UTC));

    ManualClock clock(QDateTime(QDate(2026, 1, 1), QTime(9, 0), Qt::UTC));
    ScopedClock scope(&clock);
    const Timestamp before = Timestamp::now();
    EXPECT_EQ(before.toDateTime(), clock.now());
    // 2500 ms must show up as 2.5 s, which proves that Timestamp::now() reads the installed clock
    // and not the system's.
    clock.advance(std::chrono::milliseconds(2500));
    EXPECT_EQ(Timestamp::now().secondsSince(before), 2.5);
    EXPECT_LT(before, Timestamp::now());
    EXPECT_EQ(before.addingSeconds(2.5), Timestamp::now());
}

TEST(Json, RoundTripsRecordsExactly)
{
    Outer o;
    o.id = newUuid();
    o.name = QStringLiteral("naïve \"quoted\" \u2028 name");
    o.flag = true;
    o.at = Timestamp(787654321.123456789); // a fraction a millisecond clock would lose
    // 9007199254740993 is 2^53 + 1, the first whole number a double can't hold, so the round trip
    // fails if integers pass through floating point.
    o.items = {Inner{Color::lightBlue, std::nullopt}, Inner{Color::red, -9007199254740993LL}};
    // A count of 0 is a value and must come back as 0, not as absent.
    o.extra = Inner{Color::red, 0};

    const auto bytes = encodeJsonBytes(o);
    ASSERT_TRUE(bytes);
    EXPECT_FALSE(bytes->contains('\n')) << "compact output";
    EXPECT_FALSE(bytes->contains("null"));
    EXPECT_TRUE(bytes->contains(uuidText(o.id).toLatin1()));
    JsonError error;
    const auto back = decodeJsonBytes<Outer>(*bytes, &error);
    ASSERT_TRUE(back) << error.toString().toStdString();
    EXPECT_EQ(*back, o);

    // Absent optionals are omitted, never written as null.
    Outer bare = o;
    bare.note.reset();
    bare.extra.reset();
    const QJsonObject object = encodeJson(bare).toObject();
    EXPECT_FALSE(object.contains("note"));
    EXPECT_FALSE(object.contains("extra"));
    EXPECT_FALSE(object.value("items").toArray().at(0).toObject().contains("count"));
}

TEST(Json, OptionalsReadNullOrMissingAsAbsentAndUnknownKeysAreIgnored)
{
    // Puts two nulls and an unknown key in front of "at". The result must equal the record read
    // from the untouched text, so null and missing can't be told apart after reading.
    const auto withNulls = decodeJsonBytes<Outer>(replaced(R"("at")", R"("note":null,"extra":null,"zzz":[1],"at")"));
    ASSERT_TRUE(withNulls);
    EXPECT_EQ(withNulls->note, std::nullopt);
    EXPECT_EQ(withNulls->extra, std::nullopt);
    const auto plain = decodeJsonBytes<Outer>(kValid);
    ASSERT_TRUE(plain);
    EXPECT_EQ(*withNulls, *plain);
    EXPECT_EQ(plain->items.at(1).count, 3);
    EXPECT_EQ(plain->at, Timestamp(123.25));
}

TEST(Json, StrictDecodingFailsTheWholeRecord)
{
    struct Case {
        QByteArray input;
        QString path;
    };
    // Each row gives the damaged text and the path expected in the error. Nothing is converted: 1
    // is no boolean and "3" is no integer. An optional may be missing or null, but a wrong type
    // such as "extra":[] still fails. The last row has an empty path because the document itself
    // is of the wrong type.
    const Case cases[] = {
        {replaced(R"("name":"n",)", ""), "name"},                                  // missing required
        {replaced(R"("name":"n")", R"("name":null)"), "name"},                     // null required
        {replaced(R"("name":"n")", R"("name":7)"), "name"},                        // wrong type
        {replaced(R"("flag":true)", R"("flag":1)"), "flag"},                       // number for a boolean
        {replaced(R"("flag":true)", R"("flag":"true")"), "flag"},                  // string for a boolean
        {replaced(R"("at":123.25)", R"("at":"2024-01-01")"), "at"},                // date that is no number
        {replaced("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "{E621E1F8-C36C-495A-93FC-0C247A3E6E5F}"), "id"},
        {replaced("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "not-a-uuid"), "id"},
        {replaced(R"("color":"red")", R"("color":"Red")"), "items[0].color"},     // unknown raw string
        {replaced(R"("count":3)", R"("count":3.5)"), "items[1].count"},           // non-whole integer
        {replaced(R"("count":3)", R"("count":1e30)"), "items[1].count"},          // out of 64-bit range
        {replaced(R"("count":3)", R"("count":"3")"), "items[1].count"},
        {replaced(R"("count":3)", R"("count":true)"), "items[1].count"},
        {replaced(R"(,{"color":"light-blue","count":3})", R"(,null)"), "items[1]"}, // null element
        {replaced(R"("at")", R"("extra":[],"at")"), "extra"},                      // optional of wrong type
        {replaced(R"("at")", R"("extra":{},"at")"), "extra.color"},               // nested record fails
        {replaced(R"("items":[)", R"("items":7,"old":[)"), "items"},
        {QByteArray("[]"), ""},
    };
    for (const auto &c : cases) {
        // A fresh error for each row, so a path left by the row before can't satisfy the check.
        JsonError error;
        EXPECT_EQ(decodeJsonBytes<Outer>(c.input, &error), std::nullopt) << c.input.toStdString();
        EXPECT_EQ(error.path, c.path) << c.input.toStdString() << " -> " << error.toString().toStdString();
        EXPECT_FALSE(error.message.isEmpty());
    }
}

TEST(Json, IntegersAcceptWholeNumbersInRange)
{
    EXPECT_EQ(decodeJsonBytes<qint64>("9007199254740993"), 9007199254740993LL);
    EXPECT_EQ(decodeJsonBytes<qint64>("-9223372036854775808"), std::numeric_limits<qint64>::min());
    // A number written with a fraction part is accepted as long as its value is whole.
    EXPECT_EQ(decodeJsonBytes<qint64>("2.0"), 2);
    // 3000000000 is whole but above 2147483647, the largest 32-bit int, and must be refused, not
    // wrapped around.
    EXPECT_EQ(decodeJsonBytes<int>("3000000000"), std::nullopt);
    EXPECT_EQ(decodeJsonBytes<int>("-7"), -7);
    EXPECT_EQ(encodeJsonBytes(qint64(9007199254740993LL)), QByteArray("9007199254740993"));
}

TEST(Json, DocumentsOfAnyShapeAndSyntaxErrors)
{
    using Map = std::map<QString, std::vector<Color>>;
    const Map m{{"a", {Color::red}}, {"b", {}}};
    const auto bytes = encodeJsonBytes(m);
    ASSERT_TRUE(bytes);
    // The list under b is empty but still written, unlike an optional without a value.
    EXPECT_EQ(*bytes, QByteArray(R"({"a":["red"],"b":[]})"));
    EXPECT_EQ(decodeJsonBytes<Map>(*bytes), m);

    EXPECT_EQ(encodeJsonBytes(QStringLiteral("x")), QByteArray("\"x\""));
    EXPECT_EQ(decodeJsonBytes<QString>("\"x\""), QStringLiteral("x"));

    JsonError error;
    EXPECT_EQ(decodeJsonBytes<Map>(R"({"a":["blue"]})", &error), std::nullopt);
    // A map key takes the place of a field name in the path, followed by the index in the list.
    EXPECT_EQ(error.path, QStringLiteral("a[0]"));
    for (const char *bad : {"", "{", "1,2", "{\"a\":}", "nul"}) {
        // Reset so that the message checked below comes from this input.
        error = {};
        EXPECT_EQ(decodeJsonBytes<QJsonValue>(bad, &error), std::nullopt) << bad;
        EXPECT_TRUE(error.message.startsWith("invalid JSON")) << bad;
    }
    // Numbers JSON cannot hold make encoding fail instead of writing null.
    EXPECT_EQ(encodeJsonBytes(std::vector<double>{1.0, std::nan("")}, &error), std::nullopt);
}

TEST(Json, StoredTextIsValidUnicodeBothWays)
{
    const QString replacement(QChar(0xFFFD));
    // Read: an escaped surrogate without its partner becomes the
    // replacement character; a pair stays.
    EXPECT_EQ(decodeJsonBytes<QString>(R"("a\ud800b")"), "a" + replacement + "b");
    // The two escapes together form one character, U+1F600, and must not be replaced one by one.
    EXPECT_EQ(decodeJsonBytes<QString>(R"("\ud83d\ude00")"), QStringLiteral("\U0001F600"));
    // Write: text that still holds one (in a key or a value) is written
    // without it, so no stored file holds text a strict reader refuses.
    const QString high = QStringLiteral("a") + QChar(0xD800);
    // Holds the second half of a pair without its first, while the string above holds a first half
    // without its second.
    const QString low = QChar(0xDC00) + QStringLiteral("b");
    const std::map<QString, std::vector<QString>> map{{high, {low}}};
    EXPECT_EQ(encodeJsonBytes(map), QByteArray(R"({"a\ufffd":["\ufffdb"]})"));
    EXPECT_EQ(encodeJsonBytes(high), QByteArray(R"("a\ufffd")"));
}
