#pragma once

#include <QRectF>
#include <QString>
#include <QUuid>

namespace quelvar {

// A selection in a file's diff text.
struct DiffSelection {
    QString text;       // the selected characters exactly as the diff text holds them
    QString context;    // the texts of the first (at most 8) touched diff lines, joined with "\n"
    QString hunkHeader; // the header of the hunk holding the first touched line; empty before any header
    QRectF rect;        // bounding rectangle of the selected text in the diff text's coordinates

    bool operator==(const DiffSelection &) const = default;
};

// A queued review comment, made from a selection and the reviewer's text.
struct DiffComment {
    QUuid id;
    QString filePath;
    QString hunkHeader;
    QString snippet;
    QString context;
    QString text;

    bool operator==(const DiffComment &) const = default;
};

} // namespace quelvar
