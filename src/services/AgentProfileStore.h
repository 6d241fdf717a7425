#pragma once

#include "core/AgentProfile.h"

#include <QString>

#include <QCoroTask>

#include <vector>

namespace quelvar {

// Gathers the subagent profiles for one repository: the built-in ones, then
// the user's files in ~/.codex/agents, then the repository's files in
// <repository>/.codex/agents, each later one replacing an earlier one of the
// same name (letter case ignored). Nothing is cached: every load reads the
// folders again. Missing folders, unreadable or non-UTF-8 files and
// incomplete profiles are skipped; the built-in profiles are always there.
namespace AgentProfileStore {

// ~/.codex/agents of the current user.
QString defaultUserAgentsFolder();

// Reads the profiles off the calling thread, on the utility queue, and hands
// the list back sorted by name (plain, case-sensitive order).
// `userAgentsFolder` defaults to defaultUserAgentsFolder().
QCoro::Task<std::vector<AgentProfile>> load(QString repoPath, QString userAgentsFolder = QString());

} // namespace AgentProfileStore

} // namespace quelvar
