#pragma once

#include "core/Diff.h"

#include <QStringView>

#include <vector>

namespace quelvar::DiffParser {

// Splits unified diff text (as `git diff` and `git diff --no-index` print it)
// into one record per file, in text order. Never fails: text it does not
// understand yields fewer records or none. Pure; meant to run off the GUI
// thread for large diffs.
std::vector<FileDiff> parse(QStringView text);

} // namespace quelvar::DiffParser
