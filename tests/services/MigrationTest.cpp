/*
 * Tests the one-time move from an earlier application folder and settings file to the current
 * ones. Each test lays out files under a temporary root, runs the migration with locations
 * pointing there, and checks where things ended up. A marker in the user defaults ties the runs
 * together: it is set after success, stays unset after a failed move so that the next run tries
 * again, and once set stops further work.
 */
#include "services/Migration.h"
#include "support/ScratchHome.h"

#include "core/UserDefaults.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

class MigrationTest : public ::testing::Test {
protected:
    QTemporaryDir root;
    test::ScratchHome home;
    Migration::Locations l;

    void SetUp() override
    {
        l.applicationSupport = root.path();
        l.current = root.filePath(QStringLiteral("Quelvar"));
        l.defaults = [] { return openUserDefaults(); };
        const QString suite = root.filePath(QStringLiteral("earlier.ini"));
        // Each call opens a new QSettings on the same file, which reads as empty if no test has
        // written it. The path is captured by value because the local is gone once SetUp()
        // returns.
        l.earlierSuite = [suite] { return std::make_unique<QSettings>(suite, QSettings::IniFormat); };
    }
    // Makes missing parent folders too, so one call is enough to bring an earlier or current
    // folder into being.
    void touch(const QString &relative, const QByteArray &content = "x")
    {
        const QString p = root.filePath(relative);
        QDir().mkpath(QFileInfo(p).absolutePath());
        QFile f(p);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    bool has(const QString &relative) const { return QFileInfo::exists(root.filePath(relative)); }
    // A missing key reads as false, so this can't tell "never run" from "run and failed".
    bool marked() const { return openUserDefaults()->value(Migration::markerKey).toBool(); }
};

} // namespace

TEST_F(MigrationTest, MovesTheEarlierFolderAndRenamesTheAgentHome)
{
    touch(QStringLiteral("Brenvaldium/sessions/A.json"));
    touch(QStringLiteral("Brenvaldium/codex-home/config.toml"));
    EXPECT_TRUE(Migration::runIfNeeded(l));
    EXPECT_FALSE(has(QStringLiteral("Brenvaldium")));
    EXPECT_TRUE(has(QStringLiteral("Quelvar/sessions/A.json")));
    // Two changes combine here: Brenvaldium/codex-home/config.toml ends up as
    // Quelvar/agent-home/config.toml.
    EXPECT_TRUE(has(QStringLiteral("Quelvar/agent-home/config.toml")));
    EXPECT_FALSE(has(QStringLiteral("Quelvar/codex-home")));
    EXPECT_TRUE(marked());
}

TEST_F(MigrationTest, NothingIsMergedWhenBothFoldersOrBothHomesExist)
{
    touch(QStringLiteral("Brenvaldium/old.txt"));
    touch(QStringLiteral("Quelvar/agent-home/keep"));
    touch(QStringLiteral("Quelvar/codex-home/stay"));
    // Two folders side by side are not a failure: the result is true and both stay as they were.
    // The same holds for the two homes inside the current folder.
    EXPECT_TRUE(Migration::runIfNeeded(l));
    EXPECT_TRUE(has(QStringLiteral("Brenvaldium/old.txt")));
    EXPECT_FALSE(has(QStringLiteral("Quelvar/old.txt")));
    EXPECT_TRUE(has(QStringLiteral("Quelvar/codex-home/stay")));
    EXPECT_FALSE(has(QStringLiteral("Quelvar/agent-home/stay")));
}

TEST_F(MigrationTest, FailedMoveLeavesTheMarkerUnsetSoItIsTriedAgain)
{
    touch(QStringLiteral("Brenvaldium/sessions/A.json"));
    // The current folder's parent is missing, so the move fails.
    l.current = root.filePath(QStringLiteral("not-yet/Quelvar"));
    EXPECT_FALSE(Migration::runIfNeeded(l));
    EXPECT_FALSE(marked());
    // A failed move must leave the source whole, or the second attempt would have nothing to move.
    EXPECT_TRUE(has(QStringLiteral("Brenvaldium/sessions/A.json")));

    QDir().mkpath(root.filePath(QStringLiteral("not-yet")));
    EXPECT_TRUE(Migration::runIfNeeded(l));
    EXPECT_TRUE(has(QStringLiteral("not-yet/Quelvar/sessions/A.json")));
    EXPECT_TRUE(marked());
}

TEST_F(MigrationTest, CopiesOnlyMissingSettingsUnchangedAndNeverAgain)
{
    {
        QSettings earlier(root.filePath(QStringLiteral("earlier.ini")), QSettings::IniFormat);
        earlier.setValue(QStringLiteral("sandboxMode"), QStringLiteral("read-only"));
        earlier.setValue(QStringLiteral("engineKind"), QStringLiteral("exec"));
        earlier.setValue(QStringLiteral("repositories"), QByteArray("[{\"id\":1}]"));
        earlier.setValue(QStringLiteral("unrelated"), 5);
    }
    // Already set on the current side, so this value must win over the earlier "read-only".
    openUserDefaults()->setValue(QStringLiteral("sandboxMode"), QStringLiteral("workspace-write"));
    EXPECT_TRUE(Migration::runIfNeeded(l));
    auto d = openUserDefaults();
    EXPECT_EQ(d->value(QStringLiteral("sandboxMode")).toString(), QStringLiteral("workspace-write"));
    EXPECT_EQ(d->value(QStringLiteral("engineKind")).toString(), QStringLiteral("exec"));
    EXPECT_EQ(d->value(QStringLiteral("repositories")).toByteArray(), QByteArray("[{\"id\":1}]"));
    // A setting absent on both sides stays absent; no default is written for it. The unrelated key
    // below shows that only known names are copied.
    EXPECT_FALSE(d->contains(QStringLiteral("wireAPI")));
    EXPECT_FALSE(d->contains(QStringLiteral("unrelated")));
    QSettings earlier(root.filePath(QStringLiteral("earlier.ini")), QSettings::IniFormat);
    // Settings are copied, not moved, so the earlier file keeps its value.
    EXPECT_EQ(earlier.value(QStringLiteral("sandboxMode")).toString(), QStringLiteral("read-only"));

    // Marked: a folder that appears later is left alone.
    touch(QStringLiteral("Brenvaldium/late"));
    // With the current folder gone, the rule for two existing folders can't be what keeps the late
    // one in place. That leaves the marker as the reason.
    QDir(root.filePath(QStringLiteral("Quelvar"))).removeRecursively();
    EXPECT_TRUE(Migration::runIfNeeded(l));
    EXPECT_TRUE(has(QStringLiteral("Brenvaldium/late")));
}
