/*
 * Tests the record of a repository folder: how its path is shown, how it is built from a path, and
 * how it is stored as JSON. The path display depends on the HOME variable and the timestamps on
 * the current clock, so both are replaced for the length of a scope. The JSON test starts from one
 * good record and derives the altered ones from it.
 */
#include "core/Repository.h"

#include "core/Clock.h"

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

class HomeOverride {
public:
    // The old value is read in the initialiser list, before the body overwrites the variable.
    // Overrides may be nested: they are destroyed in reverse order, so each puts back what it
    // found.
    explicit HomeOverride(const QByteArray &home) : m_old(qgetenv("HOME")) { qputenv("HOME", home); }
    ~HomeOverride() { qputenv("HOME", m_old); }

private:
    QByteArray m_old;
};

} // namespace

TEST(Repository, DisplayPathShortensOnlyTheHomeFolder)
{
    HomeOverride home("/home/bob");
    // The home folder must match up to a separator or the end of the path, and what follows is
    // kept as written, so a trailing slash survives as "~/".
    const std::pair<const char *, const char *> cases[] = {
        {"/home/bob", "~"},
        {"/home/bob/", "~/"},
        {"/home/bob/src/app", "~/src/app"},
        {"/home/bobby", "/home/bobby"},      // a sibling that merely shares the prefix
        {"/home/bobby/x", "/home/bobby/x"},
        {"/srv/repo", "/srv/repo"},
        {"", ""},
    };
    for (const auto &[path, shown] : cases) {
        Repository r = Repository::fromPath(QString::fromUtf8(path));
        EXPECT_EQ(r.displayPath(), QString::fromUtf8(shown)) << path;
    }
    // Asked anew on every call.
    HomeOverride other("/srv");
    EXPECT_EQ(Repository::fromPath("/srv/repo").displayPath(), QStringLiteral("~/repo"));
}

TEST(Repository, ConstructionFromAFolderPath)
{
    ManualClock clock;
    // Has to be in place before the first fromPath call, which stamps the record with the current
    // time. The clock is declared first so that it outlives the scope pointing at it.
    ScopedClock scope(&clock);
    const Repository a = Repository::fromPath("/work/my-app/");
    // The path keeps its trailing slash, while the name ignores it.
    EXPECT_EQ(a.path, QStringLiteral("/work/my-app/"));
    EXPECT_EQ(a.name, QStringLiteral("my-app"));
    EXPECT_EQ(Repository::fromPath("/work/my-app").name, QStringLiteral("my-app"));
    EXPECT_EQ(Repository::fromPath("/").name, QStringLiteral("/"));
    EXPECT_EQ(a.addedAt, Timestamp::fromDateTime(clock.now()));
    EXPECT_EQ(a.lastOpenedAt, a.addedAt);
    EXPECT_FALSE(a.id.isNull());
    // The id is not derived from the path; a second call for the same folder makes a new one.
    EXPECT_NE(Repository::fromPath("/work/my-app").id, a.id);

    // Equality looks at the fields, not just the id, so opening a repository later makes it
    // unequal to its older copy.
    Repository moved = a;
    moved.lastOpenedAt = a.lastOpenedAt.addingSeconds(60);
    EXPECT_NE(moved, a);
    EXPECT_EQ(moved.id, a.id);
}

TEST(Repository, CodedForm)
{
    Repository r = Repository::fromPath("/work/app");
    // Both fractions are exact in binary, so the comparisons after the round trip can be exact.
    r.addedAt = Timestamp(700000000.125);
    r.lastOpenedAt = Timestamp(700000123.5);
    const auto bytes = encodeJsonBytes(r);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(decodeJsonBytes<Repository>(*bytes), r);
    const QJsonObject object = encodeJson(r).toObject();
    EXPECT_EQ(object.keys(), QStringList({"addedAt", "id", "lastOpenedAt", "name", "path"}));
    EXPECT_EQ(object.value("addedAt").toDouble(), 700000000.125);

    QJsonObject extra = object;
    extra.insert("color", "blue");
    EXPECT_EQ(decodeJson<Repository>(extra), r);
    for (const char *key : {"id", "path", "name", "addedAt", "lastOpenedAt"}) {
        QJsonObject missing = object;
        missing.remove(key);
        JsonError error;
        EXPECT_EQ(decodeJson<Repository>(missing, &error), std::nullopt) << key;
        // The error must name the key that was removed, not merely report a failure.
        EXPECT_EQ(error.path, QString::fromLatin1(key));
    }
    QJsonObject badDate = object;
    // Dates are stored as plain numbers, so even well-formed ISO text is refused.
    badDate.insert("addedAt", "2024-01-01T00:00:00Z");
    EXPECT_EQ(decodeJson<Repository>(badDate), std::nullopt);

    // A stored list decodes as a whole or not at all.
    const QJsonArray list{object, extra};
    EXPECT_EQ(decodeJson<std::vector<Repository>>(list)->size(), 2u);
    EXPECT_EQ(decodeJson<std::vector<Repository>>(QJsonArray{object, badDate}), std::nullopt);
}
