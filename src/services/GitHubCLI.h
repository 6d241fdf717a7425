#pragma once

#include "services/git/ShipOutcome.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

// The GitHub CLI `gh`, for opening pull requests. Blocking; call off the GUI
// thread.
namespace quelvar::GitHubService {

// Where `gh` is looked for; tests hand in their own.
struct Places {
    // Tried first, in order.
    QStringList fixedPaths;
    // Then each absolute folder of this colon-separated list (PATH).
    QString searchPath;
};
// The usual install places ("/opt/homebrew/bin/gh", "/usr/local/bin/gh",
// "/usr/bin/gh") and the process's PATH.
Places systemPlaces();

// The first executable `gh` of `places`, looked up anew on every call.
std::optional<QString> executablePath(const Places &places = systemPlaces());

// "pr" "create" "--title" <title> "--body" <body>, and "--draft" when asked.
QStringList pullRequestArguments(const QString &title, const QString &body, bool draft);

// Runs `gh pr create` in `repo` with no terminal to prompt on: its input is
// empty and GH_PROMPT_DISABLED=1, GIT_TERMINAL_PROMPT=0 are set. The detail is
// what `gh` printed (the new pull request's address on success).
GitOutcome createPullRequest(const QString &repo, const QString &title, const QString &body, bool draft,
                             const Places &places = systemPlaces());

// The address to open after a pull request was made: the first
// white-space-separated piece of `detail` that begins with "https://", when
// it is a valid https address with a host. Any other scheme is never taken.
std::optional<QUrl> pullRequestAddress(const QString &detail);

} // namespace quelvar::GitHubService
