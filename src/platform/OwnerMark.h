#pragma once

// The mark that names everything the application started, wherever it went.
//
// Processes that leave their process group (`setsid`, `setpgid`, a daemon's
// double fork) are still found through a mark in their environment, which
// every descendant inherits whatever group, session or parent it ends up in.
// Every command line the process runner starts carries the instance mark;
// each process prepared for a stop (the agents) gets an owner mark of its own
// below it, "<instance>/<n>". What the application hands to the desktop
// (links, the file manager) and the terminal's shell carry none: they are
// the user's, and what the user detaches there stays.
//
// What holds: a mark is made once per process and never changes; a mark
// matches itself and every mark below it, never a mark that merely starts
// with the same characters.

#include <string>
#include <string_view>

#include <sys/types.h>

namespace quelvar::childprocess {

inline constexpr char ownerVariable[] = "QUELVAR_PROCESS_OWNER";

// This process's instance mark, "<pid>-<random hex>", made on first use.
// An application started by a marked process (one this application runs
// under another copy's agent) puts the mark it inherited in front,
// "<inherited>/<pid>-<random hex>", so the outer copy's stop still finds
// everything this one starts. Call it once before any thread or fork that
// relies on it: it also notes this process and its session, the places the
// user's shared servers are found at (SharedServerRule::forThisProcess), and
// fills the descriptor reserve.
const std::string &instanceMark();

// A new owner mark under instanceMark(). Thread-safe.
std::string newOwnerMark();

// Whether `value` is `mark` or a mark below it ("<mark>/...").
bool isMarkOrBelow(std::string_view value, std::string_view mark);

// The value the NUL-separated environment block gives `name`; empty when it
// sets none.
std::string_view environmentValue(std::string_view block, std::string_view name);

// The application's process and session, noted with the instance mark (so
// the watcher, which has a session of its own, knows them too); 0 before.
pid_t applicationProcess();
pid_t applicationSession();

} // namespace quelvar::childprocess
