#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace quelvar::DesktopHandOver {

// What the application hands to the desktop starts in the user's
// environment (ChildEnvironment), like anything else it starts, and not in
// the application's own.

// Starts `program` (a path: no search) with `arguments`, detached: it is the
// user's and is neither waited for nor stopped. Its input is /dev/null.
// Returns whether it started.
bool startDetached(const QString &program, const QStringList &arguments);

// Hands `url` to the desktop's handler for its kind (xdg-open); where the
// desktop has none, to Qt's. Returns whether it was handed on.
bool openUrl(const QUrl &url);

} // namespace quelvar::DesktopHandOver
