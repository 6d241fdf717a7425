#pragma once

#include <QHashFunctions>
#include <QString>
#include <QUrl>
#include <QVariant>

#include <cstdint>
#include <optional>

namespace quelvar {

// A file or folder that an agent message links to, resolved and checked to
// lie inside a session's working folder, with the line range the link named.
struct SourceReference {
    enum class Kind { file, directory };

    // The standardized file URL of the file or folder.
    QUrl fileURL;
    // The first line of the range as written; none for the whole file.
    std::optional<std::int64_t> startLine;
    // The last line; never below startLine when that is set.
    std::optional<std::int64_t> endLine;
    Kind kind = Kind::file;

    // "<path>:directory", "<path>:full", or "<path>:<start>-<end>".
    QString id() const;

    bool operator==(const SourceReference &) const = default;

    // What parse() reads from a link's text.
    struct Parsed {
        QString path;
        std::optional<std::int64_t> startLine;
        std::optional<std::int64_t> endLine;
        bool operator==(const Parsed &) const = default;
    };

    // Resolves a link against `folder`. Gives none for a URL whose scheme is
    // not "file", a path that does not exist or cannot be read, and anything
    // that lies outside `folder` once symbolic links are resolved (a link
    // inside the folder cannot lead out of it). Touches the file system
    // synchronously.
    static std::optional<SourceReference> resolve(const QString &link, const QUrl &folder);
    static std::optional<SourceReference> resolve(const QUrl &link, const QUrl &folder);
    // A QVariant holding a QUrl or a text; any other value gives none.
    static std::optional<SourceReference> resolve(const QVariant &link, const QUrl &folder);

    // Splits a link's text into a path and a line range: "a.ts#L12-L20",
    // "a.ts#L12-20" and "a.ts:12-20" give lines 12 to 20; "#L20-L12" gives
    // 20 to 20.
    static Parsed parse(const QString &text);

    // file or directory for a path that exists and is readable, else none.
    static std::optional<Kind> previewKind(const QString &path);
};

size_t qHash(const SourceReference &reference, size_t seed = 0) noexcept;

} // namespace quelvar
