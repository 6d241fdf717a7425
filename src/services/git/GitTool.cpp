#include "services/git/GitTool.h"

#include "protocol/Text.h"

namespace quelvar {

QStringList GitTool::commandLine(const QString &folder, const QStringList &args, const Options &options)
{
    QStringList argv{
        QStringLiteral("--literal-pathspecs"),
        QStringLiteral("--no-optional-locks"),
        QStringLiteral("-c"),
        QStringLiteral("core.fsmonitor=false"),
        QStringLiteral("-c"),
        QStringLiteral("core.quotePath=false"),
    };
    for (const QString &c : options.config) {
        argv << QStringLiteral("-c") << c;
    }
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

} // namespace quelvar
