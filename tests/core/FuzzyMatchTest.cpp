#include "core/FuzzyMatch.h"

#include <gtest/gtest.h>

using namespace quelvar;

TEST(FuzzyMatch, Normalize)
{
    const std::pair<QString, QString> cases[] = {
        {QStringLiteral("Session_Store.json"), QStringLiteral("sessionstorejson")},
        {QStringLiteral("Open Repository\u2026"), QStringLiteral("openrepository")},
        {QStringLiteral(" \t\n "), QString()},
        {QStringLiteral("src/app/main.c"), QStringLiteral("srcappmainc")},
        // Decomposed letters are composed; marks and digits are kept.
        {QStringLiteral("Cafe\u0301 2\u00BD"), QStringLiteral("caf\u00e9 2\u00BD").remove(u' ')},
        {QStringLiteral("\u00C9T\u00C9"), QStringLiteral("\u00e9t\u00e9")},
        {QStringLiteral("\U0001D400x"), QStringLiteral("\U0001D400x")},
        {QStringLiteral("emoji \U0001F600!"), QStringLiteral("emoji")},
    };
    for (const auto &[text, key] : cases)
        EXPECT_EQ(FuzzyMatch::normalize(text), key) << text.toStdString();
}

TEST(FuzzyMatch, Scores)
{
    struct Case {
        QString query;
        QString candidate;
        std::optional<int> score;
    };
    const Case cases[] = {
        {QString(), QString(), 0},
        {QString(), QStringLiteral("anything"), 0},
        {QStringLiteral("a"), QString(), std::nullopt},
        {QStringLiteral("ses"), QStringLiteral("session"), 1496},
        {QStringLiteral("ion"), QStringLiteral("session"), 996},
        {QStringLiteral("sst"), QStringLiteral("sessionstore"), 10},
        {QStringLiteral("ab"), QStringLiteral("abc"), 1499},
        {QStringLiteral("ac"), QStringLiteral("abc"), 8},
        {QStringLiteral("xyz"), QStringLiteral("xy"), std::nullopt},
        {QStringLiteral("ba"), QStringLiteral("abc"), std::nullopt},
        {QStringLiteral("abc"), QStringLiteral("abc"), 1500},
        // Adjacent subsequence matches earn the bonus: a(6) b(2+4) d(2).
        {QStringLiteral("abd"), QStringLiteral("abcd"), 14},
        // A long candidate gives a substring score below zero, still a match.
        {QStringLiteral("z"), QString(1100, u'a') + u'z', 1000 + 1 - 1101},
        // Lengths and positions count characters: the emoji-free key of a
        // composed "é" is one character long.
        {QStringLiteral("\u00e9"), QStringLiteral("caf\u00e9"), 1000 + 1 - 4},
        {QStringLiteral("cf\u00e9"), QStringLiteral("caf\u00e9"), 6 + 2 + 6},
        // A letter never matches half of a character.
        {QStringLiteral("e"), QStringLiteral("e\u0331"), std::nullopt},
        // A candidate with a combining mark is scored by characters: b at 1
        // (2), d at 3 (2), neither adjacent nor first.
        {QStringLiteral("bd"), QStringLiteral("a\u0331bcd"), 4},
        {QStringLiteral("bc"), QStringLiteral("a\u0331bcd"), 1000 + 2 - 4},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(FuzzyMatch::scoreNormalized(c.query, c.candidate), c.score)
            << c.query.toStdString() << " in " << c.candidate.left(20).toStdString();
    }
}

TEST(FuzzyMatch, PrecomposedAndDecomposedMatchAlike)
{
    const QString query = FuzzyMatch::normalize(QStringLiteral("re\u0301sume\u0301"));
    const QString candidate = FuzzyMatch::normalize(QStringLiteral("R\u00e9sum\u00e9.pdf"));
    EXPECT_EQ(FuzzyMatch::scoreNormalized(query, candidate), 1000 + 6 - 9 + 500);
}
