#pragma once

#include "core/Json.h"

#include <QHashFunctions>
#include <QString>

namespace quelvar {

// One path the agent changed, with the agent's own word for the change
// ("add", "delete", ...), kept unchanged. Its identity is the path: two
// changes of one path in a list share it.
struct FileChange {
    QString path;
    QString kind;

    const QString &id() const { return path; }
    bool operator==(const FileChange &) const = default;

    // {"path": ..., "kind": ...}, both required strings.
    void toJson(JsonWriter &w) const
    {
        w.write("path", path);
        w.write("kind", kind);
    }
    static FileChange fromJson(JsonReader &r)
    {
        FileChange c;
        c.path = r.required<QString>("path");
        c.kind = r.required<QString>("kind");
        return c;
    }
};

inline size_t qHash(const FileChange &c, size_t seed = 0) noexcept
{
    return qHashMulti(seed, c.path, c.kind);
}

} // namespace quelvar
