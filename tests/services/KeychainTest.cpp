/*
 * Checks how Keychain keeps secrets as files under a scratch home folder, using real file modes,
 * symbolic links and blocked paths. Results are judged from two sides: through Keychain's own
 * calls, and straight on disk with modeOf() and writeRaw(), which go around it. The API key also
 * passes through an in-process cache, so the fixture empties that cache before and after each
 * test. It also clears the Diagnostics entries up front, since failureLines() counts whatever has
 * piled up there.
 */
#include "services/Diagnostics.h"
#include "services/Keychain.h"
#include "support/ScratchHome.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace quelvar;

namespace {

// Uses lstat(), so a symbolic link reports itself and not its target. A failed call gives 0, which
// equals none of the modes expected below, so a missing file fails the check. The mask keeps the
// set-id and sticky bits too, so 02700 would not pass for 0700.
mode_t modeOf(const QString &path)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

// Matches the end of each entry, so whatever stands before the message is ignored. The count runs
// from the last clearEntries(), so expectations within one test add up.
int failureLines()
{
    int n = 0;
    for (const QString &line : Diagnostics::entries())
        n += line.endsWith(QStringLiteral(" failed to persist local credential")) ? 1 : 0;
    return n;
}

// Leaves the cache untouched, which lets a test make disk and cache disagree. Opening for writing
// empties an existing file but does not create its folder, so the folder must be there first. A
// failed ASSERT leaves this helper alone; the calling test runs on.
void writeRaw(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

} // namespace

class KeychainStore : public ::testing::Test {
protected:
    void SetUp() override
    {
        Keychain::resetCacheForTesting();
        Diagnostics::clearEntries();
    }
    void TearDown() override { Keychain::resetCacheForTesting(); }
    test::ScratchHome home;
};

TEST_F(KeychainStore, SaveCreatesPrivateFoldersAndAFileOfMode0600)
{
    ASSERT_FALSE(QFileInfo::exists(home.path()));
    EXPECT_FALSE(QFileInfo::exists(Keychain::directory())); // asking creates nothing

    ASSERT_TRUE(Keychain::save(QStringLiteral("bv-secret")));
    const QString file = Keychain::url(QLatin1String(Keychain::apiKeyAccount));
    EXPECT_EQ(file, home.filePath(QStringLiteral("credentials/quelvar-api-key.secret")));
    EXPECT_EQ(modeOf(home.path()), 0700u);
    EXPECT_EQ(modeOf(Keychain::directory()), 0700u);
    EXPECT_EQ(modeOf(file), 0600u);
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("bv-secret"));
    // Only the account file: no temporary file left behind.
    EXPECT_EQ(QDir(Keychain::directory()).entryList(QDir::Files | QDir::Hidden),
              QStringList{QStringLiteral("quelvar-api-key.secret")});
    EXPECT_EQ(failureLines(), 0);
}

TEST_F(KeychainStore, AccountNamesAreSanitised)
{
    // Letters outside ASCII, dots, hyphens and underscores stay, while slash, space, tab and "!"
    // each become "_". "../x" thus turns into ".._x", a single path component that cannot climb
    // out of the folder.
    const struct {
        QString account;
        QString fileName;
    } cases[] = {
        {QStringLiteral("quelvar-companion-devices"), QStringLiteral("quelvar-companion-devices.secret")},
        {QStringLiteral("a/b c"), QStringLiteral("a_b_c.secret")},
        {QStringLiteral("../x"), QStringLiteral(".._x.secret")},
        {QStringLiteral("café_名前.v2"), QStringLiteral("café_名前.v2.secret")},
        {QStringLiteral("tab\there!"), QStringLiteral("tab_here_.secret")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(QFileInfo(Keychain::url(c.account)).fileName(), c.fileName) << c.account.toStdString();

    // "a/b" and "a b" both map to a_b.secret, so the two accounts share one value. New account
    // names must stay distinct after this mapping.
    ASSERT_TRUE(Keychain::saveValue(QStringLiteral("one"), QStringLiteral("a/b")));
    EXPECT_EQ(Keychain::readValue(QStringLiteral("a b")), QStringLiteral("one"));
}

TEST_F(KeychainStore, ReadValueGivesTheExactTextOrNothing)
{
    ASSERT_TRUE(Keychain::saveValue(QStringLiteral("  spaced\n"), QStringLiteral("acct")));
    EXPECT_EQ(Keychain::readValue(QStringLiteral("acct")), QStringLiteral("  spaced\n"));
    EXPECT_EQ(Keychain::readValue(QStringLiteral("missing")), std::nullopt);
    // The two bytes are not valid UTF-8. They must give nothing rather than text with replacement
    // characters. The folder exists thanks to the saveValue() above.
    writeRaw(Keychain::url(QStringLiteral("bad")), QByteArray("\xff\xfe", 2));
    EXPECT_EQ(Keychain::readValue(QStringLiteral("bad")), std::nullopt);
}

TEST_F(KeychainStore, ApiKeyCache)
{
    ASSERT_TRUE(Keychain::save(QStringLiteral("bv-one")));
    QFile::remove(Keychain::url(QLatin1String(Keychain::apiKeyAccount)));
    EXPECT_EQ(Keychain::read(), QStringLiteral("bv-one")); // from the cache

    EXPECT_TRUE(Keychain::remove()); // no file: still true, cache emptied
    EXPECT_EQ(Keychain::read(), std::nullopt);

    // An empty key file reads as an empty text and is cached, but does not
    // count as a key being present.
    writeRaw(Keychain::url(QLatin1String(Keychain::apiKeyAccount)), QByteArray());
    EXPECT_FALSE(Keychain::exists());
    // The miss a few lines up was not cached, or this read would still give nothing. An engaged
    // optional holding empty text differs from std::nullopt.
    EXPECT_EQ(Keychain::read(), QString());
    writeRaw(Keychain::url(QLatin1String(Keychain::apiKeyAccount)), "bv-two");
    EXPECT_TRUE(Keychain::exists());
    EXPECT_EQ(Keychain::read(), QString()); // the cache is not refreshed from disk
}

TEST_F(KeychainStore, FailedRemovalKeepsTheCachedKey)
{
    ASSERT_TRUE(Keychain::save(QStringLiteral("bv-kept")));
    const QString file = Keychain::url(QLatin1String(Keychain::apiKeyAccount));
    // A folder with content in the key file's place cannot be removed.
    ASSERT_TRUE(QFile::remove(file));
    ASSERT_TRUE(QDir().mkpath(file + QStringLiteral("/inner")));
    // The cache may be dropped only when the removal succeeded. The read below can't come from
    // disk, where a folder now has the file's name.
    EXPECT_FALSE(Keychain::remove());
    EXPECT_EQ(Keychain::read(), QStringLiteral("bv-kept"));
}

TEST_F(KeychainStore, RefusesFoldersItCannotMakePrivate)
{
    ASSERT_TRUE(QDir().mkpath(home.path()));
    const QString credentials = Keychain::directory();

    // A symbolic link in the folder's place, even to a private folder.
    const QString elsewhere = home.filePath(QStringLiteral("elsewhere"));
    ASSERT_TRUE(QDir().mkpath(elsewhere));
    ASSERT_EQ(::symlink(QFile::encodeName(elsewhere).constData(), QFile::encodeName(credentials).constData()), 0);
    EXPECT_FALSE(Keychain::save(QStringLiteral("bv-x")));
    // An empty target shows that nothing was written through the link.
    EXPECT_TRUE(QDir(elsewhere).isEmpty());
    EXPECT_EQ(failureLines(), 1);
    ASSERT_TRUE(QFile::remove(credentials));

    // A folder owned by someone else (only root can make one here).
    if (::geteuid() == 0) {
        ASSERT_TRUE(QDir().mkpath(credentials));
        ASSERT_EQ(::chown(QFile::encodeName(credentials).constData(), 65534, 65534), 0);
        // Root can write into the folder whoever owns it, so the refusal has to come from a check
        // of the owner, not from a failed write.
        EXPECT_FALSE(Keychain::save(QStringLiteral("bv-x")));
        EXPECT_FALSE(QFileInfo::exists(Keychain::url(QLatin1String(Keychain::apiKeyAccount))));
        EXPECT_EQ(failureLines(), 2);
        ASSERT_TRUE(QDir(credentials).removeRecursively());
    }

    // A support folder that cannot be created: no fallback elsewhere.
    Diagnostics::clearEntries();
    // A plain file in the middle of the path makes folder creation fail for root as well, which
    // removing permissions would not do.
    writeRaw(home.filePath(QStringLiteral("file")), "x");
    qputenv("QUELVAR_HOME", QFile::encodeName(home.filePath(QStringLiteral("file/support"))));
    EXPECT_FALSE(Keychain::save(QStringLiteral("bv-x")));
    EXPECT_EQ(failureLines(), 1);
    // A failed save must not leave its key in the cache.
    EXPECT_EQ(Keychain::read(), std::nullopt);
}

TEST_F(KeychainStore, ExistingLooseFolderIsNarrowedTo0700)
{
    ASSERT_TRUE(QDir().mkpath(Keychain::directory()));
    // Sets the mode explicitly, because what mkpath() gives depends on the umask.
    ASSERT_EQ(::chmod(QFile::encodeName(Keychain::directory()).constData(), 0755), 0);
    ASSERT_TRUE(Keychain::saveValue(QStringLiteral("s"), QLatin1String(Keychain::pairingSecretAccount)));
    EXPECT_EQ(modeOf(Keychain::directory()), 0700u);
    EXPECT_EQ(modeOf(Keychain::url(QLatin1String(Keychain::pairingSecretAccount))), 0600u);
}
