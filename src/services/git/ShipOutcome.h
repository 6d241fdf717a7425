#pragma once

#include <QString>

namespace quelvar {

// The outcome of a Git or GitHub operation that changes something: whether
// the deciding command succeeded, and the text to show the user (the tool's
// own words, or a fixed sentence when it printed nothing).
struct GitOutcome {
    bool ok = false;
    QString detail;

    bool operator==(const GitOutcome &) const = default;
};

} // namespace quelvar
