#pragma once

#include "services/Shell.h"

#include <QString>
#include <QStringList>

#include <optional>

namespace quelvar {

// The one way the application runs Git: the program at /usr/bin/git through
// Shell::runBlocking, without a shell and with the 90-second limit, "-C" and
// the folder's path before the command words.
//
// Every run also carries options that keep a repository's own configuration
// from changing what a command does or prints:
//  - "--literal-pathspecs": a path argument names only itself, so a file
//    called "*" or ":(glob)x" is never read as a pattern;
//  - "--no-optional-locks": read commands never rewrite the user's index;
//  - "-c core.fsmonitor=false": no configured file-system monitor program runs;
//  - "-c core.quotePath=false": non-ASCII names are printed as they are.
//
// Blocking: call it on a worker thread, never on the GUI thread.
class GitTool {
public:
    GitTool() = delete;

    static constexpr const char *executable = "/usr/bin/git";

    struct Options {
        // "-c" overrides for this one command, put before "-C".
        QStringList config;
        // Environment overlay (for example GIT_INDEX_FILE).
        std::optional<Shell::Environment> env;
        // Text for Git's standard input.
        std::optional<QString> input;
    };

    // Runs `/usr/bin/git <safety options> [-c …] -C <folder> <args…>`. An empty
    // `folder` leaves out "-C" (for commands such as check-ref-format that
    // need no repository).
    static Shell::Result run(const QString &folder, const QStringList &args, const Options &options = {});

    // run() for commands whose arguments or output name files: `args` go to
    // Git byte for byte (a path from Git's own output goes back unchanged,
    // whether or not it is UTF-8), and standard output stays bytes.
    static Shell::RawResult runRaw(const QString &folder, const QList<QByteArray> &args, const Options &options = {});

    // The argument list run() hands to the executable (for tests and logs).
    static QStringList commandLine(const QString &folder, const QStringList &args, const Options &options = {});

    // Options for every "diff" that the application parses: no external diff
    // driver, no text conversion, no colour, and the standard "a/" and "b/"
    // prefixes whatever the configuration says.
    static QStringList diffFormatOptions();

    // Standard output without white space and line breaks at both ends.
    static QString trimmedOutput(const Shell::Result &result);
    // `text` split at line feeds, empty pieces dropped.
    static QStringList lines(const QString &text);
    // `text` split at NUL characters, empty pieces dropped (the "-z" forms).
    static QStringList nulSeparated(const QString &text);
    static QList<QByteArray> nulSeparated(const QByteArray &bytes);
    // A path as Git printed it, readable: invalid UTF-8 shows as U+FFFD.
    static QString displayPath(const QByteArray &path) { return QString::fromUtf8(path); }
};

} // namespace quelvar
