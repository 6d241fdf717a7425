/*
 * Turns a shell command line into a short title and an icon name. The line is trimmed and freed of
 * a shell wrapper, then tried as a here-document, and otherwise split into segments, of which the
 * first that is not a "cd" goes through the per-program rules. If no rule fits, the command's own
 * text, shortened, becomes the title. Splitting into segments must keep the quotes, because
 * tokenize() needs them afterwards to group words. The parsing is an approximation for display: it
 * knows quotes but no escapes.
 */
#include "protocol/CommandGloss.h"

#include "protocol/Text.h"

#include <QRegularExpression>
#include <QUrl>

#include <initializer_list>

namespace quelvar::CommandGloss {

namespace {

const QString kTerminal = QStringLiteral("terminal");
const QString kEllipsis = QStringLiteral("\u2026");

bool isOneOf(QStringView word, std::initializer_list<const char16_t *> list)
{
    for (const char16_t *w : list) {
        if (word == QStringView(w))
            return true;
    }
    return false;
}

bool isQuote(QChar c)
{
    return c == u'\'' || c == u'"';
}

// Strips quote characters of either kind from both ends without pairing them. The bounds check
// lets a word made only of quotes end up empty.
QString trimQuotes(QStringView s)
{
    qsizetype begin = 0;
    qsizetype end = s.size();
    while (begin < end && isQuote(s[begin]))
        ++begin;
    while (end > begin && isQuote(s[end - 1]))
        --end;
    return s.sliced(begin, end - begin).toString();
}

// Regular expressions are used per thread: matching one shared object from
// several threads is not something to rely on.
const QRegularExpression &redirectionExpression()
{
    // One or two ">" and the word after them. The lookbehind refuses a digit, so "2>err.log" is
    // not taken for output; it refuses ">" too, or the second half of "2>>err.log" would match by
    // itself.
    thread_local const QRegularExpression re(QStringLiteral(R"((?<![<>\d])>{1,2}\s*([^\s&|;]+))"),
                                             QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

const QRegularExpression &heredocExpression()
{
    // Matches the opening of a here-document, such as "<<EOF", "<<-EOF" or "<< 'EOF'". The closing
    // quote is left out, since the caller uses only where the match starts.
    thread_local const QRegularExpression re(QStringLiteral(R"(<<-?\s*['"]?\w+)"),
                                             QRegularExpression::UseUnicodePropertiesOption);
    return re;
}

// Returns the first word that is neither an option nor the value of a listed option. With "-n"
// listed, "-n 20 notes.txt" sets skip at "-n", drops "20" and returns "notes.txt". An attached
// value, as in "-n20", is part of the option word and needs no skip.
std::optional<QString> optionArgument(const QStringList &args,
                                      std::initializer_list<const char16_t *> valueOptions)
{
    bool skip = false;
    for (const QString &word : args) {
        if (skip) {
            skip = false;
            continue;
        }
        if (!word.startsWith(u'-'))
            return word;
        if (isOneOf(word, valueOptions))
            skip = true;
    }
    return std::nullopt;
}

std::optional<QString> firstNonOption(const QStringList &words, qsizetype from)
{
    for (qsizetype i = from; i < words.size(); ++i) {
        if (!words[i].startsWith(u'-'))
            return words[i];
    }
    return std::nullopt;
}

// Names the first word after the program that is not an option: "git --no-pager log -3" becomes
// "Git log".
CommandSummary gitSummary(const QStringList &words, qsizetype from)
{
    const auto sub = firstNonOption(words, from);
    return {QStringLiteral("arrow.triangle.branch"),
            sub ? QStringLiteral("Git ") + *sub : QStringLiteral("Git")};
}

CommandSummary write(const QString &target)
{
    return {QStringLiteral("square.and.pencil"), QStringLiteral("Write ") + baseName(target)};
}

// An argument that does not parse strictly, or has no host, gives "URL", so the title reads the
// same as the rule's own "Fetch URL".
QString fetchHost(const QString &argument)
{
    const QUrl url(argument, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return QStringLiteral("URL");
    return url.host();
}

} // namespace

QString oneLine(QStringView text)
{
    QString s = text.toString();
    s.replace(u'\n', u' ');
    s = text::trimSpacesAndTabs(s);
    // Counts user-perceived characters, not UTF-16 units. A text of 60 stays whole; one of 61
    // keeps 59 and the ellipsis, which makes 60 again.
    if (text::graphemeCount(s) > 60)
        return text::graphemePrefix(s, 59) + kEllipsis;
    return s;
}

// Quotes do not end a word, so --name="a b" is the single word "--name=a b". An empty pair of
// quotes yields no word, and an unclosed quote runs to the end of the text.
QStringList tokenize(QStringView text)
{
    QStringList words;
    QString current;
    QChar quote;
    bool inQuote = false;
    for (QChar c : text) {
        if (inQuote) {
            // Only the quote character that opened the group closes it; the other kind is kept as
            // text, as the apostrophe in "it's" is.
            if (c == quote)
                inQuote = false;
            else
                current += c;
        } else if (isQuote(c)) {
            inQuote = true;
            quote = c;
        } else if (c == u' ' || c == u'\t' || c == u'\n') {
            if (!current.isEmpty()) {
                words << current;
                current.clear();
            }
        } else {
            current += c;
        }
    }
    if (!current.isEmpty())
        words << current;
    return words;
}

QString baseName(QStringView word)
{
    const QString trimmed = trimQuotes(word);
    if (!trimmed.contains(u'/'))
        return trimmed;
    qsizetype end = trimmed.size();
    while (end > 0 && trimmed[end - 1] == u'/')
        --end;
    if (end == 0)
        return QStringLiteral("/");
    // Searches back from the last character before the trailing slashes. For "src/lib//" end is 7
    // and slash is 3, so 3 characters from index 4 give "lib". Without an earlier slash the result
    // is -1, and the same sum takes the word from its start: "dir/" gives "dir".
    const qsizetype slash = trimmed.lastIndexOf(u'/', end - 1);
    return trimmed.mid(slash + 1, end - slash - 1);
}

QString unwrapShell(const QString &command)
{
    // tokenize() drops the quotes around the script, which makes it one word: "bash -lc 'cd app &&
    // make'" has three words, the last being the script. Quotes of the other kind inside it
    // survive for the later splitting.
    const QStringList words = tokenize(command);
    if (words.size() < 3
        || !isOneOf(baseName(words.first()), {u"sh", u"bash", u"zsh", u"dash", u"fish"}))
        return command;
    // Stops one word early so that words[i + 1] exists. A blank script gives back the whole
    // command, so the caller still has text to show.
    for (qsizetype i = 1; i + 1 < words.size(); ++i) {
        const QString &w = words[i];
        if (w.startsWith(u'-') && w.contains(u'c')) {
            const QString script = text::trimWhiteSpace(words[i + 1]);
            return script.isEmpty() ? command : script;
        }
    }
    return command;
}

QStringList segments(QStringView command)
{
    QStringList out;
    QString current;
    QChar quote;
    bool inQuote = false;
    // Closes the current segment. Blank pieces are dropped, so a trailing ";" adds nothing.
    auto finish = [&] {
        const QString trimmed = text::trimSpacesAndTabs(current);
        if (!trimmed.isEmpty())
            out << trimmed;
        current.clear();
    };
    for (qsizetype i = 0; i < command.size(); ++i) {
        const QChar c = command[i];
        if (inQuote) {
            current += c;
            if (c == quote)
                inQuote = false;
            continue;
        }
        bool ends = false;
        if (isQuote(c)) {
            inQuote = true;
            quote = c;
        } else if (c == u'|' || c == u';') {
            ends = true;
        } else if (c == u'&') {
            // An "&" right after ">" belongs to a redirection such as "2>&1"; splitting there
            // would leave "1" as a segment of its own.
            ends = !current.endsWith(u'>');
        }
        if (!ends) {
            current += c;
            continue;
        }
        finish();
        if (i + 1 < command.size() && command[i + 1] == c)
            ++i;
    }
    finish();
    return out;
}

// Looks at the first match only. For "echo hi >> 'log.txt'" the match is ">> 'log.txt'", and
// stripping the arrows, the blanks and the quotes leaves "log.txt". A target of nothing but quotes
// counts as none.
std::optional<QString> redirectTarget(QStringView segment)
{
    const auto match = redirectionExpression().match(segment);
    if (!match.hasMatch())
        return std::nullopt;
    QStringView whole = match.capturedView(0);
    while (whole.startsWith(u'>'))
        whole = whole.sliced(1);
    const QString target = trimQuotes(text::trimSpacesAndTabs(whole));
    if (target.isEmpty() || target.startsWith(u'&') || target == u"/dev/null")
        return std::nullopt;
    return target;
}

// Judges only the text before the "<<", so nothing in the document's body can pass for a command.
// "cat > notes.md <<'EOF'" has the head "cat > notes.md " and becomes "Write notes.md". No result
// means the caller goes on with the ordinary segments.
std::optional<CommandSummary> summarizeHeredoc(QStringView command)
{
    const auto match = heredocExpression().match(command);
    if (!match.hasMatch())
        return std::nullopt;
    const QStringView head = command.first(match.capturedStart(0));
    if (const auto target = redirectTarget(head))
        return write(*target);
    const QStringList words = tokenize(head);
    if (words.isEmpty())
        return std::nullopt;
    const QString program = baseName(words.first());
    if (program == u"python" || program == u"python3")
        return CommandSummary{QStringLiteral("play"), QStringLiteral("Run Python")};
    if (program == u"node")
        return CommandSummary{QStringLiteral("play"), QStringLiteral("Run JavaScript")};
    if (program == u"ruby")
        return CommandSummary{QStringLiteral("play"), QStringLiteral("Run Ruby")};
    if (program == u"git")
        return gitSummary(words, 1);
    return CommandSummary{kTerminal, oneLine(head)};
}

std::optional<QString> firstPathArg(const QStringList &args)
{
    return optionArgument(args, {u"-n", u"-o", u"-name", u"-type", u"-m", u"-C", u"-c", u"-e"});
}

std::optional<QString> searchPattern(const QStringList &args)
{
    return optionArgument(args, {u"-e", u"-g", u"-t", u"-A", u"-B", u"-C", u"-m", u"--include",
                                 u"--exclude", u"--glob"});
}

// Rules out only empty words and options; neither a slash nor an existing file is required.
bool looksLikePath(QStringView word)
{
    return !word.isEmpty() && !word.startsWith(u'-');
}

QString prettyRuntime(const QString &program)
{
    if (program == u"python" || program == u"python3")
        return QStringLiteral("Python");
    if (program == u"node")
        return QStringLiteral("JavaScript");
    if (program == u"ruby")
        return QStringLiteral("Ruby");
    if (program == u"deno")
        return QStringLiteral("Deno");
    return program;
}

// The first rule that fits returns, so the order of the tests matters. Words come from tokens,
// while redirections and fallback titles are taken from segment, which still has its quotes and
// spacing. No result means that no rule knows the program and no output file was found.
std::optional<CommandSummary> summarize(const QStringList &tokens, QStringView segment)
{
    if (tokens.isEmpty())
        return std::nullopt;
    const QString program = baseName(tokens.first());
    const QStringList args = tokens.mid(1);
    auto is = [&](std::initializer_list<const char16_t *> list) { return isOneOf(program, list); };
    auto summary = [](const char *icon, const QString &title) {
        return CommandSummary{QString::fromLatin1(icon), title};
    };
    // Titles a command by its first path argument, or with the fallback if it has none. Only the
    // last path component is shown, followed by the suffix.
    auto withPath = [&](const char *icon, const QString &verb, const QString &fallback,
                        const QString &suffix = QString()) {
        if (const auto path = firstPathArg(args))
            return summary(icon, verb + u' ' + baseName(*path) + suffix);
        return summary(icon, fallback);
    };
    // value() gives an empty string when there is no such argument, so the comparisons below need
    // no size check.
    const QString first = args.value(0);

    if (is({u"cat", u"head", u"tail", u"less", u"more", u"bat"})) {
        // The file written outranks the file read: "cat a.txt > b.txt" becomes "Write b.txt".
        if (const auto target = redirectTarget(segment))
            return write(*target);
        return withPath("doc.text", QStringLiteral("Read"), QStringLiteral("Read file"));
    }
    if (program == u"sed") {
        bool inPlace = false;
        for (const QString &a : args) {
            // Accepts "-i" alone and with a backup suffix attached, as in "-i.bak".
            if (a == u"-i" || (a.startsWith(u"-i") && a.size() > 2))
                inPlace = true;
        }
        if (inPlace) {
            const QString &last = tokens.last();
            return looksLikePath(last) ? summary("square.and.pencil", QStringLiteral("Edit ") + baseName(last))
                                       : summary("square.and.pencil", QStringLiteral("Edit file"));
        }
        // A single argument is the script, not a file, so at least two are needed: "sed -n '1,5p'
        // notes.txt" becomes "Read notes.txt", while "sed 's/a/b/'" stays "Read file".
        if (args.size() >= 2 && looksLikePath(args.last()))
            return summary("doc.text", QStringLiteral("Read ") + baseName(args.last()));
        return summary("doc.text", QStringLiteral("Read file"));
    }
    if (is({u"grep", u"rg", u"ag", u"ack"})) {
        const auto pattern = searchPattern(args);
        if (!pattern)
            return summary("magnifyingglass", QStringLiteral("Search files"));
        QString q = *pattern;
        q.replace(u'\n', u' ');
        q = text::trimSpacesAndTabs(q);
        // Up to 32 characters are shown whole; from 33 on, 31 and the ellipsis keep the pattern at
        // 32.
        if (text::graphemeCount(q) >= 33)
            q = text::graphemePrefix(q, 31) + kEllipsis;
        return summary("magnifyingglass", QStringLiteral("Search \u201C") + q + QStringLiteral("\u201D"));
    }
    if (is({u"ls", u"tree", u"du", u"stat"})) {
        const auto path = firstPathArg(args);
        // A lone "." says no more than no path at all, so both give the general title.
        if (path && *path != u".")
            return summary("folder", QStringLiteral("List ") + baseName(*path));
        return summary("folder", QStringLiteral("List files"));
    }
    if (is({u"find", u"fd"}))
        return summary("magnifyingglass", QStringLiteral("Find files"));
    if (is({u"pwd", u"which", u"whoami", u"env", u"printenv"}))
        return summary("info.circle", QStringLiteral("Check environment"));
    if (program == u"git")
        return gitSummary(tokens, 1);
    if (program == u"swift") {
        if (first == u"build")
            return summary("hammer", QStringLiteral("Build (Swift)"));
        if (first == u"test")
            return summary("checkmark.diamond", QStringLiteral("Run tests (Swift)"));
        if (first == u"run")
            return summary("play", QStringLiteral("Run (Swift)"));
        return CommandSummary{kTerminal, oneLine(segment)};
    }
    if (is({u"xcodebuild", u"make", u"cmake", u"gradle", u"gradlew"})
        || (program == u"cargo" && first == u"build"))
        return summary("hammer", QStringLiteral("Build"));
    if (is({u"npm", u"yarn", u"pnpm", u"bun"})) {
        const QString second = args.value(1);
        if (args.isEmpty())
            return CommandSummary{kTerminal, oneLine(segment)};
        // Must come before the general "run" rule below, which would title "npm run test" as "Run
        // test".
        if (first == u"test" || (first == u"run" && second == u"test"))
            return summary("checkmark.diamond", QStringLiteral("Run tests"));
        if (first == u"install" || first == u"add" || first == u"i")
            return summary("shippingbox", QStringLiteral("Install packages"));
        // The size check keeps a bare "npm run" from getting a title with no script name; it falls
        // through to its own text.
        if (first == u"run" && args.size() >= 2)
            return summary("play", QStringLiteral("Run ") + second);
        return CommandSummary{kTerminal, oneLine(segment)};
    }
    if (is({u"pytest", u"jest", u"vitest"}))
        return summary("checkmark.diamond", QStringLiteral("Run tests"));
    if (is({u"python", u"python3", u"node", u"ruby", u"deno"})) {
        // firstPathArg() skips the values of "-c" and "-m", so "python3 -c 'print(1)'" becomes
        // "Run Python script" instead of showing code as a file name.
        return withPath("play", QStringLiteral("Run"),
                        QStringLiteral("Run ") + prettyRuntime(program) + QStringLiteral(" script"));
    }
    // The slash suffix marks a directory: "mkdir -p build/out" becomes "Create out/".
    if (program == u"mkdir")
        return withPath("folder.badge.plus", QStringLiteral("Create"), QStringLiteral("Create directory"),
                        QStringLiteral("/"));
    if (program == u"touch")
        return withPath("doc.badge.plus", QStringLiteral("Create"), QStringLiteral("Create file"));
    if (is({u"rm", u"rmdir"}))
        return withPath("trash", QStringLiteral("Delete"), QStringLiteral("Delete files"));
    // The first path is the source, so "mv a.txt b.txt" is titled by "a.txt"; the same goes for
    // the copy rule below.
    if (program == u"mv")
        return withPath("arrow.right.doc.on.clipboard", QStringLiteral("Move"), QStringLiteral("Move files"));
    if (is({u"cp", u"rsync"}))
        return withPath("doc.on.doc", QStringLiteral("Copy"), QStringLiteral("Copy files"));
    if (is({u"echo", u"printf"})) {
        if (const auto target = redirectTarget(segment))
            return write(*target);
        return summary("text.bubble", QStringLiteral("Print text"));
    }
    if (program == u"tee")
        return withPath("square.and.pencil", QStringLiteral("Write"), QStringLiteral("Write file"));
    if (is({u"curl", u"wget"})) {
        for (const QString &a : args) {
            // Only a word that starts with "http" counts as the address, so option values are
            // passed over and an address without a scheme ends as "Fetch URL".
            if (a.startsWith(u"http"))
                return summary("arrow.down.circle", QStringLiteral("Fetch ") + fetchHost(a));
        }
        return summary("arrow.down.circle", QStringLiteral("Fetch URL"));
    }
    if (is({u"chmod", u"chown"}))
        return summary("lock", QStringLiteral("Change permissions"));
    if (is({u"wc", u"sort", u"uniq", u"cut", u"awk", u"jq", u"diff"}))
        return withPath("doc.text", QStringLiteral("Read"), QStringLiteral("Inspect output"));
    if (is({u"open", u"osascript", u"defaults", u"codesign", u"xattr", u"plutil"}))
        return CommandSummary{kTerminal, oneLine(segment)};
    // A program without a rule can still be titled by the file it writes: "mytool > out.txt"
    // becomes "Write out.txt".
    if (const auto target = redirectTarget(segment))
        return write(*target);
    return std::nullopt;
}

CommandSummary summarize(QStringView commandLine)
{
    const QString trimmed = text::trimWhiteSpace(commandLine);
    if (trimmed.isEmpty())
        return {kTerminal, QStringLiteral("Run command")};
    const QString command = unwrapShell(trimmed);
    // Has to run before the split, since a ";" or "|" in the document's body would otherwise cut
    // it into segments.
    if (auto heredoc = summarizeHeredoc(command))
        return *heredoc;
    for (const QString &segment : segments(command)) {
        const QStringList tokens = tokenize(segment);
        // A segment can lack words, for example one holding just a line break, which segments()
        // does not trim; first() needs this check. Skipping "cd" lets "cd app && npm test" become
        // "Run tests".
        if (tokens.isEmpty() || baseName(tokens.first()) == u"cd")
            continue;
        if (auto summary = summarize(tokens, segment))
            return *summary;
        // Only the first segment other than "cd" is judged. If it is unknown, the whole command is
        // shown rather than a title taken from a later pipe stage.
        break;
    }
    return {kTerminal, oneLine(command)};
}

} // namespace quelvar::CommandGloss
