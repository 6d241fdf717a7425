#pragma once

#include "theme/Fonts.h"
#include "theme/Metrics.h"
#include "theme/Theme.h"

namespace quelvar {

// The text style of rendered prose: a size in device-independent pixels and
// a colour role.
struct ProseStyle {
    qreal size = 13;
    ColorRole color = ColorRole::textPrimary;

    // Transcript prose: 13 in textPrimary.
    static ProseStyle body() { return {}; }
    QFont font() const { return Fonts::system(size); }
    bool operator==(const ProseStyle &) const = default;
};

// The transcript column hands its prose width down to the views that lay out
// prose (a setter on each, since widgets have no inherited environment);
// until it does, they use this.
inline constexpr qreal defaultTranscriptProseWidth = Metrics::transcriptProseWidth;

} // namespace quelvar
