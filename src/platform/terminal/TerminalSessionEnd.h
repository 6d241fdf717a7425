#pragma once

// How the terminal's sessions end when their terminal goes.
//
// What holds: every process of the session is killed but those that ignore
// the hang-up (a job started with `nohup`), which the user detached on
// purpose; the session's leader (the shell) goes whatever it ignores. A
// process is signalled only while its number still names the process that
// was read in the session (pinned with a pidfd, same start, same session):
// never one that took the number over, nor one that left the session since.
// Plain system calls only: safe in a process that forked without exec.

#include <sys/types.h>

namespace quelvar::childprocess {

// Whether `pid` ignores SIGHUP, as a job started with `nohup` does.
bool ignoresHangup(pid_t pid);

// Ends terminal session `session` as a closed terminal would leave it, and
// then some (see above).
void killTerminalSession(pid_t session);

} // namespace quelvar::childprocess
