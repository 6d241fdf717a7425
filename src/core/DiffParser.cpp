/*
 * Cuts diff text into one section per "diff --git" line and turns each section into a FileDiff.
 * parse() gathers views of the lines and hands a finished section to build(), which reads header
 * lines up to the first "@@" and takes what follows as content. Names pass through headerName() or
 * gitLineNewName(), which both rely on unquote() for quoted forms. The line views point into the
 * caller's text, so it must stay alive during the call; the records hold their own copies.
 */
#include "core/DiffParser.h"

#include <QByteArray>

#include <utility>

namespace quelvar {

namespace DiffParser {

namespace {

struct Unquoted {
    QString text;
    qsizetype consumed = 0; // UTF-16 units of the quoted form, both quotes included
};

// Reads a C-style quoted name as Git writes it ("a/caf\303\251 \"x\".txt"):
// the escapes are bytes of the name's UTF-8 form.
std::optional<Unquoted> unquote(QStringView s)
{
    if (!s.startsWith(u'"'))
        return std::nullopt;
    QByteArray bytes;
    // Start of the plain stretch not yet copied into `bytes`; it is flushed at the next backslash
    // or closing quote.
    qsizetype run = 1;
    for (qsizetype i = 1; i < s.size(); ++i) {
        const QChar c = s[i];
        if (c != u'\\' && c != u'"')
            continue;
        bytes += s.sliced(run, i - run).toUtf8();
        // The bytes become text only here, because one character can span several escapes:
        // \303\251 is the bytes 195 and 169, together "é".
        if (c == u'"')
            return Unquoted{QString::fromUtf8(bytes), i + 1};
        if (++i >= s.size())
            return std::nullopt;
        const char16_t e = s[i].unicode();
        switch (e) {
        case u'a': bytes += '\a'; break;
        case u'b': bytes += '\b'; break;
        case u't': bytes += '\t'; break;
        case u'n': bytes += '\n'; break;
        case u'v': bytes += '\v'; break;
        case u'f': bytes += '\f'; break;
        case u'r': bytes += '\r'; break;
        case u'"': bytes += '"'; break;
        case u'\\': bytes += '\\'; break;
        default:
            // An octal escape needs exactly three digits, and a first digit above 3 would not fit
            // in a byte. \303 gives 3 * 64 + 0 * 8 + 3 = 195.
            if (e >= u'0' && e <= u'3' && i + 2 < s.size()) {
                const char16_t d1 = s[i + 1].unicode();
                const char16_t d2 = s[i + 2].unicode();
                if (d1 >= u'0' && d1 <= u'7' && d2 >= u'0' && d2 <= u'7') {
                    bytes += static_cast<char>((e - u'0') * 64 + (d1 - u'0') * 8 + (d2 - u'0'));
                    i += 2;
                    break;
                }
            }
            return std::nullopt;
        }
        run = i + 1;
    }
    return std::nullopt;
}

// Strips the prefix once at most: "a/a/x" without "a/" is "a/x". A name that lacks it comes back
// whole.
QString withoutPrefix(QStringView name, QStringView prefix)
{
    return (name.startsWith(prefix) ? name.sliced(prefix.size()) : name).toString();
}

// The name on a "---", "+++", "rename from" or "rename to" line: quoted
// names are unquoted; an unquoted name with a blank carries a trailing tab.
QString headerName(QStringView rest)
{
    // The quoted form must fill the rest of the line; otherwise the text is taken as it stands.
    if (auto q = unquote(rest); q && q->consumed == rest.size())
        return q->text;
    if (rest.endsWith(u'\t'))
        rest.chop(1);
    return rest.toString();
}

// The new-side name of a "diff --git a/X b/Y" line. Names with blanks are
// not quoted, so an unquoted pair is split where it reads as two equal
// halves, else at its only " b/" or its only blank.
std::optional<QString> gitLineNewName(QStringView rest)
{
    if (rest.startsWith(u'"')) {
        const auto first = unquote(rest);
        if (!first || first->consumed >= rest.size() || rest[first->consumed] != u' ')
            return std::nullopt;
        const QStringView second = rest.sliced(first->consumed + 1);
        if (second.startsWith(u'"')) {
            const auto q = unquote(second);
            if (!q || q->consumed != second.size())
                return std::nullopt;
            return withoutPrefix(q->text, u"b/");
        }
        return withoutPrefix(second, u"b/");
    }
    // Only the new name is quoted here, so it begins at the first blank that is followed by a
    // quote.
    if (rest.endsWith(u'"')) {
        const qsizetype at = rest.indexOf(u" \"");
        if (at < 0)
            return std::nullopt;
        const QStringView second = rest.sliced(at + 1);
        const auto q = unquote(second);
        if (!q || q->consumed != second.size())
            return std::nullopt;
        return withoutPrefix(q->text, u"b/");
    }
    // Two equal halves around one blank make an odd length: "a/x y b/x y" has 11 units with the
    // blank at index 5, and both halves reduce to "x y".
    if (rest.size() % 2 == 1 && rest[rest.size() / 2] == u' ') {
        const QStringView a = rest.first(rest.size() / 2);
        const QStringView b = rest.sliced(rest.size() / 2 + 1);
        const QString newName = withoutPrefix(b, u"b/");
        if (withoutPrefix(a, u"a/") == newName)
            return newName;
    }
    // A separator that occurs twice is ambiguous, so it is passed over. "a/old b/new" splits at "
    // b/", and at + 1 leaves "b/new" for withoutPrefix() to strip.
    for (QStringView separator : {QStringView(u" b/"), QStringView(u" ")}) {
        const qsizetype at = rest.indexOf(separator);
        if (at >= 0 && rest.indexOf(separator, at + 1) < 0)
            return withoutPrefix(rest.sliced(at + 1), u"b/");
    }
    return std::nullopt;
}

// Gathers the names from all header lines before choosing the path, since which of those lines
// exist depends on the kind of change.
std::optional<FileDiff> build(const std::vector<QStringView> &section)
{
    FileDiff file;
    std::optional<QString> gitName;
    std::optional<QString> renameFrom;
    std::optional<QString> renameTo;
    std::optional<QString> minusName;
    std::optional<QString> plusName;
    bool inHunk = false;

    for (const QStringView line : section) {
        // Once set, this state lasts to the end of the section; the next file starts with a fresh
        // call.
        if (inHunk) {
            // Inside hunks only hunk lines count: a removed "-- x" or an added
            // "++ x" reads like a file header but is content.
            if (line.startsWith(u"@@")) {
                file.lines.push_back({DiffLine::Kind::hunk, line.toString()});
            } else if (line.startsWith(u'+')) {
                file.lines.push_back({DiffLine::Kind::addition, line.toString()});
                ++file.additions;
            } else if (line.startsWith(u'-')) {
                file.lines.push_back({DiffLine::Kind::deletion, line.toString()});
                ++file.deletions;
            } else if (!line.startsWith(u'\\')) {
                file.lines.push_back({DiffLine::Kind::context, line.toString()});
            }
            continue;
        }
        if (line.startsWith(u"diff --git ")) {
            gitName = gitLineNewName(line.sliced(11));
        } else if (line.startsWith(u"new file")) {
            file.status = FileDiff::Status::added;
        } else if (line.startsWith(u"deleted file")) {
            file.status = FileDiff::Status::deleted;
        } else if (line.startsWith(u"rename from ")) {
            renameFrom = headerName(line.sliced(12));
            file.status = FileDiff::Status::renamed;
        } else if (line.startsWith(u"rename to ")) {
            renameTo = headerName(line.sliced(10));
            file.status = FileDiff::Status::renamed;
        } else if (line.startsWith(u"Binary files") || line.startsWith(u"GIT binary patch")) {
            file.isBinary = true;
        } else if (line.startsWith(u"+++ ")) {
            const QString name = headerName(line.sliced(4));
            // /dev/null stands for the side that does not exist, so a deleted file leaves plusName
            // unset and an added one leaves minusName unset.
            if (name != u"/dev/null")
                plusName = withoutPrefix(name, u"b/");
        } else if (line.startsWith(u"--- ")) {
            const QString name = headerName(line.sliced(4));
            if (name != u"/dev/null")
                minusName = withoutPrefix(name, u"a/");
        } else if (line.startsWith(u"@@")) {
            file.lines.push_back({DiffLine::Kind::hunk, line.toString()});
            inHunk = true;
        }
    }

    // The new side wins. A pure rename has no "+++" line and uses renameTo, a deleted file falls
    // back to minusName, and a binary or mode-only change has just the git line.
    if (plusName)
        file.path = *plusName;
    else if (renameTo)
        file.path = *renameTo;
    else if (minusName)
        file.path = *minusName;
    else if (gitName)
        file.path = *gitName;
    if (file.path.isEmpty())
        return std::nullopt;
    if (file.status == FileDiff::Status::renamed)
        file.oldPath = renameFrom;
    // Must come after the loop, when the status is settled: an added, deleted or renamed binary
    // file keeps its status.
    if (file.isBinary && file.status == FileDiff::Status::modified)
        file.status = FileDiff::Status::binary;
    return file;
}

} // namespace

std::vector<FileDiff> parse(QStringView text)
{
    std::vector<FileDiff> files;
    std::vector<QStringView> section;
    auto close = [&] {
        if (section.empty())
            return;
        if (auto file = build(section))
            files.push_back(std::move(*file));
        section.clear();
    };
    auto take = [&](QStringView line) {
        // Hunk content cannot match here, because its lines begin with "+", "-" or a blank. Lines
        // before the first git line are ignored.
        if (line.startsWith(u"diff --git ")) {
            close();
            section.push_back(line);
        } else if (!section.empty()) {
            section.push_back(line);
        }
    };

    qsizetype start = 0;
    while (start < text.size()) {
        const qsizetype feed = text.indexOf(u'\n', start);
        if (feed < 0) {
            take(text.sliced(start));
            break;
        }
        take(text.sliced(start, feed - start));
        start = feed + 1;
    }
    // No further git line follows the last section, so it has to be closed here.
    close();
    return files;
}

} // namespace DiffParser
} // namespace quelvar
