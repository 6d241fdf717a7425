/*
 * Covers the choice between the user's default model and a lighter one for a prompt. The keyword
 * and length test for heavy prompts is checked on its own first, then the routing built on it: a
 * heavy prompt keeps the default, and a light one searches the catalog for a known light name.
 * Each decision is compared as a pair of model id and reason text, so a right model with a wrong
 * explanation fails too.
 */
#include "core/ModelRouter.h"

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

const QString kDefault = QStringLiteral("vendor/big-model");
// These three texts are compared in full with the reason in a decision, so rewording one in the
// router means changing it here as well.
const QString kHeavy = QStringLiteral("Looks like real work — using your default model.");
const QString kNoLighter = QStringLiteral("No lighter model found — using your default.");
const QString kLight = QStringLiteral("Light ask — routed to a fast, cheap model.");

// The models keep the order of the ids given, which matters because catalog order decides between
// models that match the same pattern.
std::vector<BrenvaldiumModel> catalog(std::initializer_list<const char *> ids)
{
    std::vector<BrenvaldiumModel> out;
    for (const char *id : ids) {
        BrenvaldiumModel m;
        m.id = QString::fromUtf8(id);
        out.push_back(m);
    }
    return out;
}

// Takes a string, not a single QChar, since the emoji family below spans several code units.
QString repeated(const QString &piece, int times)
{
    QString s;
    for (int i = 0; i < times; ++i)
        s += piece;
    return s;
}

TEST(ModelRouter, HeavyTest)
{
    const QString family = QStringLiteral("👨‍👩‍👧"); // one user-perceived character, 8 UTF-16 units
    // Length is counted in user-perceived characters and the limit is inclusive: 240 families are
    // 1920 UTF-16 units and still light, while 241 are heavy. Keywords match anywhere in the text,
    // some only with a following character. "latest release" holds "test " and is heavy, "fix" at
    // the very end has nothing after it and is not, and "address" lacks the blank that add needs.
    const struct {
        const char *why;
        QString prompt;
        bool heavy;
    } cases[] = {
        {"240 letters", repeated("a", 240), false},
        {"241 letters", repeated("a", 241), true},
        {"240 emoji families", repeated(family, 240), false},
        {"241 emoji families", repeated(family, 241), true},
        {"239 letters and an accent written as two code points", repeated("a", 239) + "e\u0301", false},
        {"code fence", "look at ```x```", true},
        {"two back-quotes", "``", false},
        {"tildes are no fence", "~~~", false},
        {"fix with a blank", "Please fix the login form", true},
        {"fix with a full stop", "Can you fix.", true},
        {"fix as the last word", "can you fix", false},
        {"latest contains test-blank", "What is the latest release?", true},
        {"optimise", "Optimise", true},
        {"optimization", "what is optimization", true},
        {"modify", "modify", true},
        {"modification", "a modification", true},
        {"integration", "integration?", true},
        {"upper case keywords", "REFACTOR this", true},
        {"deploy without a blank", "deploy", true},
        {"add needs a blank", "address?", false},
        {"plain question", "What does this function return?", false},
        {"empty", "", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ModelRouter::isHeavy(c.prompt), c.heavy) << c.why;
}

TEST(ModelRouter, HeavyPromptKeepsTheDefault)
{
    // The catalog offers x/nano, which a light prompt would get, so the result shows that a heavy
    // prompt never reaches the catalog search.
    const auto d = ModelRouter::route(u"Please refactor the parser", catalog({"x/nano"}), kDefault);
    EXPECT_EQ(d, (ModelRouter::Decision{kDefault, kHeavy}));
}

TEST(ModelRouter, LightModelChoice)
{
    // The search goes pattern by pattern and, within one pattern, through the catalog in order.
    // That is why nano beats an earlier mini, and lite an earlier small. Patterns match inside
    // words, so gemini-pro counts as mini and wins over h/mini-2 by standing first. When the match
    // is the default itself, the id is the same but the reason must say that nothing lighter was
    // found.
    const struct {
        const char *why;
        std::vector<BrenvaldiumModel> models;
        QString defaultID;
        ModelRouter::Decision decision;
    } cases[] = {
        {"pattern order outranks catalog order", catalog({"a/big", "b/gpt-mini", "c/gpt-nano"}), kDefault,
         {"c/gpt-nano", kLight}},
        {"flash-lite wins whatever the order (1)", catalog({"g/x-nano", "g/gem-flash-lite"}), kDefault,
         {"g/gem-flash-lite", kLight}},
        {"flash-lite wins whatever the order (2)", catalog({"g/gem-flash-lite", "g/x-nano"}), kDefault,
         {"g/gem-flash-lite", kLight}},
        {"gemini matches mini; first in catalog order", catalog({"a/haiku", "g/gemini-pro", "h/mini-2"}), kDefault,
         {"g/gemini-pro", kLight}},
        {"matching ignores case, the id keeps it", catalog({"Vendor/Fast-NANO"}), kDefault,
         {"Vendor/Fast-NANO", kLight}},
        {"later patterns", catalog({"x/model-small", "x/model-lite"}), kDefault, {"x/model-lite", kLight}},
        {"empty catalog", {}, kDefault, {kDefault, kNoLighter}},
        {"no pattern matches", catalog({"a/large", "b/pro"}), kDefault, {kDefault, kNoLighter}},
        {"the light match is the default itself", catalog({"x/nano"}), "x/nano", {"x/nano", kNoLighter}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ModelRouter::route(u"What is a monad?", c.models, c.defaultID), c.decision) << c.why;
}

} // namespace
