#pragma once

#include <QList>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace quelvar::test {

// A copy of this test program that runs only the current test, inside
// namespaces of its own that `unshare` makes: a network namespace with only
// loopback, where no other process holds a port, a pid namespace, where
// process numbers are the copy's own, or a mount namespace, where mounts
// are the copy's own; or, through `setpriv`, as root
// without the rights that pass over file modes.
//
// The test starts with `if (!NamespaceCopy::inside()) { run a copy; return; }`;
// the run outside only waits for the copy and takes over its verdict.
namespace NamespaceCopy {

// Whether this process is a copy that run() started.
bool inside();

// The start of the command for a network namespace: as root a plain one,
// otherwise one inside a user namespace.
QList<QStringList> networkNamespace();
// The same for a pid namespace with its own /proc.
QList<QStringList> pidNamespace();
// The same for a mount namespace: a bind mount made in the copy is its own.
QList<QStringList> mountNamespace();
// The start of the command for root without the capabilities that read,
// search and write past a file's mode: a folder at mode 000 is closed to it
// as to any user, and to every program it starts.
QList<QStringList> withoutOverridingFileModes();

// Runs the current test again in a copy started with the first of
// `choices` (a program and its arguments) that works here, in environment
// `env`. Prints what the copy printed and takes over its verdict: the test
// fails when the copy failed or did not finish, and skips when the copy
// skipped.
//
// Returns false, with what the program said in `why`, when none of
// `choices` works here; the copy is not started then.
bool run(const QList<QStringList> &choices, QString *why,
         QProcessEnvironment env = QProcessEnvironment::systemEnvironment());

// For a test that needs file modes to hold, as they do for any user but
// root: as root, runs the current test in a copy started with
// withoutOverridingFileModes() and answers false, so the caller returns and
// the copy's verdict stands (a skip when no such copy can be started).
// True in that copy, and for any other user: the caller goes on.
bool fileModesHold();

// Brings a new network namespace's loopback interface up (it starts down).
// Empty on success, otherwise what went wrong.
QString raiseLoopback();

} // namespace NamespaceCopy

} // namespace quelvar::test
