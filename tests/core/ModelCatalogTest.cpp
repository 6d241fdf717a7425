/*
 * Pins down how a model list from the gateway is decoded, written back and interpreted, and how
 * money amounts are printed. JSON text is decoded into BrenvaldiumModel values, from which the
 * tests read derived answers such as provider, effort levels, context label and harness
 * compatibility. Where the JSON form does not matter, a model is built directly from its id. Rows
 * of local tables carry the inputs, and each failure message names its row. The money test touches
 * process-wide state: it switches locales and relies on a scope object to put them back.
 */
#include "core/ModelCatalog.h"

#include <QJsonDocument>
#include <QLocale>

#include <gtest/gtest.h>

#include <clocale>
#include <string>

using namespace quelvar;

namespace {

// ASSERT macros return void and so cannot be used in a function with a result. A decoding failure
// is therefore recorded with EXPECT, and the caller goes on with an empty model instead of
// dereferencing an empty optional.
BrenvaldiumModel modelFrom(const char *json)
{
    JsonError error;
    auto model = decodeJsonBytes<BrenvaldiumModel>(QByteArray(json), &error);
    EXPECT_TRUE(model.has_value()) << error.toString().toStdString();
    return model.value_or(BrenvaldiumModel{});
}

// Fields other than id and ownedBy keep their defaults, which lets the result stand as the
// expected value for a JSON object holding nothing but an id.
BrenvaldiumModel withId(const QString &id, std::optional<QString> ownedBy = std::nullopt)
{
    BrenvaldiumModel m;
    m.id = id;
    m.ownedBy = std::move(ownedBy);
    return m;
}

TEST(ModelList, DecodesTheGatewayAnswer)
{
    const QByteArray body = R"({
        "object": "list",
        "data": [
            {"id": "acme/fast-mini", "object": "model", "owned_by": "acme", "display_name": "Fast Mini",
             "max_input_tokens": 128000, "max_tokens": 16384, "unknown": {"nested": [1, 2]},
             "capabilities": {"image_input": {"supported": true}, "pdf_input": {},
                              "structured_outputs": {"supported": false}, "thinking": {"supported": null},
                              "effort": {"supported": true, "low": {"supported": true},
                                         "high": {"supported": true}, "max": {"supported": true}}}},
            {"id": "bare"}
        ]
    })";
    JsonError error;
    const auto list = ModelList::decode(body, &error);
    // A fatal check is needed here, since the lines below dereference the list. The size check
    // further down guards the two index accesses in the same way.
    ASSERT_TRUE(list) << error.toString().toStdString();
    EXPECT_EQ(list->object, "list");
    ASSERT_EQ(list->data.size(), 2u);

    const BrenvaldiumModel &m = list->data[0];
    EXPECT_EQ(m.id, "acme/fast-mini");
    EXPECT_EQ(m.ownedBy, "acme");
    EXPECT_EQ(m.displayName, "Fast Mini");
    EXPECT_EQ(m.maxInputTokens, 128000);
    EXPECT_EQ(m.maxTokens, 16384);
    ASSERT_TRUE(m.capabilities);
    // A flag has three states: supported true, supported false, and present without an answer.
    // Flag{} is the last one, which is what the empty pdf_input object must give.
    EXPECT_EQ(m.capabilities->imageInput, BrenvaldiumModel::Capabilities::Flag{true});
    EXPECT_EQ(m.capabilities->pdfInput, BrenvaldiumModel::Capabilities::Flag{});
    EXPECT_EQ(m.capabilities->thinking, BrenvaldiumModel::Capabilities::Flag{}); // null reads as absent
    // The body also marks max as supported, yet it does not appear among the levels. Medium is
    // missing from the body and so from the result.
    EXPECT_EQ(m.supportedEffortLevels(), (std::vector{ReasoningEffort::low, ReasoningEffort::high}));

    const BrenvaldiumModel &bare = list->data[1];
    // Comparing the whole model shows that the absent keys left their fields at the defaults, with
    // nothing carried over from the first element.
    EXPECT_EQ(bare, withId("bare"));
    EXPECT_EQ(bare.provider(), "");
    EXPECT_TRUE(bare.supportedEffortLevels().empty());
    EXPECT_EQ(bare.contextWindowLabel(), std::nullopt);
    EXPECT_EQ(bare.harnessCompatibility(), HarnessCompatibility::unverified);
}

TEST(ModelList, OneWrongValueFailsTheWholeList)
{
    // The path column is the place the decoder must report, with list positions counted from zero:
    // data[1].id means that the second model lacks its id although the first one is fine. A null
    // path marks text that is not JSON at all, where there is no place to name and a non-empty
    // message is enough.
    const struct {
        const char *why;
        const char *body;
        const char *path;
    } cases[] = {
        {"no data", R"({"object": "list"})", "data"},
        {"data not a list", R"({"data": {"id": "x"}})", "data"},
        {"a model without id", R"({"data": [{"id": "a"}, {"object": "model"}]})", "data[1].id"},
        {"null id", R"({"data": [{"id": null}]})", "data[0].id"},
        {"id not a string", R"({"data": [{"id": 7}]})", "data[0].id"},
        {"string where a number is expected", R"({"data": [{"id": "a", "max_input_tokens": "128000"}]})",
         "data[0].max_input_tokens"},
        {"fraction where an integer is expected", R"({"data": [{"id": "a", "max_tokens": 1.5}]})",
         "data[0].max_tokens"},
        {"boolean where a flag object is expected",
         R"({"data": [{"id": "a", "capabilities": {"image_input": true}}]})", "data[0].capabilities.image_input"},
        {"number where a boolean is expected",
         R"({"data": [{"id": "a", "capabilities": {"effort": {"supported": 1}}}]})",
         "data[0].capabilities.effort.supported"},
        {"wrong type deep in a level flag",
         R"({"data": [{"id": "a", "capabilities": {"effort": {"max": {"supported": "yes"}}}}]})",
         "data[0].capabilities.effort.max.supported"},
        {"object not a string", R"({"object": 1, "data": []})", "object"},
        {"not JSON", R"({"data": [)", nullptr},
    };
    for (const auto &c : cases) {
        JsonError error;
        EXPECT_FALSE(ModelList::decode(QByteArray(c.body), &error)) << c.why;
        if (c.path)
            EXPECT_EQ(error.path, c.path) << c.why;
        else
            EXPECT_FALSE(error.message.isEmpty()) << c.why;
    }
}

TEST(BrenvaldiumModel, EncodesOnlyThePresentKeysAndReadsBackEqual)
{
    // The second input mixes nulls, an unknown key and an empty flag object. Nulls and the unknown
    // key must vanish from the output, while pdf_input must survive as {}, because a present flag
    // without an answer is not the same as no flag.
    const char *inputs[] = {
        R"({"id":"only-id"})",
        R"({"id":"x","object":null,"owned_by":"o","display_name":null,"max_input_tokens":200000,)"
        R"("capabilities":{"pdf_input":{},"thinking":{"supported":false},)"
        R"("effort":{"supported":true,"max":{"supported":true},"xhigh":{"supported":true}}},"extra":1})",
    };
    // The comparison is byte for byte, so the keys stand in alphabetical order at each level,
    // whatever their order in the input.
    const char *expected[] = {
        R"({"id":"only-id"})",
        R"({"capabilities":{"effort":{"max":{"supported":true},"supported":true,"xhigh":{"supported":true}},)"
        R"("pdf_input":{},"thinking":{"supported":false}},"id":"x","max_input_tokens":200000,"owned_by":"o"})",
    };
    for (std::size_t i = 0; i < std::size(inputs); ++i) {
        const BrenvaldiumModel model = modelFrom(inputs[i]);
        const auto bytes = encodeJsonBytes(model);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(bytes->toStdString(), expected[i]);
        // Equality with the model, not with the input text, is the promise: the dropped null and
        // unknown keys had no effect on the decoded value.
        EXPECT_EQ(decodeJsonBytes<BrenvaldiumModel>(*bytes), model);
    }
}

TEST(BrenvaldiumModel, EqualityAndHashCoverNestedFields)
{
    const BrenvaldiumModel a = modelFrom(R"({"id":"m","capabilities":{"effort":{"max":{"supported":true}}}})");
    BrenvaldiumModel b = a;
    EXPECT_EQ(a, b);
    EXPECT_EQ(qHash(a), qHash(b));
    // The change is made in the deepest field, so a comparison or hash that stopped at an outer
    // level would miss it. Different values may share a hash in general; this pair is expected not
    // to.
    b.capabilities->effort->max->supported = false;
    EXPECT_NE(a, b);
    EXPECT_NE(qHash(a), qHash(b));
}

TEST(BrenvaldiumModel, Provider)
{
    // A non-empty owner wins over the id. An empty owner counts like a missing one, and the
    // provider then comes from the first non-empty part of an id that contains a slash: "/x/y"
    // gives x, "//" has no such part, and "plain" has no slash, so both give empty text.
    const struct {
        QString id;
        std::optional<QString> ownedBy;
        QString provider;
    } cases[] = {
        {"openai/gpt-x", QString("Owner"), "Owner"},
        {"openai/gpt-x", QString(""), "openai"},
        {"openai/gpt-x", std::nullopt, "openai"},
        {"/x/y", QString(""), "x"},
        {"//", std::nullopt, ""},
        {"plain", QString(""), ""},
        {"plain", std::nullopt, ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(withId(c.id, c.ownedBy).provider(), c.provider) << c.id.toStdString();
}

TEST(BrenvaldiumModel, SupportedEffortLevels)
{
    using E = ReasoningEffort;
    // A level counts when effort itself says supported true and the level says so too. A low flag
    // under an effort with supported false or without an answer is ignored. The result runs from
    // low to xhigh even where the JSON lists the levels the other way round, and max is left out.
    const struct {
        const char *json;
        std::vector<E> levels;
    } cases[] = {
        {R"({"id":"a"})", {}},
        {R"({"id":"a","capabilities":{}})", {}},
        {R"({"id":"a","capabilities":{"effort":{"supported":true}}})", {}},
        {R"({"id":"a","capabilities":{"effort":{"supported":false,"low":{"supported":true}}}})", {}},
        {R"({"id":"a","capabilities":{"effort":{"low":{"supported":true}}}})", {}},
        {R"({"id":"a","capabilities":{"effort":{"supported":true,"xhigh":{"supported":true},)"
         R"("max":{"supported":true}}}})",
         {E::xhigh}},
        {R"({"id":"a","capabilities":{"effort":{"supported":true,"low":{},"medium":{"supported":null},)"
         R"("high":{"supported":false}}}})",
         {}},
        {R"({"id":"a","capabilities":{"effort":{"supported":true,"xhigh":{"supported":true},)"
         R"("high":{"supported":true},"medium":{"supported":true},"low":{"supported":true}}}})",
         {E::low, E::medium, E::high, E::xhigh}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(modelFrom(c.json).supportedEffortLevels(), c.levels) << c.json;
}

TEST(BrenvaldiumModel, ContextWindowLabel)
{
    // Division cuts off and never rounds up: 131072 / 1000 gives 131K, 999999 stays at 999K and
    // 1999999 at 1M. Values below 1000, negative ones included, are shown as they are, and an
    // unknown window gives no label instead of a zero.
    const struct {
        std::optional<qint64> tokens;
        std::optional<QString> label;
    } cases[] = {
        {std::nullopt, std::nullopt}, {0, "0 ctx"},          {-5, "-5 ctx"},         {512, "512 ctx"},
        {999, "999 ctx"},             {1000, "1K ctx"},      {128000, "128K ctx"},  {131072, "131K ctx"},
        {999999, "999K ctx"},         {1000000, "1M ctx"},   {1999999, "1M ctx"},   {2500000, "2M ctx"},
        {1234567890123, "1234567M ctx"},
    };
    for (const auto &c : cases) {
        BrenvaldiumModel m = withId("m");
        m.maxInputTokens = c.tokens;
        m.maxTokens = 64000; // plays no part
        EXPECT_EQ(m.contextWindowLabel(), c.label) << c.tokens.value_or(-1);
    }
}

TEST(BrenvaldiumModel, HarnessCompatibility)
{
    using H = HarnessCompatibility;
    // Verified needs the complete model name, in any letter case, so the -preview variant drops to
    // compatible. Compatible goes by family, which is why gpt-5.6 qualifies and gpt-5.5 does not.
    const struct {
        QString id;
        H expected;
    } cases[] = {
        {"vendor/gpt-5.6-luna", H::verified},
        {"VENDOR/GPT-5.6-LUNA", H::verified},
        {"vendor/gpt-5.6-luna-preview", H::compatible},
        {"vendor/gpt-5.6", H::compatible},
        {"x/codex-large", H::compatible},
        {"anthropic/claude-sonnet", H::compatible},
        {"google/Gemini-pro", H::compatible},
        {"zhipu/glm-4", H::compatible},
        {"alibaba/qwen3", H::compatible},
        {"meta/llama-4", H::unverified},
        {"vendor/gpt-5.5", H::unverified},
    };
    for (const auto &c : cases)
        EXPECT_EQ(withId(c.id).harnessCompatibility(), c.expected) << c.id.toStdString();
}

// Restores the C numeric locale and Qt's default locale after a test.
class CommaDecimalLocale {
public:
    // A default-constructed QLocale is the current default, so m_qt has to be taken in the
    // initialiser list, before the body replaces that default.
    CommaDecimalLocale()
        : m_qt(QLocale())
    {
        // A null name only asks for the current setting. The returned text may be overwritten by a
        // later setlocale call, hence the copy into a std::string before the loop.
        const char *current = std::setlocale(LC_NUMERIC, nullptr);
        m_c = current ? current : "C";
        QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
        // Which locales are installed differs between machines, and so does their spelling. A
        // failed setlocale returns null and changes nothing, so the loop can try the names in turn
        // and stop at the first that works.
        for (const char *name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE", "fr_FR.UTF-8"}) {
            if (std::setlocale(LC_NUMERIC, name)) {
                m_cLocaleSwitched = true;
                break;
            }
        }
    }
    ~CommaDecimalLocale()
    {
        std::setlocale(LC_NUMERIC, m_c.c_str());
        QLocale::setDefault(m_qt);
    }
    // False when none of the names was installed. The C side then still runs under its earlier
    // locale, and a test must not expect a comma from printf functions.
    bool cLocaleSwitched() const { return m_cLocaleSwitched; }

private:
    QLocale m_qt;
    std::string m_c;
    bool m_cLocaleSwitched = false;
};

TEST(Money, FormatsWithAFullStopWhateverTheLocale)
{
    // The two formatters choose their decimals differently. In the dollars column exact zero is
    // "$0", amounts below 0.01 get four decimals, those below 1 get three, and the rest two;
    // negative amounts fall under the first limit, hence "$-2.5000". The usd column uses four
    // decimals only for positive amounts below 0.01. Decimals are chosen before rounding, so
    // 0.9999 is printed with three and becomes "$1.000".
    const struct {
        double amount;
        const char *dollars;
        const char *usd;
    } cases[] = {
        {0, "$0", "$0.00"},
        {0.0025, "$0.0025", "$0.0025"},
        {0.004, "$0.0040", "$0.0040"},
        {0.00001, "$0.0000", "$0.0000"},
        {0.01, "$0.010", "$0.01"},
        {0.15, "$0.150", "$0.15"},
        {0.9999, "$1.000", "$1.00"},
        {1, "$1.00", "$1.00"},
        {3, "$3.00", "$3.00"},
        {12.5, "$12.50", "$12.50"},
        {1234567.891, "$1234567.89", "$1234567.89"},
        {-0.005, "$-0.0050", "$-0.01"},
        {-2.5, "$-2.5000", "$-2.50"},
    };
    // Declared before the checks and alive until the test ends, so the locales are restored even
    // when an expectation fails.
    CommaDecimalLocale locale;
    // The probe proves that the C switch took effect. Without it, a formatter that follows the C
    // locale could pass unnoticed.
    if (locale.cLocaleSwitched()) {
        char probe[16];
        std::snprintf(probe, sizeof probe, "%.1f", 1.5);
        EXPECT_STREQ(probe, "1,5"); // the locale really uses a comma
    }
    // Qt carries its own locale data, so this half of the setup can be checked on machines without
    // a German system locale.
    EXPECT_EQ(QLocale().toString(1.5, 'f', 1), "1,5");
    for (const auto &c : cases) {
        EXPECT_EQ(ModelPricing::dollars(c.amount), c.dollars) << c.amount;
        EXPECT_EQ(formattedUSD(c.amount), c.usd) << c.amount;
    }
}

} // namespace
