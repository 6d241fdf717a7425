/*
 * Sends SIGKILL to the members of a terminal's session, sparing those other than the leader that
 * ignore SIGHUP, as programs run under nohup do.
 */
#include "platform/terminal/TerminalSessionEnd.h"

#include "platform/ProcFiles.h"
#include "platform/ProcessTable.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quelvar::childprocess {

bool ignoresHangup(pid_t pid)
{
    char path[64];
    char status[4096];
    std::snprintf(path, sizeof path, "/proc/%ld/status", static_cast<long>(pid));
    // An unreadable status counts as not ignoring, so killTerminalSession() goes on to signal the
    // process.
    if (readProcFile(path, status, sizeof status) <= 0)
        return false;
    const char *line = std::strstr(status, "\nSigIgn:");
    if (!line)
        return false;
    // The 8 skips the label with its newline. Signal n is bit n-1 of the hex mask, so SIGHUP (1)
    // is bit 0.
    const unsigned long long mask = std::strtoull(line + 8, nullptr, 16);
    return (mask >> (SIGHUP - 1)) & 1u;
}

void killTerminalSession(pid_t session)
{
    if (session <= 0)
        return;
    for (const RunningProcess &member : sessionMembers(session)) {
        if (member.pid == session || !ignoresHangup(member.pid))
            signalSameProcess(member.pid, member.stat, SIGKILL, true);
    }
}

} // namespace quelvar::childprocess
