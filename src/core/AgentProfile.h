#pragma once

#include "core/AgentSettings.h"
#include "core/MiniTOML.h"

#include <QString>

#include <optional>
#include <vector>

namespace quelvar {

// A named recipe for a subagent: a one-line description, the developer
// instructions that open its prompt, and optionally a model and a sandbox
// that replace the delegating session's. Identified by `name`.
struct AgentProfile {
    // Where the profile came from. No raw text.
    enum class Source {
        builtin,
        projectAgents, // <repository>/.codex/agents/*.toml
        userAgents,    // ~/.codex/agents/*.toml
    };

    QString name;
    QString description;
    QString developerInstructions;
    std::optional<QString> model;        // absent: the parent session's model
    std::optional<SandboxMode> sandbox; // absent: the parent session's sandbox
    Source source = Source::builtin;

    bool operator==(const AgentProfile &) const = default;

    // "default", "worker" and "explorer", in that order.
    static std::vector<AgentProfile> builtins();

    // The profile a parsed profile file describes, or none when its name or
    // developer instructions come out empty. `fileBaseName` (the file name
    // without its extension) stands in for a missing "name" key.
    static std::optional<AgentProfile> fromDocument(const MiniTOML::Document &document,
                                                    const QString &fileBaseName, Source source);

    // The sandbox a subagent run from this profile gets when the delegating
    // session runs under `parent`. A profile without a sandbox inherits the
    // parent's. A profile from a repository's own folder is outside input: it
    // may narrow the parent's sandbox but never widen it, so a wider sandbox
    // is lowered to the parent's. Built-in and user profiles keep theirs.
    SandboxMode effectiveSandbox(SandboxMode parent) const;

    // The profile named `name` with letter case ignored, or none.
    static std::optional<AgentProfile> named(const std::vector<AgentProfile> &profiles, const QString &name);
};

} // namespace quelvar
