#pragma once

#include "core/SlashCommand.h"

#include <QCoroTask>
#include <QString>

#include <optional>
#include <utility>
#include <vector>

namespace quelvar {

// A repository's own reusable prompts: every Markdown file in
// "<repo>/.codex/prompts" and "<repo>/.claude/commands" becomes a custom
// slash command named after the file. Nothing is kept between calls.
namespace CustomPromptLoader {

// Reads both folders on the utility pool; never fails (at worst no rows).
QCoro::Task<std::vector<SlashCommand>> load(QString repoPath);
// The blocking work of load().
std::vector<SlashCommand> loadSync(const QString &repoPath);

struct Parsed {
    std::optional<QString> description;
    QString body;
    bool operator==(const Parsed &) const = default;
};
// Splits a prompt file into its description (front matter "description:",
// else its first "#" heading) and its body.
Parsed parse(const QString &text);

} // namespace CustomPromptLoader

} // namespace quelvar
