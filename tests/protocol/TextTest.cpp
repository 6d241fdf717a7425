#include "protocol/Text.h"

#include <gtest/gtest.h>

using namespace quelvar;

TEST(Text, CountsAndCutsUserPerceivedCharacters)
{
    const QString decomposed = QStringLiteral("e\u0301");          // é as e + combining acute
    const QString flag = QStringLiteral("\U0001F1EB\U0001F1F7");   // a regional-indicator pair
    const QString family = QStringLiteral("\U0001F468\u200D\U0001F469\u200D\U0001F467");
    const QString s = QStringLiteral("a") + decomposed + flag + family + QStringLiteral("z");

    struct Case {
        int n;
        QString prefix;
        QString suffix;
    };
    const Case cases[] = {
        {0, QString(), QString()},
        {1, QStringLiteral("a"), QStringLiteral("z")},
        {2, QStringLiteral("a") + decomposed, family + QStringLiteral("z")},
        {3, QStringLiteral("a") + decomposed + flag, flag + family + QStringLiteral("z")},
        {5, s, s},
        {9, s, s},
    };
    EXPECT_EQ(text::graphemeCount(s), 5);
    EXPECT_EQ(text::graphemeCount(QString()), 0);
    for (const auto &c : cases) {
        EXPECT_EQ(text::graphemePrefix(s, c.n), c.prefix) << c.n;
        EXPECT_EQ(text::graphemeSuffix(s, c.n), c.suffix) << c.n;
    }
    const auto parts = text::graphemes(s);
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_EQ(parts[3], family);
}
