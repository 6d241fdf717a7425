/*
 * Turns Markdown files in two repository folders into slash commands. loadSync() checks and sorts
 * the files, parse() splits each text into description and body, and a last pass drops names
 * already taken by a built-in command or an earlier file. load() runs that work on the utility
 * queue. Files that fail a check are skipped silently, so one bad file does not cost the others.
 */
#include "services/CustomPromptLoader.h"

#include "core/BlockingWork.h"
#include "core/Utf8File.h"
#include "protocol/Text.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>

#include <algorithm>

namespace quelvar::CustomPromptLoader {

namespace {

struct Folder {
    const char *relative;
    SlashCommand::Source source;
};

// Larger files are not prompts; they are skipped rather than read whole.
constexpr qint64 maxPromptFileBytes = 256 * 1024;

// The order matters: when both folders hold a command of the same name, loadSync() keeps the one
// from the folder listed first.
const Folder folders[] = {
    {".codex/prompts", SlashCommand::Source::codexPrompts},
    {".claude/commands", SlashCommand::Source::claudeCommands},
};

// Orders by Unicode scalar values: UTF-16 order differs from it only for
// characters beyond the Basic Multilingual Plane against U+E000..U+FFFF.
bool scalarLess(const QString &a, const QString &b)
{
    // For example, U+1F600 begins with the UTF-16 unit D83D and would sort before U+E000, but its
    // scalar value is the larger one.
    const auto ua = a.toUcs4();
    const auto ub = b.toUcs4();
    return std::lexicographical_compare(ua.begin(), ua.end(), ub.begin(), ub.end());
}


// Strips every quote mark from both ends, of either kind and without pairing them, and leaves
// inner ones: "don't" in double quotes gives don't. A text of quote marks only gives an empty
// string.
QString trimQuotes(const QString &s)
{
    qsizetype begin = 0, end = s.size();
    auto isQuote = [](QChar c) { return c == QLatin1Char('"') || c == QLatin1Char('\''); };
    while (begin < end && isQuote(s[begin]))
        ++begin;
    while (end > begin && isQuote(s[end - 1]))
        --end;
    return s.mid(begin, end - begin);
}

} // namespace

// Front matter counts only when the first line is exactly "---" and a later line closes it;
// otherwise the whole text is the body.
Parsed parse(const QString &file)
{
    // A file saved with CRLF line ends reads as one saved with LF.
    QString text = file;
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    Parsed out;
    QString body = text;
    if (text.startsWith(QLatin1String("---\n"))) {
        const QStringList lines = text.split(QLatin1Char('\n'));
        if (lines.size() >= 2) {
            qsizetype closing = -1;
            for (qsizetype i = 1; i < lines.size(); ++i) {
                if (text::trimSpacesAndTabs(lines[i]) == QLatin1String("---")) {
                    closing = i;
                    break;
                }
            }
            if (closing > 0) {
                for (qsizetype i = 1; i < closing; ++i) {
                    // The key matches in any letter case but must start the line; 12 is the length
                    // of "description:". With several such lines the last one wins.
                    if (lines[i].toLower().startsWith(QLatin1String("description:")))
                        out.description = trimQuotes(text::trimSpacesAndTabs(lines[i].mid(12)));
                }
                body = lines.mid(closing + 1).join(QLatin1Char('\n'));
            }
        }
    }
    out.body = text::trimWhiteSpace(body);
    if (!out.description) {
        // Only the first line starting with "#" is considered. "## Deploy" gives "Deploy", while a
        // bare "##" gives no description even if a fuller heading follows.
        for (const QString &line : out.body.split(QLatin1Char('\n'))) {
            if (!line.startsWith(QLatin1Char('#')))
                continue;
            qsizetype i = 0;
            while (i < line.size() && line[i] == QLatin1Char('#'))
                ++i;
            const QString heading = text::trimSpacesAndTabs(QStringView(line).mid(i));
            if (!heading.isEmpty())
                out.description = heading;
            break;
        }
    }
    return out;
}

std::vector<SlashCommand> loadSync(const QString &repoPath)
{
    // Prompt files are part of the repository, which is outside input: a
    // file (or folder) that resolves outside the repository is skipped.
    const QString root = QFileInfo(repoPath).canonicalFilePath();
    if (root.isEmpty())
        return {};
    auto insideRepository = [&root](const QString &path) {
        const QString canonical = QFileInfo(path).canonicalFilePath();
        // The added slash keeps a sibling out: with the root "/work/app", the path
        // "/work/app-old/x.md" shares the prefix but not the folder. A path that does not exist
        // has an empty canonical form and is refused.
        return !canonical.isEmpty() && canonical.startsWith(root + QLatin1Char('/'));
    };
    std::vector<SlashCommand> collected;
    for (const Folder &folder : folders) {
        const QDir dir(QDir(repoPath).filePath(QLatin1String(folder.relative)));
        if (!QFileInfo(dir.path()).isDir() || !QFileInfo(dir.path()).isReadable() || !insideRepository(dir.path()))
            continue;
        QStringList entries = dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                            QDir::NoSort);
        // Directory order depends on the file system, so sorting makes the result repeatable,
        // including which of two clashing names is kept below.
        std::stable_sort(entries.begin(), entries.end(), scalarLess);
        for (const QString &entry : entries) {
            // The last dot separates the extension: "fix.bug.MD" gives the command "fix.bug", and
            // ".md" has an empty name and is skipped.
            const qsizetype dot = entry.lastIndexOf(QLatin1Char('.'));
            if (dot < 0 || entry.mid(dot + 1).toLower() != QLatin1String("md"))
                continue;
            const QString name = entry.left(dot);
            if (name.isEmpty() || text::containsWhiteSpace(name))
                continue;
            const QString path = dir.filePath(entry);
            if (QFileInfo(path).isDir() || !insideRepository(path))
                continue;
            const auto contents = readUtf8File(path, maxPromptFileBytes);
            if (!contents)
                continue;
            const Parsed parsed = parse(*contents);
            collected.emplace_back(name, parsed.description.value_or(QStringLiteral("Custom prompt")),
                                   QStringLiteral("text.book.closed"), SlashCommand::Custom{parsed.body},
                                   folder.source);
        }
    }

    // Names are compared in lower case, with the built-ins entered first so that a file cannot
    // replace one. Of "Deploy.md" and "deploy.md" in one folder the first is kept, as "D" sorts
    // before "d".
    QSet<QString> taken;
    for (const SlashCommand &builtin : SlashRegistry::builtins())
        taken.insert(builtin.name().toLower());
    std::vector<SlashCommand> kept;
    for (auto &row : collected) {
        const QString key = row.name().toLower();
        if (taken.contains(key))
            continue;
        taken.insert(key);
        kept.push_back(std::move(row));
    }
    return kept;
}

QCoro::Task<std::vector<SlashCommand>> load(QString repoPath)
{
    auto job = [repoPath] { return loadSync(repoPath); };
    co_return co_await BlockingWork::run(BlockingWork::utilityQueue(), std::move(job));
}

} // namespace quelvar::CustomPromptLoader
