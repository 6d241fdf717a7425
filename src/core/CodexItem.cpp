#include "core/CodexItem.h"

#include "core/Uuid.h"

#include <QJsonArray>
#include <QStringList>

#include <algorithm>
#include <initializer_list>

namespace quelvar {

namespace {

std::optional<QString> textMember(const QJsonObject &object, const char *key)
{
    const QJsonValue v = object.value(QLatin1String(key));
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

// The first member, of those named, that holds a string.
std::optional<QString> firstText(const QJsonObject &object, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        if (auto text = textMember(object, key))
            return text;
    }
    return std::nullopt;
}

std::optional<std::int64_t> firstInteger(const QJsonObject &object, std::initializer_list<const char *> keys)
{
    for (const char *key : keys) {
        if (auto i = jsonWholeNumber(object.value(QLatin1String(key))))
            return i;
    }
    return std::nullopt;
}

// A list made wholly of texts, its non-empty texts joined by blank lines
// (the app server's reasoning "content" and "summary" paragraphs); none for
// any other value, or when nothing is left.
std::optional<QString> joinedTexts(const QJsonValue &v)
{
    if (!v.isArray())
        return std::nullopt;
    QStringList parts;
    for (const QJsonValue &element : v.toArray()) {
        if (!element.isString())
            return std::nullopt;
        if (!element.toString().isEmpty())
            parts.append(element.toString());
    }
    if (parts.isEmpty())
        return std::nullopt;
    return parts.join(QStringLiteral("\n\n"));
}

// Text unchanged; a list of objects gives the concatenation of their text
// members (none when that is empty); a list of texts is joined by
// joinedTexts(); anything else gives none.
std::optional<QString> normalizeContent(const QJsonValue &v)
{
    if (v.isString())
        return v.toString();
    if (!v.isArray())
        return std::nullopt;
    const QJsonArray list = v.toArray();
    if (!list.isEmpty() && list.first().isString())
        return joinedTexts(v);
    QString joined;
    for (const QJsonValue &element : list) {
        if (!element.isObject())
            return std::nullopt;
        const QJsonValue text = element.toObject().value(QLatin1String("text"));
        if (text.isString())
            joined += text.toString();
    }
    if (joined.isEmpty())
        return std::nullopt;
    return joined;
}

// Text unchanged; a list of texts joined by single spaces (an empty list
// gives the empty text); anything else gives none.
std::optional<QString> normalizeCommand(const QJsonValue &v)
{
    if (v.isString())
        return v.toString();
    if (!v.isArray())
        return std::nullopt;
    const QJsonArray list = v.toArray();
    QStringList words;
    words.reserve(list.size());
    for (const QJsonValue &element : list) {
        if (!element.isString())
            return std::nullopt;
        words.append(element.toString());
    }
    return words.join(u' ');
}

std::optional<FileChange> changeFrom(const QJsonObject &element)
{
    const std::optional<QString> path = firstText(element, {"path", "file"});
    if (!path)
        return std::nullopt;
    std::optional<QString> kind = textMember(element, "kind");
    // The app server names the kind as an object: {"type": "update", ...}.
    if (!kind)
        kind = textMember(element.value(QLatin1String("kind")).toObject(), "type");
    if (!kind)
        kind = textMember(element, "type");
    if (!kind)
        kind = element.contains(QLatin1String("add")) ? QStringLiteral("add") : QStringLiteral("update");
    return FileChange{*path, *kind};
}

// Lines of `text` each behind `mark`, for a hunk that adds or removes a
// whole file; the count of lines through `count`.
QString markedLines(const QString &text, QChar mark, qsizetype *count)
{
    QStringList lines = text.split(u'\n');
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    *count = lines.size();
    QString out;
    for (const QString &line : lines)
        out += mark + line + u'\n';
    return out;
}

// One unified diff from the per-change "diff" members the app server sends
// with a file change (a hunk for an update, the file's text for an add or a
// delete), when the item carries no diff of its own. None when no change
// has one.
std::optional<QString> diffFromChanges(const QJsonValue &v)
{
    if (!v.isArray())
        return std::nullopt;
    QString out;
    for (const QJsonValue &element : v.toArray()) {
        const QJsonObject change = element.toObject();
        const std::optional<QString> path = firstText(change, {"path", "file"});
        const std::optional<QString> diff = textMember(change, "diff");
        if (!path || !diff)
            continue;
        std::optional<QString> kind = textMember(change, "kind");
        if (!kind)
            kind = textMember(change.value(QLatin1String("kind")).toObject(), "type");
        qsizetype count = 0;
        if (kind == QLatin1String("add")) {
            const QString body = markedLines(*diff, u'+', &count);
            out += QStringLiteral("--- /dev/null\n+++ %1\n@@ -0,0 +1,%2 @@\n").arg(*path).arg(count) + body;
        } else if (kind == QLatin1String("delete")) {
            const QString body = markedLines(*diff, u'-', &count);
            out += QStringLiteral("--- %1\n+++ /dev/null\n@@ -1,%2 +0,0 @@\n").arg(*path).arg(count) + body;
        } else {
            const QJsonValue movedTo = change.value(QLatin1String("kind")).toObject().value(QLatin1String("move_path"));
            const QString newPath = movedTo.isString() ? movedTo.toString() : *path;
            out += QStringLiteral("--- %1\n+++ %2\n").arg(*path, newPath) + *diff;
            if (!diff->isEmpty() && !diff->endsWith(u'\n'))
                out += u'\n';
        }
    }
    if (out.isEmpty())
        return std::nullopt;
    return out;
}

std::vector<FileChange> changesFrom(const QJsonValue &v)
{
    std::vector<FileChange> changes;
    if (v.isArray()) {
        const QJsonArray list = v.toArray();
        // Only a list made wholly of objects counts.
        const bool allObjects = std::all_of(list.begin(), list.end(), [](const QJsonValue &e) { return e.isObject(); });
        if (!allObjects)
            return changes;
        for (const QJsonValue &element : list) {
            if (auto change = changeFrom(element.toObject()))
                changes.push_back(std::move(*change));
        }
    } else if (v.isObject()) {
        QStringList paths = v.toObject().keys();
        std::sort(paths.begin(), paths.end());
        for (const QString &path : paths)
            changes.push_back(FileChange{path, QStringLiteral("update")});
    }
    return changes;
}

} // namespace

std::optional<std::int64_t> jsonWholeNumber(const QJsonValue &v)
{
    if (!v.isDouble())
        return std::nullopt;
    // toInteger() gives its default for anything that is not a whole,
    // representable number; two different defaults tell it apart from a
    // real value that equals one of them.
    const qint64 a = v.toInteger(0);
    const qint64 b = v.toInteger(1);
    if (a != b)
        return std::nullopt;
    return a;
}

CodexItem CodexItem::fromDictionary(const QJsonObject &d)
{
    CodexItem item;
    if (auto id = textMember(d, "id"))
        item.id = std::move(*id);
    else
        item.id = uuidText(newUuid());
    item.type = textMember(d, "type").value_or(QStringLiteral("unknown"));

    item.text = textMember(d, "text");
    if (!item.text)
        item.text = normalizeContent(d.value(QLatin1String("content")));
    if (!item.text)
        item.text = textMember(d, "message");
    // A reasoning item of the app server: its summary paragraphs.
    if (!item.text)
        item.text = joinedTexts(d.value(QLatin1String("summary")));

    item.command = normalizeCommand(d.value(QLatin1String("command")));
    if (!item.command)
        item.command = textMember(d, "parsed_cmd");

    item.output = firstText(d, {"aggregatedOutput", "aggregated_output", "output", "stdout"});
    item.exitCode = firstInteger(d, {"exitCode", "exit_code"});
    item.status = textMember(d, "status");
    item.diff = firstText(d, {"diff", "unified_diff"});
    if (!item.diff)
        item.diff = diffFromChanges(d.value(QLatin1String("changes")));
    item.changes = changesFrom(d.value(QLatin1String("changes")));
    return item;
}

} // namespace quelvar
