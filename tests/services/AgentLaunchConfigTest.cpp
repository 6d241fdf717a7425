/*
 * Checks what a codex run is started with: its arguments, its configuration overrides, its
 * environment and the private home folder it reads. CodexConfig takes its inputs from process-wide
 * state, namely environment variables and a static resource folder, so the fixture sets these
 * before each test and puts them back afterwards. Asking for the home or the catalog path also
 * creates or repairs the files there, and several tests call those functions just for that effect.
 * Argument lists are compared whole, because their order matters.
 */
#include "services/agent/CodexConfig.h"
#include "support/ScratchHome.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

// A file that cannot be opened reads as empty, so a match with known, non-empty bytes also proves
// that the file exists.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A failed ASSERT leaves only this helper; the failure is recorded and the calling test goes on.
// The file is closed on return, so callers can read the bytes at once.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QDateTime modified(const QString &path)
{
    return QFileInfo(path).fileTime(QFileDevice::FileModificationTime);
}

// Moves the modification time three days back, so that a later rewrite shows even where file times
// are coarse. The file has to be open for setFileTime, and ReadWrite without Truncate keeps its
// contents.
void makeOld(const QString &path)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTimeUtc().addDays(-3), QFileDevice::FileModificationTime));
}

class AgentLaunchConfig : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Kept for TearDown, where a null array means the variable was not set and an empty one
        // means it was set to nothing.
        m_previousBase = qgetenv("BRENVALDIUM_BASE_URL");
        // The trailing slash is on purpose: the override expected in baseOverrides has a single
        // slash before "v1".
        qputenv("BRENVALDIUM_BASE_URL", "https://gateway.test/");
        writeFile(catalogResource(), R"({"models":[]})");
        CodexConfig::setResourceFolder(m_resources.path());
    }
    void TearDown() override
    {
        // The setting is static and outlives the fixture, while the temporary folder is deleted
        // with it.
        CodexConfig::setResourceFolder(QString());
        if (m_previousBase.isNull())
            qunsetenv("BRENVALDIUM_BASE_URL");
        else
            qputenv("BRENVALDIUM_BASE_URL", m_previousBase);
    }

    QString catalogResource() const { return QDir(m_resources.path()).filePath(QStringLiteral("model-catalog.json")); }
    // Where the tests expect the private home; codexHome() is compared with this path.
    QString agentHome() const { return m_home.filePath(QStringLiteral("agent-home")); }

    // A launch that is accepted as it stands. Tests change single fields of their own copy, and
    // the key is a distinctive text that can be searched for in the arguments.
    CodexLaunchConfig config() const
    {
        CodexLaunchConfig c;
        c.codexPath = QStringLiteral("/opt/codex");
        c.repo = QStringLiteral("/work/repo");
        c.model = QStringLiteral("vendor/model-1");
        c.sandbox = SandboxMode::workspaceWrite;
        c.apiKey = QStringLiteral("bv-secret-key-123");
        return c;
    }

    // Nine features with a flag each, which makes 18 arguments.
    QStringList disables() const
    {
        return {"--disable", "image_generation", "--disable", "multi_agent",    "--disable", "apps",
                "--disable", "browser_use",      "--disable", "computer_use",   "--disable", "in_app_browser",
                "--disable", "remote_plugin",    "--disable", "plugins",        "--disable", "plugin_sharing"};
    }

    // Eight overrides of two arguments each. Text values carry TOML quotes and numbers do not. The
    // default limit is the one used when the context window is unknown or large.
    QStringList baseOverrides(const QString &limit = QStringLiteral("64000")) const
    {
        return {"-c", R"(model_provider="brenvaldium")",
                "-c", R"(model_providers.brenvaldium.name="brenvaldium")",
                "-c", R"(model_providers.brenvaldium.base_url="https://gateway.test/v1")",
                "-c", R"(model_providers.brenvaldium.env_key="BRENVALDIUM_API_KEY")",
                "-c", R"(web_search="disabled")",
                "-c", "tool_output_token_limit=6000",
                "-c", "model_auto_compact_token_limit=" + limit,
                "-c", R"(model_auto_compact_token_limit_scope="body_after_prefix")"};
    }

    // Names the copy in the private home, not the file in the resource folder.
    QString catalogOverride() const
    {
        return QStringLiteral("model_catalog_json=\"%1\"").arg(QDir(agentHome()).filePath("model-catalog.json"));
    }

    test::ScratchHome m_home;
    QTemporaryDir m_resources;
    QByteArray m_previousBase;
};

TEST_F(AgentLaunchConfig, FreshRunArgumentsInOrder)
{
    const auto args = config().arguments(true);
    ASSERT_TRUE(args);
    const QStringList expected = QStringList{"exec", "--json", "--skip-git-repo-check", "-C", "/work/repo"} + disables() +
                                 baseOverrides() + QStringList{"-c", catalogOverride()} +
                                 QStringList{"-m", "vendor/model-1", "-s", "workspace-write"};
    EXPECT_EQ(*args, expected);
    // 5 leading arguments, 18 for the disabled features, 16 base overrides plus 2 for the catalog,
    // and 4 for model and sandbox: 45 in all.
    EXPECT_EQ(args->size(), 5 + 18 + 18 + 4);
}

TEST_F(AgentLaunchConfig, ResumedRunKeepsTheSandboxAndEndsWithAttachments)
{
    // A resumed run has neither "-C" nor "-s", so the sandbox mode has to travel as a
    // configuration override. Each attachment gets its own "-i", and a path with a space stays one
    // argument.
    CodexLaunchConfig c = config();
    c.resumeThreadId = QStringLiteral("thread-42");
    c.sandbox = SandboxMode::readOnly;
    c.attachments = {QStringLiteral("/tmp/a.png"), QStringLiteral("/tmp/b c.png")};
    const auto args = c.arguments(true);
    ASSERT_TRUE(args);
    const QStringList expected = QStringList{"exec", "resume", "thread-42", "--json", "--skip-git-repo-check"} +
                                 disables() + baseOverrides() + QStringList{"-c", catalogOverride()} +
                                 QStringList{"-c", R"(sandbox_mode="read-only")"} +
                                 QStringList{"-m", "vendor/model-1", "-i", "/tmp/a.png", "-i", "/tmp/b c.png"};
    EXPECT_EQ(*args, expected);
    EXPECT_FALSE(args->contains("-C"));
    EXPECT_FALSE(args->contains("-s"));

    // The flag passed to arguments() decides only whether the git check option is included.
    const auto noSkip = c.arguments(false);
    ASSERT_TRUE(noSkip);
    EXPECT_FALSE(noSkip->contains("--skip-git-repo-check"));
}

TEST_F(AgentLaunchConfig, CompactionLimitFollowsTheContextWindow)
{
    // The limit is half the window, rounded down and kept between 4000 and 64000. So 8001 gives
    // 4000, 8002 gives 4001 and 127999 gives 63999, while zero or negative windows get the minimum
    // and an unknown window gets the maximum.
    const struct {
        std::optional<qint64> window;
        qint64 limit;
    } cases[] = {
        {std::nullopt, 64000}, {-5, 4000},      {0, 4000},       {4000, 4000},         {8001, 4000},
        {8002, 4001},          {100000, 50000}, {127999, 63999}, {128000, 64000}, {1000000, 64000},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CodexConfig::autoCompactTokenLimit(c.window), c.limit) << (c.window ? *c.window : -1);
        // Also checks that the computed limit reaches the argument list.
        const QStringList args = CodexConfig::providerArgs(WireAPI::providerDefault, std::nullopt, c.window);
        EXPECT_TRUE(args.contains("model_auto_compact_token_limit=" + QString::number(c.limit)));
    }
}

TEST_F(AgentLaunchConfig, WireEffortAndCatalogOverridesComeLastInOrder)
{
    // Half of 200000 is above the cap, so the base overrides keep their default limit of 64000.
    const QStringList chat = CodexConfig::providerArgs(WireAPI::chat, QStringLiteral("xhigh"), 200000);
    const QStringList chatTail{"-c", R"(model_providers.brenvaldium.wire_api="chat")", "-c",
                               R"(model_reasoning_effort="xhigh")", "-c", catalogOverride()};
    EXPECT_EQ(chat, baseOverrides() + chatTail);

    // An empty effort is treated like none and adds no override.
    const QStringList emptyEffort = CodexConfig::providerArgs(WireAPI::responses, QString(), std::nullopt);
    const QStringList responsesTail{"-c", R"(model_providers.brenvaldium.wire_api="responses")", "-c",
                                    catalogOverride()};
    EXPECT_EQ(emptyEffort, baseOverrides() + responsesTail);

    // Without a catalog to copy, the override is dropped and the run can still be configured. The
    // default wire API adds no override either.
    CodexConfig::setResourceFolder(QDir(m_resources.path()).filePath("missing"));
    EXPECT_EQ(CodexConfig::providerArgs(WireAPI::providerDefault, std::nullopt, std::nullopt), baseOverrides());
    EXPECT_EQ(CodexConfig::modelCatalogPath(), std::nullopt);
}

TEST_F(AgentLaunchConfig, OverrideValuesAreEscapedTomlStrings)
{
    const struct {
        QString text;
        QString toml;
    } cases[] = {
        {"plain", R"("plain")"},
        {R"(C:\dir "q")", R"("C:\\dir \"q\"")"},
        {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
        {QString(QChar(0x01)) + QChar(0x7f), R"("\u0001\u007F")"},
        {QStringLiteral("naïve ✓"), QStringLiteral("\"naïve ✓\"")},
    };
    for (const auto &c : cases)
        EXPECT_EQ(CodexConfig::tomlString(c.text), c.toml) << c.text.toStdString();

    // An effort text from outside cannot add a second override or end the
    // string early.
    const QStringList args =
        CodexConfig::providerArgs(WireAPI::providerDefault, QStringLiteral("high\"\nweb_search=\"live"), std::nullopt);
    // contains() compares whole list elements, so this proves that the quote and the line break
    // stayed inside one argument.
    EXPECT_TRUE(args.contains(R"(model_reasoning_effort="high\"\nweb_search=\"live")"));
}

TEST_F(AgentLaunchConfig, RefusesModelsAndThreadsThatLookLikeOptions)
{
    // A model or thread is refused if it starts with a dash or contains a control character, and a
    // model also if it is empty. A dash further in, as in "model-with-dash", is fine.
    const struct {
        QString model;
        std::optional<QString> thread;
        bool refused;
    } cases[] = {
        {"vendor/model-1", std::nullopt, false},
        {"model-with-dash", QStringLiteral("019a-thread"), false},
        {"--dangerously-bypass", std::nullopt, true},
        {"-m", std::nullopt, true},
        {"model\nline", std::nullopt, true},
        {QStringLiteral("model") + QChar(0x1b), std::nullopt, true},
        {"", std::nullopt, true},
        {"vendor/model-1", QStringLiteral("--full-auto"), true},
        {"vendor/model-1", QStringLiteral("id\r"), true},
    };
    for (const auto &c : cases) {
        // The local variable hides the fixture method of the same name, hence this->.
        CodexLaunchConfig config = this->config();
        config.model = c.model;
        config.resumeThreadId = c.thread;
        // Both calls must agree: arguments are missing exactly when launchProblem reports
        // something.
        EXPECT_EQ(config.arguments(true).has_value(), !c.refused) << c.model.toStdString();
        EXPECT_EQ(config.launchProblem().has_value(), c.refused) << c.model.toStdString();
    }
}

TEST_F(AgentLaunchConfig, AgentHomeHoldsRequirementsAndCatalogCopy)
{
    const QString home = CodexConfig::codexHome();
    EXPECT_EQ(home, agentHome());
    // No access bit for group or others may be set; the owner's bits are not compared.
    EXPECT_EQ(QFileInfo(home).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                               QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
              QFile::Permissions());
    const QString requirements = QDir(home).filePath("requirements.toml");
    EXPECT_EQ(readAll(requirements), QByteArray("allowed_web_search_modes = [\"disabled\"]\n"));
    // 39 characters and the final line feed, which is part of the expected text.
    EXPECT_EQ(readAll(requirements).size(), 40);

    const auto catalog = CodexConfig::modelCatalogPath();
    ASSERT_TRUE(catalog);
    EXPECT_EQ(*catalog, QDir(home).filePath("model-catalog.json"));
    EXPECT_EQ(readAll(*catalog), readAll(catalogResource()));
    // Hidden files are listed too, so a temporary file left behind by a write would show up here.
    EXPECT_EQ(QDir(home).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              QStringList({"model-catalog.json", "requirements.toml"}));
}

TEST_F(AgentLaunchConfig, AgentHomeFilesAreRewrittenOnlyWhenTheyDiffer)
{
    const QString home = CodexConfig::codexHome();
    const QString requirements = QDir(home).filePath("requirements.toml");
    const QString catalog = *CodexConfig::modelCatalogPath();

    // Matching files are left alone.
    makeOld(requirements);
    makeOld(catalog);
    // Read back after the change instead of computed, since the file system may round the time it
    // was given.
    const QDateTime requirementsTime = modified(requirements);
    const QDateTime catalogTime = modified(catalog);
    CodexConfig::codexHome();
    CodexConfig::modelCatalogPath();
    EXPECT_EQ(modified(requirements), requirementsTime);
    EXPECT_EQ(modified(catalog), catalogTime);

    // Edited or truncated files are restored.
    for (const QByteArray &wrong : {QByteArray("allowed_web_search_modes = [\"disabled\"]\nextra = 1\n"),
                                    QByteArray("allowed_web_search_modes = [\"disabled\"]")}) {
        // One text has an extra line and the other lacks only the final line feed, so a check for
        // the setting alone would not be enough: the whole content has to match.
        writeFile(requirements, wrong);
        CodexConfig::codexHome();
        EXPECT_EQ(readAll(requirements), CodexConfig::requirementsText());
    }
    writeFile(catalog, "stale");
    CodexConfig::modelCatalogPath();
    EXPECT_EQ(readAll(catalog), readAll(catalogResource()));
    // The source changes after the copy was made. The next call must notice, so the copy has to be
    // compared with the current resource each time.
    writeFile(catalogResource(), R"({"models":[{"slug":"new"}]})");
    CodexConfig::modelCatalogPath();
    EXPECT_EQ(readAll(catalog), readAll(catalogResource()));

    // A deleted home comes back at the next read.
    ASSERT_TRUE(QDir(home).removeRecursively());
    // Asking for the catalog alone must rebuild the folder together with the requirements file.
    ASSERT_TRUE(CodexConfig::modelCatalogPath());
    EXPECT_TRUE(QFileInfo::exists(requirements));
    EXPECT_TRUE(QFileInfo::exists(catalog));
}

TEST_F(AgentLaunchConfig, KeyTravelsOnlyInTheEnvironment)
{
    const QByteArray previous = qgetenv("BRENVALDIUM_API_KEY");
    // Stands for a key already present in the application's own environment; the key passed to
    // environment() has to replace it.
    qputenv("BRENVALDIUM_API_KEY", "bv-from-the-application");
    qputenv("QUELVAR_PROBE_VARIABLE", "kept");
    const QProcessEnvironment env = CodexConfig::environment(QStringLiteral("bv-secret-key-123"));
    // Only EXPECT is used until the variables are restored, because a failed ASSERT would return
    // early and leave them changed for later tests.
    EXPECT_EQ(env.value("BRENVALDIUM_API_KEY"), "bv-secret-key-123");
    EXPECT_EQ(env.value("CODEX_HOME"), agentHome());
    EXPECT_EQ(env.value("QUELVAR_PROBE_VARIABLE"), "kept");
    qunsetenv("QUELVAR_PROBE_VARIABLE");
    if (previous.isNull())
        qunsetenv("BRENVALDIUM_API_KEY");
    else
        qputenv("BRENVALDIUM_API_KEY", previous);

    // Fresh and resumed runs build different lists, so both are searched. The arguments may name
    // the variable that holds the key but not contain the key itself.
    for (const bool resume : {false, true}) {
        CodexLaunchConfig c = config();
        if (resume)
            c.resumeThreadId = QStringLiteral("t1");
        const QString joined = c.arguments(true)->join(QLatin1Char('\n'));
        EXPECT_FALSE(joined.contains("bv-secret-key-123"));
        EXPECT_TRUE(joined.contains(R"(env_key="BRENVALDIUM_API_KEY")"));
    }
}

} // namespace
