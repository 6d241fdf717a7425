#pragma once

#include <QString>
#include <QStringList>

// What the start-up sweep of leftover worktrees needs to know from the stored
// sessions beyond the sessions it could load.
namespace quelvar::GitService {

// Which of `names` (worktree folder names) some file in `folder` may hold,
// read as JSON data rather than as text:
//  - a file that decodes as JSON names what one of its strings (keys
//    included, at any depth) contains;
//  - a file that does not decode (damaged or cut short) names a name that
//    appears in it in any form a JSON string may spell it: each character as
//    itself, as a "\u" escape with hexadecimal digits of either case (a
//    surrogate pair beyond the basic plane), or as its short escape ("\"",
//    "\\", "\/", "\b", "\f", "\n", "\r", "\t");
//  - a file that cannot be read at all, or a folder that cannot be listed,
//    could name anything: then every name is answered.
// Blocking; reads every regular file of the folder whole (links are not
// followed).
QStringList namedInSessionFiles(const QString &folder, const QStringList &names);

} // namespace quelvar::GitService
