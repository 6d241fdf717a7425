#include "services/git/GitTool.h"

#include "protocol/Text.h"

namespace quelvar {

const QStringList &GitTool::pinnedConfig()
{
    static const QStringList settings{
        // No configured file-system monitor program runs.
        QStringLiteral("core.fsmonitor=false"),
        // Non-ASCII names are printed as they are.
        QStringLiteral("core.quotePath=false"),
        // A restore, reset, checkout, merge or worktree checkout writes the
        // superproject's paths only: recursing would check out each
        // submodule too and throw away its uncommitted edits, which no
        // snapshot of ours records. A push pushes the one branch it names,
        // never a submodule's commits along with it.
        QStringLiteral("submodule.recurse=false"),
        QStringLiteral("push.recurseSubmodules=no"),
        // "status" and "diff" report every change: a submodule's new commit
        // or edits, and untracked files. Clean checks before a merge, an
        // adoption or a leftover worktree's removal rely on it, and a
        // hidden change would be merged over or deleted. A submodule's own
        // "ignore" setting (in .gitmodules or the repository's config)
        // overrides this one: every status and diff that counts changes
        // passes "--ignore-submodules=none" as well.
        QStringLiteral("diff.ignoreSubmodules=none"),
        QStringLiteral("status.showUntrackedFiles=normal"),
        // A merge never stashes and re-applies the user's uncommitted work.
        QStringLiteral("merge.autoStash=false"),
        // A patch is applied exactly as it stands: its lines are not
        // rewritten to fix white space, and its context must match byte for
        // byte, so a reverted hunk brings back the very bytes it removed.
        QStringLiteral("apply.whitespace=nowarn"),
        QStringLiteral("apply.ignoreWhitespace=no"),
        // No command of ours starts housekeeping: an automatic garbage
        // collection under a short prune period would delete the workspace
        // snapshots, which no reference holds.
        QStringLiteral("gc.auto=0"),
        QStringLiteral("maintenance.auto=false"),
    };
    return settings;
}

QStringList GitTool::commandLine(const QString &folder, const QStringList &args, const Options &options)
{
    QStringList argv{
        QStringLiteral("--literal-pathspecs"),
        QStringLiteral("--no-optional-locks"),
    };
    for (const QString &c : pinnedConfig())
        argv << QStringLiteral("-c") << c;
    for (const QString &c : options.config)
        argv << QStringLiteral("-c") << c;
    if (!folder.isEmpty())
        argv << QStringLiteral("-C") << folder;
    argv << args;
    return argv;
}

Shell::Result GitTool::run(const QString &folder, const QStringList &args, const Options &options)
{
    return Shell::runBlocking(QString::fromLatin1(executable), commandLine(folder, args, options), std::nullopt,
                              options.env, options.input, Shell::defaultTimeout);
}

Shell::RawResult GitTool::runRaw(const QString &folder, const QList<QByteArray> &args, const Options &options)
{
    QList<QByteArray> argv;
    for (const QString &word : commandLine(folder, {}, options))
        argv.push_back(word.toLocal8Bit());
    argv.append(args);
    return Shell::runBlockingRaw(QString::fromLatin1(executable), argv, std::nullopt, options.env, options.input,
                                 Shell::defaultTimeout);
}

QStringList GitTool::diffFormatOptions()
{
    return {
        QStringLiteral("--no-ext-diff"),
        QStringLiteral("--no-textconv"),
        QStringLiteral("--no-color"),
        QStringLiteral("--src-prefix=a/"),
        QStringLiteral("--dst-prefix=b/"),
        QStringLiteral("--ignore-submodules=none"),
    };
}

QString GitTool::trimmedOutput(const Shell::Result &result)
{
    return text::trimWhiteSpace(result.stdout);
}

QStringList GitTool::lines(const QString &text)
{
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

QStringList GitTool::nulSeparated(const QString &text)
{
    return text.split(QChar(u'\0'), Qt::SkipEmptyParts);
}


QList<QByteArray> GitTool::nulSeparated(const QByteArray &bytes)
{
    QList<QByteArray> pieces = bytes.split('\0');
    pieces.removeIf([](const QByteArray &piece) { return piece.isEmpty(); });
    return pieces;
}

QStringList GitTool::statusEntries(const QString &output)
{
    const QStringList fields = nulSeparated(output);
    const auto renamedOrCopied = [](QChar c) { return c == QLatin1Char('R') || c == QLatin1Char('C'); };
    QStringList entries;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        QString entry = fields[i];
        if (entry.size() >= 2 && (renamedOrCopied(entry[0]) || renamedOrCopied(entry[1])) && i + 1 < fields.size())
            entry += QChar(0) + fields[++i];
        entries << entry;
    }
    return entries;
}

} // namespace quelvar
