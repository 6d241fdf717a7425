#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QStringList>

#include <vector>

namespace quelvar::ChildEnvironment {

// The one source of the environment every child starts from: the command
// lines, the agent, the terminal's shell and what is handed to the desktop.
//
// It is the user's environment as the application found it: a copy taken by
// capture() before the application changes its own (the settings it gives Qt
// at start-up) and before any other thread exists. Children never read the live environment, so nothing
// the application sets for itself reaches them, and no thread copies the
// environment while another changes it.
//
// Left out, because they were meant for this process alone:
//  - XDG_ACTIVATION_TOKEN and DESKTOP_STARTUP_ID, the launcher's tokens for
//    this application's first window;
//  - WAYLAND_SOCKET, a connection the launcher handed to this process;
//  - GIO_LAUNCHED_DESKTOP_FILE and GIO_LAUNCHED_DESKTOP_FILE_PID, which say
//    that the desktop launched this process.

// Takes the copy. Call first thing in main, while the process has one
// thread; a later call takes a new copy.
void capture();

// Goes back to no copy (tests): children then start from the live
// environment as it is at that moment, less the variables above.
void discard();

// The environment for a child, one "NAME=value" per entry, the bytes as they
// stand.
std::vector<QByteArray> entries();

// The same as text.
QStringList list();
QProcessEnvironment processEnvironment();

} // namespace quelvar::ChildEnvironment
