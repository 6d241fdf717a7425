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
// Every run also carries options that keep the user's or the repository's
// configuration from changing what a command does or prints (the list is
// pinnedConfig() below, with the reason for each setting):
//  - "--literal-pathspecs": a path argument names only itself, so a file
//    called "*" or ":(glob)x" is never read as a pattern;
//  - "--no-optional-locks": read commands never rewrite the user's index;
//  - the "-c" settings of pinnedConfig(): a command touches only the paths
//    and the repository it names, and reports the state as it is.
//
// Left to the configuration on purpose: hooks, content filters and
// line-ending conversion (the index holds the files as the user's own Git
// converts them, so a write under other rules would itself change bytes),
// ignore rules, sparse checkout (it only narrows what a command writes),
// commit signing (turned off per command where a commit is the
// application's own record or is made for the user's choice of result).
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

    // The "-c" settings every run carries, as "name=value", before any
    // command's own overrides.
    static const QStringList &pinnedConfig();

    // Options for every "diff" that the application parses: no external diff
    // driver, no text conversion, no colour, the standard "a/" and "b/"
    // prefixes and every submodule change whatever the configuration says.
    static QStringList diffFormatOptions();

    // Standard output without white space and line breaks at both ends.
    static QString trimmedOutput(const Shell::Result &result);
    // `text` split at line feeds, empty pieces dropped.
    static QStringList lines(const QString &text);
    // `text` split at NUL characters, empty pieces dropped (the "-z" forms).
    static QStringList nulSeparated(const QString &text);
    static QList<QByteArray> nulSeparated(const QByteArray &bytes);
    // The entries of "status --porcelain -z" output, one a file: "XY path",
    // a rename's or a copy's source path joined to its entry after a NUL.
    static QStringList statusEntries(const QString &output);
    // A path as Git printed it, readable: invalid UTF-8 shows as U+FFFD.
    static QString displayPath(const QByteArray &path) { return QString::fromUtf8(path); }
};

} // namespace quelvar
