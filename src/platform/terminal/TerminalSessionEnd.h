#pragma once

// How the terminal's sessions end when their terminal goes.
//
// What holds: every process of the session is killed but those that ignore
// the hang-up (a job started with `nohup`), which the user detached on
// purpose; the session's leader (the shell) goes whatever it ignores. Plain
// system calls only: safe in a process that forked without exec.

#include <sys/types.h>

namespace quelvar::childprocess {

// Whether `pid` ignores SIGHUP, as a job started with `nohup` does.
bool ignoresHangup(pid_t pid);

// Ends terminal session `session` as a closed terminal would leave it, and
// then some (see above).
void killTerminalSession(pid_t session);

} // namespace quelvar::childprocess
