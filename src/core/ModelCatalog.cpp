/*
 * Reads the gateway's model list from JSON, writes models back, and derives display and routing
 * facts from a model's fields. A response enters through ModelList::decode, which parses the
 * bytes, reads the nested records and tests the reader for failure once, at the end. The hash
 * functions follow the same nesting, each passing its result on as the next seed. The price and
 * cost texts at the end share one formatter and differ in how they choose the number of decimals.
 */
#include "core/ModelCatalog.h"

#include <QHash>

namespace quelvar {

namespace {

// Feeds in whether a value is present as well as the value, so an absent flag and a present false
// are hashed differently. The using lines are needed because the qHash overloads in quelvar would
// otherwise hide the global ones, among them the one for bool.
template <typename T>
size_t hashOptional(const std::optional<T> &value, size_t seed)
{
    using quelvar::qHash;
    using ::qHash;
    return value ? qHashMulti(seed, true, *value) : qHash(false, seed);
}

// printf-style "%.<decimals>f" that never consults the locale.
QString fixed(double amount, int decimals)
{
    return QStringLiteral("$") + QString::number(amount, 'f', decimals);
}

} // namespace

// ---- Flag ------------------------------------------------------------------

void BrenvaldiumModel::Capabilities::Flag::toJson(JsonWriter &w) const
{
    w.write("supported", supported);
}

BrenvaldiumModel::Capabilities::Flag BrenvaldiumModel::Capabilities::Flag::fromJson(JsonReader &r)
{
    Flag f;
    f.supported = r.optional<bool>("supported");
    return f;
}

// ---- EffortCapability --------------------------------------------------------

void BrenvaldiumModel::Capabilities::EffortCapability::toJson(JsonWriter &w) const
{
    w.write("supported", supported);
    w.write("low", low);
    w.write("medium", medium);
    w.write("high", high);
    w.write("max", max);
    w.write("xhigh", xhigh);
}

BrenvaldiumModel::Capabilities::EffortCapability BrenvaldiumModel::Capabilities::EffortCapability::fromJson(
    JsonReader &r)
{
    EffortCapability e;
    e.supported = r.optional<bool>("supported");
    e.low = r.optional<Flag>("low");
    e.medium = r.optional<Flag>("medium");
    e.high = r.optional<Flag>("high");
    e.max = r.optional<Flag>("max");
    e.xhigh = r.optional<Flag>("xhigh");
    return e;
}

// ---- Capabilities ------------------------------------------------------------

void BrenvaldiumModel::Capabilities::toJson(JsonWriter &w) const
{
    w.write("image_input", imageInput);
    w.write("pdf_input", pdfInput);
    w.write("structured_outputs", structuredOutputs);
    w.write("effort", effort);
    w.write("thinking", thinking);
}

BrenvaldiumModel::Capabilities BrenvaldiumModel::Capabilities::fromJson(JsonReader &r)
{
    Capabilities c;
    c.imageInput = r.optional<Flag>("image_input");
    c.pdfInput = r.optional<Flag>("pdf_input");
    c.structuredOutputs = r.optional<Flag>("structured_outputs");
    c.effort = r.optional<EffortCapability>("effort");
    c.thinking = r.optional<Flag>("thinking");
    return c;
}

// ---- BrenvaldiumModel --------------------------------------------------------

void BrenvaldiumModel::toJson(JsonWriter &w) const
{
    w.write("id", id);
    w.write("object", object);
    w.write("owned_by", ownedBy);
    w.write("display_name", displayName);
    w.write("max_input_tokens", maxInputTokens);
    w.write("max_tokens", maxTokens);
    w.write("capabilities", capabilities);
}

BrenvaldiumModel BrenvaldiumModel::fromJson(JsonReader &r)
{
    BrenvaldiumModel m;
    // The one required field: a record holding nothing else still decodes, so code that uses the
    // other fields must expect them to be absent.
    m.id = r.required<QString>("id");
    m.object = r.optional<QString>("object");
    m.ownedBy = r.optional<QString>("owned_by");
    m.displayName = r.optional<QString>("display_name");
    m.maxInputTokens = r.optional<qint64>("max_input_tokens");
    m.maxTokens = r.optional<qint64>("max_tokens");
    m.capabilities = r.optional<Capabilities>("capabilities");
    return m;
}

QString BrenvaldiumModel::provider() const
{
    // An empty owner counts as absent and falls through to the id.
    if (ownedBy && !ownedBy->isEmpty())
        return *ownedBy;
    if (id.contains(u'/')) {
        // Skipping empty parts makes "/acme/x" give "acme"; an id of slashes only leaves no piece
        // at all, hence the check before first().
        const QStringList pieces = id.split(u'/', Qt::SkipEmptyParts);
        return pieces.isEmpty() ? QString() : pieces.first();
    }
    return QString();
}

std::vector<ReasoningEffort> BrenvaldiumModel::supportedEffortLevels() const
{
    std::vector<ReasoningEffort> levels;
    // The group's own flag gates the levels. An absent flag also compares unequal to true, so a
    // record that marks "low" as supported but lacks the outer "supported" yields no levels.
    if (!capabilities || !capabilities->effort || capabilities->effort->supported != true)
        return levels;
    const Capabilities::EffortCapability &e = *capabilities->effort;
    const auto has = [](const std::optional<Capabilities::Flag> &flag) { return flag && flag->isSupported(); };
    if (has(e.low))
        levels.push_back(ReasoningEffort::low);
    if (has(e.medium))
        levels.push_back(ReasoningEffort::medium);
    if (has(e.high))
        levels.push_back(ReasoningEffort::high);
    if (has(e.xhigh))
        levels.push_back(ReasoningEffort::xhigh);
    return levels;
}

std::optional<QString> BrenvaldiumModel::contextWindowLabel() const
{
    if (!maxInputTokens)
        return std::nullopt;
    // Integer division cuts off rather than rounds: 131,072 becomes "131K ctx" and 1,999,999
    // becomes "1M ctx".
    const qint64 n = *maxInputTokens;
    if (n >= 1'000'000)
        return QString::number(n / 1'000'000) + QStringLiteral("M ctx");
    if (n >= 1'000)
        return QString::number(n / 1'000) + QStringLiteral("K ctx");
    return QString::number(n) + QStringLiteral(" ctx");
}

HarnessCompatibility BrenvaldiumModel::harnessCompatibility() const
{
    const QString lower = id.toLower();
    // Must come before the broader "gpt-5.6" test below, which also matches this id and would
    // answer compatible. Only the end of the id counts, so a provider prefix does no harm but a
    // further suffix drops the model to compatible.
    if (lower.endsWith(u"gpt-5.6-luna"))
        return HarnessCompatibility::verified;
    // Matches anywhere in the lower-cased id, the part before a slash included.
    for (const char16_t *family : {u"codex", u"claude", u"gemini", u"glm", u"qwen"}) {
        if (lower.contains(QStringView(family)))
            return HarnessCompatibility::compatible;
    }
    if (lower.contains(u"gpt-5.6"))
        return HarnessCompatibility::compatible;
    return HarnessCompatibility::unverified;
}

size_t qHash(const BrenvaldiumModel::Capabilities::Flag &flag, size_t seed) noexcept
{
    return hashOptional(flag.supported, seed);
}

size_t qHash(const BrenvaldiumModel::Capabilities::EffortCapability &e, size_t seed) noexcept
{
    seed = hashOptional(e.supported, seed);
    // The order is part of the hash: each flag starts from the seed the one before it left, so
    // "low" alone and "high" alone are told apart.
    for (const auto *flag : {&e.low, &e.medium, &e.high, &e.max, &e.xhigh})
        seed = hashOptional(*flag, seed);
    return seed;
}

size_t qHash(const BrenvaldiumModel::Capabilities &c, size_t seed) noexcept
{
    for (const auto *flag : {&c.imageInput, &c.pdfInput, &c.structuredOutputs})
        seed = hashOptional(*flag, seed);
    seed = hashOptional(c.effort, seed);
    return hashOptional(c.thinking, seed);
}

// Covers the same fields as the defaulted equality. Equal models must hash alike, so nothing may
// be mixed in here that equality does not compare.
size_t qHash(const BrenvaldiumModel &m, size_t seed) noexcept
{
    seed = qHashMulti(seed, m.id);
    for (const auto *text : {&m.object, &m.ownedBy, &m.displayName})
        seed = hashOptional(*text, seed);
    seed = hashOptional(m.maxInputTokens, seed);
    seed = hashOptional(m.maxTokens, seed);
    return hashOptional(m.capabilities, seed);
}

// ---- ModelList ---------------------------------------------------------------

ModelList ModelList::fromJson(JsonReader &r)
{
    ModelList list;
    list.object = r.optional<QString>("object");
    list.data = r.required<std::vector<BrenvaldiumModel>>("data");
    return list;
}

std::optional<ModelList> ModelList::decode(const QByteArray &json, JsonError *error)
{
    const auto value = decodeJsonBytes<QJsonObject>(json, error);
    if (!value)
        return std::nullopt;
    JsonReader reader(*value);
    // Reading does not stop at the first failure, so this list may be only partly filled; it must
    // not be returned before the reader has been checked.
    ModelList list = fromJson(reader);
    if (!reader.ok()) {
        // Callers may pass no error object, so the reader's error is copied only when there is a
        // place for it.
        if (error)
            *error = *reader.error();
        return std::nullopt;
    }
    return list;
}

// ---- money -------------------------------------------------------------------

QString ModelPricing::dollars(double amount)
{
    // Tested first, as zero would otherwise fall into the next branch and print "$0.0000".
    if (amount == 0)
        return QStringLiteral("$0");
    if (amount < 0.01)
        return fixed(amount, 4);
    // The branch is chosen before rounding, so 0.9996 prints as "$1.000" with three decimals.
    if (amount < 1)
        return fixed(amount, 3);
    return fixed(amount, 2);
}

size_t qHash(const ModelPricing &p, size_t seed) noexcept
{
    seed = qHashMulti(seed, p.inputPerMillion, p.outputPerMillion);
    return hashOptional(p.cacheReadPerMillion, seed);
}

QString formattedUSD(double amount)
{
    // The lower bound sends zero to two decimals, giving "$0.00" where ModelPricing::dollars gives
    // "$0".
    if (amount > 0 && amount < 0.01)
        return fixed(amount, 4);
    return fixed(amount, 2);
}

} // namespace quelvar
