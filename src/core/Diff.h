#pragma once

#include <QString>

#include <optional>
#include <vector>

namespace quelvar {

// One line of a hunk exactly as it stood in the diff, first character
// included: the "@@ … @@" header or a line starting with "+", "-" or a blank.
struct DiffLine {
    enum class Kind { context, addition, deletion, hunk };

    Kind kind = Kind::context;
    QString text;

    bool operator==(const DiffLine &) const = default;
};

// One changed file of a working-tree diff.
struct FileDiff {
    // `binary` is kept for a binary file whose change is a modification; an
    // added, deleted or renamed binary file keeps that status and sets
    // `isBinary` instead, so callers still know how to revert it.
    enum class Status { added, modified, deleted, renamed, binary };

    QString path;                   // relative path on the new side (a deleted file's old path)
    std::optional<QString> oldPath; // the previous path of a renamed file
    int additions = 0;
    int deletions = 0;
    std::vector<DiffLine> lines;    // hunk headers and hunk lines, in text order
    Status status = Status::modified;
    bool isBinary = false;          // the content is binary: no lines are shown

    const QString &id() const { return path; }
    // The folder part of `path`: "src/app" for "src/app/main.c"; nothing for
    // a file at the top.
    std::optional<QString> directory() const;
};

} // namespace quelvar
