#pragma once

#include "views/changes/DiffReview.h"

#include <vector>

namespace quelvar::ReviewPrompt {

// The review prompt for the agent: a fixed first line, the overall note
// (trimmed; left out when blank), then the comments grouped by file path in
// ascending order of UTF-16 units (upper case before lower case), each group
// keeping queue order. Texts are inserted as they are. Pure.
QString build(const std::vector<DiffComment> &comments, const QString &overallNote);

} // namespace quelvar::ReviewPrompt
