#pragma once

#include <QByteArray>

#include <optional>

namespace quelvar::test {

// Sets (or, with no value, unsets) an environment variable once no
// background job is running. Background jobs start Git and other programs,
// which read the environment while it may be rewritten here; waiting for
// them first keeps the two apart (new jobs are only started from this
// thread).
void changeEnvironment(const char *name, const std::optional<QByteArray> &value);

} // namespace quelvar::test
