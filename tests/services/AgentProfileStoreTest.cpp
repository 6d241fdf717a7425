/*
 * Checks how AgentProfileStore::load merges agent profiles from a repository's .codex/agents
 * folder, a user folder and the built-in set. The tests write TOML files into temporary folders,
 * run the load coroutine to its end with QCoro::waitFor, and inspect the returned vector by name,
 * source and instructions. One profile replaces another when their names match apart from letter
 * case, while the lookup helper compares exactly, so a test can tell which spelling survived.
 */
#include "services/AgentProfileStore.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <QCoroTask>

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

using Source = AgentProfile::Source;

// GoogleTest builds a new fixture for each test, so both temporary folders start empty. The two
// agents folders inside them don't exist until write() creates them.
class AgentProfileStoreTest : public ::testing::Test {
protected:
    QString userFolder() const { return m_user.filePath("agents"); }
    QString repo() const { return m_repo.path(); }
    QString projectFolder() const { return QDir(repo()).filePath(".codex/agents"); }

    // A failed ASSERT here returns from this helper alone: the test is marked as failed, but its
    // body goes on. The file is closed when it goes out of scope, so a following load() sees the
    // whole content.
    void write(const QString &folder, const QString &name, const QByteArray &content)
    {
        ASSERT_TRUE(QDir().mkpath(folder));
        QFile file(QDir(folder).filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    std::vector<AgentProfile> load()
    {
        return QCoro::waitFor(AgentProfileStore::load(repo(), userFolder()));
    }

    static std::vector<QString> names(const std::vector<AgentProfile> &profiles)
    {
        std::vector<QString> out;
        for (const AgentProfile &p : profiles)
            out.push_back(p.name);
        return out;
    }

    // The result points into the given vector, so the caller has to keep that vector in a variable
    // while using it. The comparison respects letter case, unlike the store's own matching.
    static const AgentProfile *find(const std::vector<AgentProfile> &profiles, const QString &name)
    {
        for (const AgentProfile &p : profiles) {
            if (p.name == name)
                return &p;
        }
        return nullptr;
    }

    QTemporaryDir m_user;
    QTemporaryDir m_repo;
};

TEST_F(AgentProfileStoreTest, WithoutFilesListsTheBuiltinsByName)
{
    const auto profiles = load();
    EXPECT_EQ(names(profiles), (std::vector<QString>{"default", "explorer", "worker"}));
    for (const AgentProfile &p : profiles)
        EXPECT_EQ(p.source, Source::builtin);
}

TEST_F(AgentProfileStoreTest, ProjectWinsOverUserWinsOverBuiltin)
{
    write(userFolder(), "mine.toml", "name = \"Default\"\ndeveloper_instructions = \"user default\"\n");
    // Without a name key the profile is called after its file, so worker.toml takes the place of
    // the built-in worker.
    write(userFolder(), "worker.toml", "developer_instructions = \"user worker\"\n");
    write(projectFolder(), "x.toml", "name = \"DEFAULT\"\ndeveloper_instructions = \"project default\"\n");

    const auto profiles = load();
    // Three spellings of one name leave a single entry: the project's DEFAULT beats the user's
    // Default, which beats the built-in default.
    EXPECT_EQ(names(profiles), (std::vector<QString>{"DEFAULT", "explorer", "worker"}));
    const AgentProfile *def = find(profiles, "DEFAULT");
    ASSERT_TRUE(def);
    EXPECT_EQ(def->source, Source::projectAgents);
    EXPECT_EQ(def->developerInstructions, "project default");
    const AgentProfile *worker = find(profiles, "worker");
    ASSERT_TRUE(worker);
    EXPECT_EQ(worker->source, Source::userAgents);
    // The file gives no description, so the store fills in this text instead of keeping the
    // built-in's.
    EXPECT_EQ(worker->description, "Custom subagent");
}

TEST_F(AgentProfileStoreTest, UserFileReplacesABuiltinUnderItsOwnSpelling)
{
    write(userFolder(), "a.toml", "name = \"Default\"\ndeveloper_instructions = \"mine\"\n");
    const auto profiles = load();
    // Capitals sort before small letters.
    EXPECT_EQ(names(profiles), (std::vector<QString>{"Default", "explorer", "worker"}));
    EXPECT_EQ(profiles[0].source, Source::userAgents);
}

TEST_F(AgentProfileStoreTest, WithinAFolderTheLaterFileNameWins)
{
    // The later name is written first, so the result can't come from the order of writing: a.toml
    // is applied, then b.toml replaces it.
    write(projectFolder(), "b.toml", "name = \"twin\"\ndeveloper_instructions = \"from b\"\n");
    write(projectFolder(), "a.toml", "name = \"Twin\"\ndeveloper_instructions = \"from a\"\n");
    const auto profiles = load();
    const AgentProfile *twin = find(profiles, "twin");
    ASSERT_TRUE(twin);
    EXPECT_EQ(twin->developerInstructions, "from b");
    EXPECT_FALSE(find(profiles, "Twin"));
}

TEST_F(AgentProfileStoreTest, WhichFilesCount)
{
    // There is no name key, so the files using this body show up under their base names.
    const QByteArray body = "developer_instructions = \"do it\"\n";
    write(projectFolder(), "reviewer.TOML", body);          // any letter case
    write(projectFolder(), "notes.txt", body);              // wrong extension
    write(projectFolder(), ".hidden.toml", body);           // hidden files count
    write(projectFolder(), "broken.toml", "\xff\xfe bad");  // not UTF-8
    // Well-formed TOML, but with empty instructions it yields no profile.
    write(projectFolder(), "empty.toml", "name = \"empty\"\ndeveloper_instructions = \"\"\n");
    write(projectFolder() + "/nested", "deep.toml", body);  // sub-folders are not entered
    ASSERT_TRUE(QDir().mkpath(projectFolder() + "/dir.toml")); // a folder with the extension
    write(projectFolder(), "crlf.toml", "name = 'crlf'\r\ndeveloper_instructions = 'line'\r\n");
    // Up to 256 KiB is read; a larger file is not a profile.
    const QByteArray padding = "# " + QByteArray(256 * 1024 - 64, 'x') + "\n";
    // The padding is one comment line of 262083 bytes; with the 33 of the body that makes 262116,
    // just under the limit of 262144.
    write(projectFolder(), "at-cap.toml", padding + body);
    // The extra line is a comment too, so size alone sets this file apart: 262245 bytes, 101 over
    // the limit.
    write(projectFolder(), "over-cap.toml", padding + QByteArray(128, '#') + "\n" + body);

    const auto profiles = load();
    EXPECT_EQ(names(profiles),
              (std::vector<QString>{".hidden", "at-cap", "crlf", "default", "explorer", "reviewer", "worker"}));
    const AgentProfile *reviewer = find(profiles, "reviewer");
    ASSERT_TRUE(reviewer);
    EXPECT_EQ(reviewer->source, Source::projectAgents);
    EXPECT_EQ(find(profiles, "crlf")->developerInstructions, "line");
}

TEST_F(AgentProfileStoreTest, MissingFoldersAreSkipped)
{
    const auto profiles =
        QCoro::waitFor(AgentProfileStore::load(repo() + "/does-not-exist", userFolder() + "/nor-this"));
    EXPECT_EQ(names(profiles), (std::vector<QString>{"default", "explorer", "worker"}));
}

TEST_F(AgentProfileStoreTest, ReadsTheFoldersAgainOnEveryLoad)
{
    // The three built-ins alone; the file written next has to raise the count to four, which a
    // cached first result would not do.
    EXPECT_EQ(load().size(), 3u);
    write(projectFolder(), "new.toml", "developer_instructions = \"x\"\n");
    EXPECT_EQ(load().size(), 4u);
}

} // namespace
