#pragma once

#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>

namespace quelvar {

// A short human title and a symbol name for a shell command line, shown in
// place of the raw line wherever commands are listed.
struct CommandSummary {
    QString icon;  // symbol name: "doc.text", "magnifyingglass", "terminal", ...
    QString title; // at most 60 characters when made from shortened command text

    bool operator==(const CommandSummary &) const = default;
};

namespace CommandGloss {

// Glosses a command line as the agent reports it: a login-shell wrapper is
// unwrapped, here-documents, chains, pipes and redirections are understood,
// and the first meaningful program decides. Never fails: an unknown line
// comes back as its own one-line text with the symbol "terminal".
CommandSummary summarize(QStringView commandLine);

// The building blocks of summarize(), pure and exposed for reuse and tests.

// Words of a segment: blanks split, single or double quotes group and are
// dropped, no escape characters.
QStringList tokenize(QStringView text);
// Program name of a word: outer quotes dropped, last path component.
QString baseName(QStringView word);
// The script of `sh|bash|zsh|dash|fish … -c SCRIPT`, else the command.
QString unwrapShell(const QString &command);
std::optional<CommandSummary> summarizeHeredoc(QStringView command);
// The command split at "|", ";", "&" (and their doubled forms) outside
// quotes; "&" after ">" stays (as in "2>&1").
QStringList segments(QStringView command);
// The file an output redirection writes to, if any (not /dev/null, not a
// descriptor).
std::optional<QString> redirectTarget(QStringView segment);
std::optional<QString> firstPathArg(const QStringList &args);
std::optional<QString> searchPattern(const QStringList &args);
bool looksLikePath(QStringView word);
QString prettyRuntime(const QString &program);
// The per-program rules for one segment already split into words.
std::optional<CommandSummary> summarize(const QStringList &tokens, QStringView segment);
// The text on one line, cut to 60 characters with "…".
QString oneLine(QStringView text);

} // namespace CommandGloss
} // namespace quelvar
