/*
 * Sorts a prompt into heavy or light by its length, code fences and keywords, and searches the
 * catalog for a small model only when it is light. The search falls back to the default id, so the
 * outcome is read by comparing ids, and the sentence for the user follows from that comparison.
 */
#include "core/ModelRouter.h"

#include "protocol/Text.h"

#include <array>

namespace quelvar::ModelRouter {

namespace {

constexpr int kLightPromptLimit = 240;

// Plain substrings of the lower-cased prompt; a trailing blank or full stop
// belongs to the keyword.
constexpr std::array<const char16_t *, 25> kHeavyKeywords{
    u"implement", u"refactor", u"fix ",     u"fix.",    u"debug",   u"migrate", u"optimi",
    u"write ",    u"build ",   u"create ",  u"add ",    u"remove ", u"delete ", u"rename ",
    u"test ",     u"design ",  u"rewrite",  u"update ", u"change ", u"modif",   u"integrat",
    u"review ",   u"deploy",   u"install ", u"generate ",
};

// In priority order: an earlier pattern wins over catalog order.
constexpr std::array<const char16_t *, 7> kLightPatterns{
    u"flash-lite", u"nano", u"mini", u"haiku", u"flash", u"lite", u"small",
};

const QString kHeavyReason = QStringLiteral("Looks like real work — using your default model.");
const QString kNoLighterReason = QStringLiteral("No lighter model found — using your default.");
const QString kLightReason = QStringLiteral("Light ask — routed to a fast, cheap model.");

// The lowered ids run parallel to the catalog and serve only for matching; the id returned keeps
// its original case.
QString lightModel(const std::vector<BrenvaldiumModel> &catalog, const QString &fallback)
{
    std::vector<QString> lowered;
    lowered.reserve(catalog.size());
    for (const BrenvaldiumModel &model : catalog)
        lowered.push_back(model.id.toLower());
    // Patterns form the outer loop: with "a-flash" listed before "b-nano", the result is "b-nano".
    for (const char16_t *pattern : kLightPatterns) {
        const QStringView p(pattern);
        for (std::size_t i = 0; i < catalog.size(); ++i) {
            if (lowered[i].contains(p))
                return catalog[i].id;
        }
    }
    return fallback;
}

} // namespace

bool isHeavy(QStringView prompt)
{
    // A grapheme holds at least one UTF-16 unit, so short texts need no count.
    if (prompt.size() > kLightPromptLimit && text::graphemeCount(prompt) > kLightPromptLimit)
        return true;
    if (prompt.contains(u"```"))
        return true;
    const QString lower = prompt.toString().toLower();
    // Keywords also match inside longer words, so "optimi" covers both "optimize" and "optimise".
    for (const char16_t *keyword : kHeavyKeywords) {
        if (lower.contains(QStringView(keyword)))
            return true;
    }
    return false;
}

Decision route(QStringView prompt, const std::vector<BrenvaldiumModel> &catalog, const QString &defaultModelID)
{
    if (isHeavy(prompt))
        return {defaultModelID, kHeavyReason};
    const QString model = lightModel(catalog, defaultModelID);
    // Holds when nothing matched, and also when the default model is itself the first match.
    if (model == defaultModelID)
        return {model, kNoLighterReason};
    return {model, kLightReason};
}

} // namespace quelvar::ModelRouter
