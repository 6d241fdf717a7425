/*
 * Checks how subagent profiles are built, looked up and confined. Document text passes through
 * MiniTOML::parse into AgentProfile::fromDocument, which yields a profile or nothing, and a table
 * of small documents fixes which keys are needed and which fall back. The builtin list is checked
 * by itself and then serves the lookup by name. The sandbox table sets a profile's own mode
 * against that of its parent, with the source deciding which one wins.
 */
#include "core/AgentProfile.h"

#include <gtest/gtest.h>

using namespace quelvar;

namespace {

using Source = AgentProfile::Source;

// The result is empty when the document yields no usable name or no instructions. The defaults are
// for rows where the origin does not matter.
std::optional<AgentProfile> profileFrom(const QString &toml, const QString &fileBaseName = "file",
                                        Source source = Source::userAgents)
{
    return AgentProfile::fromDocument(MiniTOML::parse(toml), fileBaseName, source);
}

TEST(AgentProfile, BuiltinProfiles)
{
    const auto builtins = AgentProfile::builtins();
    // Asserted, not just expected, because the fixed indexes below would read past the end of a
    // shorter list.
    ASSERT_EQ(builtins.size(), 3u);
    EXPECT_EQ(builtins[0].name, "default");
    EXPECT_EQ(builtins[0].description, "General-purpose subagent");
    EXPECT_EQ(builtins[1].name, "worker");
    EXPECT_EQ(builtins[1].description, "Implements a concrete change");
    EXPECT_EQ(builtins[2].name, "explorer");
    EXPECT_EQ(builtins[2].sandbox, SandboxMode::readOnly);
    EXPECT_EQ(builtins[2].developerInstructions,
              "You are a read-only exploration subagent. Investigate the codebase to answer the task. Do NOT "
              "modify any files. Report concise findings with file:line references.");
    for (const AgentProfile &p : builtins) {
        EXPECT_EQ(p.source, Source::builtin);
        // No builtin pins a model, so the choice stays open for whoever uses the profile.
        EXPECT_EQ(p.model, std::nullopt);
        EXPECT_FALSE(p.developerInstructions.isEmpty());
    }
    // The explorer alone carries a sandbox. An unset one makes effectiveSandbox fall back to the
    // parent's mode.
    EXPECT_EQ(builtins[0].sandbox, std::nullopt);
    EXPECT_EQ(builtins[1].sandbox, std::nullopt);
}

TEST(AgentProfile, FromAFullDocument)
{
    // The value holds real tabs and spaces around the name, which must be trimmed away. The
    // unknown key "other" must be ignored and not spoil the document.
    const auto p = profileFrom("name = \" \treviewer\t \"\n"
                               "description = 'Reads diffs'\n"
                               "developer_instructions = \"Review it.\"\n"
                               "model = \"vendor/any-model\"\n"
                               "sandbox_mode = \"workspace-write\"\n"
                               "other = 1\n",
                               "file", Source::projectAgents);
    ASSERT_TRUE(p);
    // Comparing whole values covers all six fields at once. The braces follow the order name,
    // description, instructions, model, sandbox, source.
    EXPECT_EQ(*p, (AgentProfile{"reviewer", "Reads diffs", "Review it.", QString("vendor/any-model"),
                                SandboxMode::workspaceWrite, Source::projectAgents}));
}

TEST(AgentProfile, FromDocumentKeyRules)
{
    // A missing key and an empty one differ. With no name key the trimmed file name stands in, so
    // " reviewer\t" gives "reviewer", but name = '' gives no profile although the file name is
    // usable. Likewise a missing description becomes "Custom subagent", while an empty one stays
    // empty.
    const struct {
        const char *why;
        QString toml;
        QString fileBaseName;
        std::optional<QString> name; // none: no profile
        // Compared only when a profile is expected, so rows without a name leave it empty.
        QString description;
        std::optional<SandboxMode> sandbox;
    } cases[] = {
        {"the file name stands in for a missing name", "developer_instructions = 'x'", " reviewer\t", "reviewer",
         "Custom subagent", std::nullopt},
        {"an empty name is not replaced by the file name", "name = ''\ndeveloper_instructions = 'x'", "reviewer",
         std::nullopt, "", std::nullopt},
        {"a blank name is empty after trimming", "name = '  '\ndeveloper_instructions = 'x'", "reviewer",
         std::nullopt, "", std::nullopt},
        {"a name that is only a comment", "name = # nothing\ndeveloper_instructions = 'x'", "reviewer",
         std::nullopt, "", std::nullopt},
        {"no file name and no name", "developer_instructions = 'x'", "", std::nullopt, "", std::nullopt},
        {"no instructions", "name = 'a'", "f", std::nullopt, "", std::nullopt},
        {"empty instructions", "name = 'a'\ndeveloper_instructions = \"\"", "f", std::nullopt, "", std::nullopt},
        {"an empty description stays empty", "description = ''\ndeveloper_instructions = 'x'", "f", "f", "",
         std::nullopt},
        {"read-only", "developer_instructions = 'x'\nsandbox_mode = 'read-only'", "f", "f", "Custom subagent",
         SandboxMode::readOnly},
        {"danger-full-access", "developer_instructions = 'x'\nsandbox_mode = \"danger-full-access\"", "f", "f",
         "Custom subagent", SandboxMode::dangerFullAccess},
        {"other capitals give no sandbox", "developer_instructions = 'x'\nsandbox_mode = 'Read-Only'", "f", "f",
         "Custom subagent", std::nullopt},
        {"another word gives no sandbox", "developer_instructions = 'x'\nsandbox_mode = 'readonly'", "f", "f",
         "Custom subagent", std::nullopt},
    };
    for (const auto &c : cases) {
        const auto p = profileFrom(c.toml, c.fileBaseName);
        // Past this point p and c.name are both set or both empty, so the skip below also guards
        // the dereference of c.name.
        ASSERT_EQ(p.has_value(), c.name.has_value()) << c.why;
        if (!p)
            continue;
        EXPECT_EQ(p->name, *c.name) << c.why;
        EXPECT_EQ(p->description, c.description) << c.why;
        EXPECT_EQ(p->sandbox, c.sandbox) << c.why;
        EXPECT_EQ(p->model, std::nullopt) << c.why;
    }
}

TEST(AgentProfile, RepositoryProfilesNeverWidenTheParentSandbox)
{
    using S = SandboxMode;
    // The modes widen from readOnly through workspaceWrite to dangerFullAccess. For projectAgents
    // the narrower of the two wins: dangerFullAccess under workspaceWrite gives workspaceWrite.
    // For userAgents the profile's own mode wins even when it is wider: dangerFullAccess under
    // readOnly stays dangerFullAccess.
    const struct {
        Source source;
        std::optional<S> profile;
        S parent;
        S effective;
    } cases[] = {
        {Source::projectAgents, std::nullopt, S::workspaceWrite, S::workspaceWrite},
        {Source::projectAgents, S::readOnly, S::workspaceWrite, S::readOnly},
        {Source::projectAgents, S::workspaceWrite, S::dangerFullAccess, S::workspaceWrite},
        {Source::projectAgents, S::dangerFullAccess, S::workspaceWrite, S::workspaceWrite},
        {Source::projectAgents, S::dangerFullAccess, S::readOnly, S::readOnly},
        {Source::projectAgents, S::workspaceWrite, S::readOnly, S::readOnly},
        {Source::projectAgents, S::dangerFullAccess, S::dangerFullAccess, S::dangerFullAccess},
        {Source::userAgents, S::dangerFullAccess, S::readOnly, S::dangerFullAccess},
        {Source::userAgents, S::readOnly, S::dangerFullAccess, S::readOnly},
        {Source::builtin, S::readOnly, S::workspaceWrite, S::readOnly},
        {Source::builtin, std::nullopt, S::readOnly, S::readOnly},
    };
    for (const auto &c : cases) {
        // Name and instructions stay empty, as the outcome should follow from source, own mode and
        // parent mode alone.
        AgentProfile p;
        p.source = c.source;
        p.sandbox = c.profile;
        EXPECT_EQ(p.effectiveSandbox(c.parent), c.effective)
            << static_cast<int>(c.source) << " " << (c.profile ? rawValue(*c.profile).toStdString() : "none")
            << " under " << rawValue(c.parent).toStdString();
    }
}

TEST(AgentProfile, NamedIgnoresCase)
{
    const auto builtins = AgentProfile::builtins();
    ASSERT_TRUE(AgentProfile::named(builtins, "EXPLORER"));
    EXPECT_EQ(AgentProfile::named(builtins, "EXPLORER")->name, "explorer");
    // Only case is ignored. A prefix such as "explore" must not find "explorer".
    EXPECT_FALSE(AgentProfile::named(builtins, "explore"));
}

} // namespace
