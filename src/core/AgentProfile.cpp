/*
 * Supplies the built-in subagent profiles, builds others from parsed files, finds one by name and
 * settles the sandbox it runs under. The source recorded when a profile is made decides later
 * whether its sandbox is held to the parent's.
 */
#include "core/AgentProfile.h"

#include "protocol/Text.h"

namespace quelvar {

namespace {

// Sandboxes from the narrowest to the widest.
int breadth(SandboxMode mode)
{
    switch (mode) {
    case SandboxMode::readOnly:
        return 0;
    case SandboxMode::workspaceWrite:
        return 1;
    case SandboxMode::dangerFullAccess:
        return 2;
    }
    // A value outside the enum ranks as the widest.
    return 2;
}

} // namespace

std::vector<AgentProfile> AgentProfile::builtins()
{
    // Only the explorer sets a sandbox; the other two run under the parent's, and all three use
    // the parent's model.
    return {
        {QStringLiteral("default"), QStringLiteral("General-purpose subagent"),
         QStringLiteral("You are a focused subagent. Complete the delegated task accurately and concisely, "
                        "then report the outcome."),
         std::nullopt, std::nullopt, Source::builtin},
        {QStringLiteral("worker"), QStringLiteral("Implements a concrete change"),
         QStringLiteral("You are an implementation subagent. Carefully make the requested code changes, keep "
                        "the build/tests green where possible, and report exactly what you changed and why."),
         std::nullopt, std::nullopt, Source::builtin},
        {QStringLiteral("explorer"), QStringLiteral("Read-only codebase investigation"),
         QStringLiteral("You are a read-only exploration subagent. Investigate the codebase to answer the task. "
                        "Do NOT modify any files. Report concise findings with file:line references."),
         std::nullopt, SandboxMode::readOnly, Source::builtin},
    };
}

std::optional<AgentProfile> AgentProfile::fromDocument(const MiniTOML::Document &document,
                                                       const QString &fileBaseName, Source source)
{
    AgentProfile profile;
    const auto name = document.constFind(QStringLiteral("name"));
    // Trimmed after the choice: a "name" key of nothing but spaces comes out empty and rejects the
    // profile, rather than falling back to the file name.
    profile.name = text::trimSpacesAndTabs(name != document.cend() ? *name : fileBaseName);
    profile.developerInstructions = document.value(QStringLiteral("developer_instructions"));
    if (profile.name.isEmpty() || profile.developerInstructions.isEmpty())
        return std::nullopt;

    const auto description = document.constFind(QStringLiteral("description"));
    // The default stands in for a missing key only; a description given as empty stays empty.
    profile.description = description != document.cend() ? *description : QStringLiteral("Custom subagent");
    const auto model = document.constFind(QStringLiteral("model"));
    if (model != document.cend())
        profile.model = *model;
    const auto sandbox = document.constFind(QStringLiteral("sandbox_mode"));
    if (sandbox != document.cend())
        profile.sandbox = fromRawValue<SandboxMode>(*sandbox);
    profile.source = source;
    return profile;
}

SandboxMode AgentProfile::effectiveSandbox(SandboxMode parent) const
{
    if (!sandbox)
        return parent;
    // A project profile asking for full access under a workspace-write parent (2 over 1) gets
    // workspace-write; one asking for read-only (0) keeps it. Without the source test, user
    // profiles would be lowered too.
    if (source == Source::projectAgents && breadth(*sandbox) > breadth(parent))
        return parent;
    return *sandbox;
}

std::optional<AgentProfile> AgentProfile::named(const std::vector<AgentProfile> &profiles, const QString &name)
{
    const QString key = name.toLower();
    // The first match wins, so where names differ only in letter case the order of `profiles`
    // decides.
    for (const AgentProfile &profile : profiles) {
        if (profile.name.toLower() == key)
            return profile;
    }
    return std::nullopt;
}

} // namespace quelvar
