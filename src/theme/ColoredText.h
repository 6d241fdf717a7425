#pragma once

#include "theme/Theme.h"

#include <QList>
#include <QString>
#include <QTextLayout>

#include <optional>

namespace quelvar {

// Text whose runs carry a colour role and nothing else; the caller chooses
// the font and resolves the roles when it paints, so a scheme change needs
// no recolouring pass. Characters outside every run (the line breaks between
// coloured lines) take the painter's default colour.
struct ColoredText {
    struct Run {
        int start = 0;
        int length = 0;
        ColorRole role = ColorRole::textPrimary;
        bool operator==(const Run &) const = default;
    };

    QString text;
    QList<Run> runs; // in order, not overlapping

    // Appends `part` coloured `role`, joining it to the last run when that
    // has the same role and ends where `part` starts.
    void append(QStringView part, ColorRole role);
    // Appends uncoloured text.
    void appendPlain(QStringView part) { text.append(part); }

    // The role of the character at `position`; none outside every run.
    std::optional<ColorRole> roleAt(int position) const;
    // The runs as text-layout formats, coloured for the scheme in effect.
    QList<QTextLayout::FormatRange> formats() const;

    bool operator==(const ColoredText &) const = default;
};

} // namespace quelvar
