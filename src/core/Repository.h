#pragma once

#include "core/Json.h"
#include "core/Timestamp.h"

#include <QHashFunctions>
#include <QString>
#include <QUuid>

namespace quelvar {

// A local folder the user registered, normally a Git working tree, in which
// sessions run the agent. A value: a session's copy does not follow later
// changes to the application's list.
struct Repository {
    QUuid id;
    QString path;         // as given at registration
    QString name;         // the folder's own name
    Timestamp addedAt;
    Timestamp lastOpenedAt;

    // A record for a folder being registered: fresh id, the path unchanged,
    // the folder's name (a trailing slash ignored) and both times now.
    static Repository fromPath(const QString &path);

    // The path with the user's home folder shortened to "~": only the home
    // folder itself or a path inside it ("/home/bobby" stays as it is when
    // the home folder is "/home/bob"). The home folder is asked for anew on
    // every call.
    QString displayPath() const;

    bool operator==(const Repository &) const = default;

    // All five keys required; dates as seconds since 2001-01-01.
    void toJson(JsonWriter &w) const;
    static Repository fromJson(JsonReader &r);
};

size_t qHash(const Repository &r, size_t seed = 0) noexcept;

} // namespace quelvar
