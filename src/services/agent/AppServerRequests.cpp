/*
 * Turns a request from the agent, a method name with JSON params, into something the user can
 * answer. AppServerRequest::read() compares the method name and builds either an approval or a
 * question, and event() then wraps whichever one the request holds. The caller's key is copied
 * unchanged into the result, which ties the later answer to its request. Missing fields get
 * default wording instead of making the read fail, and no state is kept between calls.
 */
#include "services/agent/AppServerRequests.h"

#include "core/Uuid.h"
#include "services/agent/AppServerNotifications.h"

#include <QJsonArray>
#include <QStringList>

#include <algorithm>

namespace quelvar {

namespace {

using AppServerReaders::objectList;
using AppServerReaders::text;

// A command given as text, or as a list of words joined into a shell line.
// An empty list or one holding anything but text gives none.
std::optional<QString> commandText(const QJsonValue &value)
{
    // Text is passed on untouched, even when empty; only the list form is quoted, so ["git",
    // "commit", "-m", "a b"] becomes git commit -m 'a b'.
    if (value.isString())
        return value.toString();
    if (!value.isArray())
        return std::nullopt;
    QStringList words;
    for (const QJsonValue &word : value.toArray()) {
        // One bad word rejects the whole list, since a line with that word left out would show the
        // user a different command.
        if (!word.isString())
            return std::nullopt;
        words.append(word.toString());
    }
    if (words.isEmpty())
        return std::nullopt;
    return AppServerReaders::shellLine(words);
}

// The paths of a file-change request's "changes", in order.
QStringList changedPaths(const QJsonObject &params)
{
    QStringList paths;
    const auto changes = objectList(params.value(QStringLiteral("changes")));
    if (!changes)
        return paths;
    for (const QJsonObject &change : *changes) {
        // "path" wins over "file". A change with neither is skipped, so the result can be shorter
        // than the list of changes.
        std::optional<QString> path = text(change, QStringLiteral("path"));
        if (!path)
            path = text(change, QStringLiteral("file"));
        if (path)
            paths.append(*path);
    }
    return paths;
}

// Fills the wording by kind. A new kind needs its own case here, or its title and detail stay
// unset.
ApprovalRequest approvalOf(const QString &key, ApprovalRequest::Kind kind, const QJsonObject &params)
{
    ApprovalRequest out;
    out.key = key;
    out.kind = kind;
    out.reason = text(params, QStringLiteral("reason"));
    switch (kind) {
    case ApprovalRequest::Kind::command:
        out.title = QStringLiteral("Run command");
        out.detail = commandText(params.value(QStringLiteral("command"))).value_or(QStringLiteral("command"));
        break;
    case ApprovalRequest::Kind::fileChange: {
        out.title = QStringLiteral("Apply file changes");
        const QStringList paths = changedPaths(params);
        out.detail = paths.isEmpty() ? QStringLiteral("Apply the proposed edits to your repo.") : paths.join(u'\n');
        break;
    }
    case ApprovalRequest::Kind::permission:
        out.title = QStringLiteral("Grant permission");
        // The reason then appears twice in the result, as the reason and as the detail.
        out.detail = out.reason.value_or(QStringLiteral("Codex is requesting elevated permission."));
        break;
    }
    return out;
}

// The ids are "continue" and "decline", though the second is labelled Cancel. `describe` changes
// only the descriptions.
std::vector<AgentQuestion::Option> continueOrDecline(bool describe)
{
    return {
        {QStringLiteral("continue"), QStringLiteral("Continue"),
         describe ? std::optional<QString>(QStringLiteral("Allow the agent to continue.")) : std::nullopt},
        {QStringLiteral("decline"), QStringLiteral("Cancel"),
         describe ? std::optional<QString>(QStringLiteral("Decline this request.")) : std::nullopt},
    };
}

// A character a POSIX shell takes literally outside quotes.
bool isPlainShellCharacter(QChar c)
{
    // Has to come first: isLetterOrNumber() accepts letters of every script, so é (0xE9) would
    // otherwise pass as plain.
    if (c.unicode() >= 0x80)
        return false;
    return c.isLetterOrNumber() || QStringView(u"@%+=:,./-_").contains(c);
}

} // namespace

CodexEvent AppServerRequest::event() const
{
    // The variant has two alternatives, so when approval() is null, question() is not and can be
    // dereferenced.
    if (const ApprovalRequest *a = approval())
        return CodexEvent::approvalRequest(*a);
    return CodexEvent::userInputRequest(*question());
}

AppServerRequest AppServerRequest::read(const QString &method, const QJsonObject &params, const QString &key)
{
    const auto is = [&method](const char *name) { return method == QLatin1String(name); };
    if (is("item/commandExecution/requestApproval"))
        return {approvalOf(key, ApprovalRequest::Kind::command, params)};
    if (is("item/fileChange/requestApproval"))
        return {approvalOf(key, ApprovalRequest::Kind::fileChange, params)};
    if (is("item/permissions/requestApproval"))
        return {approvalOf(key, ApprovalRequest::Kind::permission, params)};
    // These names share one reader, including the one that ends in requestApproval like the
    // approvals above.
    if (is("requestUserInput") || is("item/userInput/request") || is("item/userInput/requestApproval") ||
        is("item/tool/requestUserInput"))
        return {AppServerReaders::question(key, params)};
    return {AppServerReaders::fallbackQuestion(key, method, params)};
}

QString AppServerRequest::newKey()
{
    return uuidText(newUuid());
}

namespace AppServerReaders {

AgentQuestion question(const QString &key, const QJsonObject &params)
{
    // Starting from params lets a request without a "questions" list go through the same steps.
    QJsonObject source = params;
    if (const auto questions = objectList(params.value(QStringLiteral("questions"))); questions && !questions->empty())
        source = questions->front();

    AgentQuestion out;
    out.id = key;
    std::optional<QString> prompt = text(source, QStringLiteral("question"));
    if (!prompt)
        prompt = text(source, QStringLiteral("prompt"));
    if (!prompt)
        prompt = text(params, QStringLiteral("message"));
    out.prompt = prompt.value_or(QStringLiteral("Choose how the agent should continue."));

    std::optional<std::vector<QJsonObject>> options = objectList(source.value(QStringLiteral("options")));
    // Tried only when the source yields no list at all; a list that comes back empty is kept and
    // ends as Continue and Cancel.
    if (!options)
        options = objectList(params.value(QStringLiteral("options")));
    if (options) {
        for (std::size_t i = 0; i < options->size(); ++i) {
            const QJsonObject &o = (*options)[i];
            AgentQuestion::Option option;
            std::optional<QString> label = text(o, QStringLiteral("label"));
            if (!label)
                label = text(o, QStringLiteral("title"));
            if (!label)
                label = text(o, QStringLiteral("value"));
            // Labels count from 1 and ids from 0: a first option with no usable fields becomes
            // "Option 1" with id "option-0". One with only the value "yes" gets "yes" for both.
            option.label = label.value_or(QStringLiteral("Option %1").arg(i + 1));
            std::optional<QString> id = text(o, QStringLiteral("id"));
            if (!id)
                id = text(o, QStringLiteral("value"));
            option.id = id.value_or(QStringLiteral("option-%1").arg(i));
            option.description = text(o, QStringLiteral("description"));
            out.options.push_back(std::move(option));
        }
    }
    if (out.options.empty())
        out.options = continueOrDecline(false);

    // Only a JSON true turns this on; a missing value, a number or the text "true" leaves it off.
    const QJsonValue multiSelect = source.value(QStringLiteral("multiSelect"));
    out.isMultiSelect = multiSelect.isBool() && multiSelect.toBool();
    return out;
}

// Options present in params are not read here; the answer is always one of the two fixed choices.
AgentQuestion fallbackQuestion(const QString &key, const QString &method, const QJsonObject &params)
{
    AgentQuestion out;
    out.id = key;
    out.prompt = text(params, QStringLiteral("reason")).value_or(QStringLiteral("The agent requested: ") + method);
    out.options = continueOrDecline(true);
    return out;
}

QString shellLine(const QStringList &words)
{
    QStringList quoted;
    quoted.reserve(words.size());
    for (const QString &word : words) {
        // The empty check matters because all_of is true for an empty range: the word would be
        // added bare and vanish from the line, where '' keeps it.
        if (!word.isEmpty() && std::all_of(word.begin(), word.end(), isPlainShellCharacter)) {
            quoted.append(word);
            continue;
        }
        // Inside single quotes everything is literal but the quote itself,
        // which closes, is escaped and reopens.
        QString q = word;
        // Must run before the outer quotes are added, or those would be escaped too. For example,
        // it's becomes it'\''s and then 'it'\''s'.
        q.replace(u'\'', QStringLiteral("'\\''"));
        quoted.append(u'\'' + q + u'\'');
    }
    return quoted.join(u' ');
}

} // namespace AppServerReaders

} // namespace quelvar
