#pragma once

#include "views/components/LazyColouredTextView.h"

namespace quelvar {

// A unified diff as read-only plain text, never wrapped, coloured line by
// line by the DiffText rule. Lines are coloured as they come into view, so a
// large diff costs only its first screen. A line holding a Unicode direction
// control (U+202A to U+202E, U+2066 to U+2069) also gets a warning tint
// behind it, since such a line can read differently from what it is; its
// text is left as it is.
class DiffView : public LazyColouredTextView {
    Q_OBJECT
public:
    explicit DiffView(QWidget *parent = nullptr);

    // Replaces the text; nothing is coloured until it is shown.
    void setDiff(const QString &diff);

    // Whether `line` holds a direction control.
    static bool hasDirectionControl(QStringView line);
    // The warning tint's opacity.
    static constexpr qreal directionWarningOpacity = 0.22;

protected:
    QList<QTextLayout::FormatRange> formatsFor(const QTextBlock &block) const override;
};

} // namespace quelvar
