/*
 * Finds an executable `gh`, runs it to open a pull request and picks the resulting address out of
 * its output. createPullRequest() resolves the program through executablePath(), builds its
 * arguments with pullRequestArguments() and blocks in Shell until the command ends. The detail
 * text it returns can then go to pullRequestAddress(), which gives an address to open or nothing.
 * No state is kept between calls.
 */
#include "services/GitHubCLI.h"

#include "protocol/Text.h"
#include "services/Shell.h"

#include <QDir>
#include <QFileInfo>

namespace quelvar::GitHubService {

namespace {

// QFileInfo follows symbolic links, so a link to an executable passes. The isFile() test keeps out
// folders, which usually carry the execute bit too.
bool isExecutableFile(const QString &path)
{
    const QFileInfo info(path);
    return info.isFile() && info.isExecutable();
}

} // namespace

Places systemPlaces()
{
    return Places{
        {QStringLiteral("/opt/homebrew/bin/gh"), QStringLiteral("/usr/local/bin/gh"), QStringLiteral("/usr/bin/gh")},
        qEnvironmentVariable("PATH"),
    };
}

// Fixed places win over the search path, so a `gh` in PATH is used only when none of them holds
// one.
std::optional<QString> executablePath(const Places &places)
{
    for (const QString &path : places.fixedPaths) {
        if (isExecutableFile(path))
            return path;
    }
    for (const QString &folder : places.searchPath.split(QLatin1Char(':'), Qt::SkipEmptyParts)) {
        // A relative entry would depend on whatever the working folder is.
        if (!QDir::isAbsolutePath(folder))
            continue;
        const QString candidate = QDir(folder).filePath(QStringLiteral("gh"));
        if (isExecutableFile(candidate))
            return QDir::cleanPath(candidate);
    }
    return std::nullopt;
}

QStringList pullRequestArguments(const QString &title, const QString &body, bool draft)
{
    QStringList args{QStringLiteral("pr"), QStringLiteral("create"), QStringLiteral("--title"), title,
                     QStringLiteral("--body"), body};
    if (draft)
        args << QStringLiteral("--draft");
    return args;
}

GitOutcome createPullRequest(const QString &repo, const QString &title, const QString &body, bool draft,
                             const Places &places)
{
    const std::optional<QString> gh = executablePath(places);
    if (!gh)
        return {false, QStringLiteral("Install and authenticate GitHub CLI (gh) to create pull requests from "
                                      "Quelvar.")};
    // Never wait for a credential prompt: there is nobody at a terminal.
    const Shell::Environment env{
        {QStringLiteral("GH_PROMPT_DISABLED"), QStringLiteral("1")},
        {QStringLiteral("GIT_TERMINAL_PROMPT"), QStringLiteral("0")},
    };
    // Title and body travel as separate list elements, so spaces in them do not split an argument.
    const Shell::Result r =
        Shell::runBlocking(*gh, pullRequestArguments(title, body, draft), repo, env, std::nullopt, Shell::defaultTimeout);
    const bool ok = r.status == 0;
    return {ok, Shell::detail({r.stdout, r.stderr}, ok ? QStringLiteral("Pull request created.")
                                                       : QStringLiteral("Pull request creation failed."))};
}

std::optional<QUrl> pullRequestAddress(const QString &detail)
{
    // Starting with one empty piece keeps last() valid from the first character. Runs of white
    // space add at most one new piece: "a  b" gives "a" and "b".
    QStringList pieces{QString()};
    for (const QChar c : detail) {
        if (text::isWhiteSpace(c)) {
            if (!pieces.last().isEmpty())
                pieces << QString();
        } else {
            pieces.last() += c;
        }
    }
    // Only the first piece that begins with "https://" is tried.
    for (const QString &piece : pieces) {
        if (!piece.startsWith(QLatin1String("https://")))
            continue;
        const QUrl url(piece, QUrl::StrictMode);
        if (url.isValid() && url.scheme() == QLatin1String("https") && !url.host().isEmpty())
            return url;
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace quelvar::GitHubService
