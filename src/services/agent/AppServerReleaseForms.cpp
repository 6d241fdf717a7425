/*
 * Reads single facts out of app-server payloads and builds the JSON answers to its requests,
 * keeping no state between calls. Questions and permissions work in pairs: a reader first checks
 * the method and extracts what the answer will need, the caller holds on to that, and the builder
 * later combines it with the user's choice.
 */
#include "services/agent/AppServerReleaseForms.h"


#include <QJsonArray>
#include <QRegularExpression>

namespace quelvar::AppServerReleaseForms {

namespace {

std::optional<QString> text(const QJsonObject &object, const char *key)
{
    const QJsonValue value = object.value(QLatin1String(key));
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

QJsonObject turnObject(const QJsonObject &params)
{
    // A missing or mistyped "turn" gives an empty object, so the lookups chained onto it find
    // nothing and need no checks of their own.
    return params.value(QLatin1String("turn")).toObject();
}

} // namespace

std::optional<QString> turnStatus(const QJsonObject &params)
{
    return text(turnObject(params), "status");
}

std::optional<QString> turnErrorMessage(const QJsonObject &params)
{
    return text(turnObject(params).value(QLatin1String("error")).toObject(), "message");
}

std::optional<QString> turnId(const QJsonObject &params)
{
    if (auto id = text(turnObject(params), "id"))
        return id;
    return text(params, "turnId");
}

QJsonObject turnSandboxPolicy(SandboxMode mode)
{
    // Starting from the most restrictive policy means a mode that matches no case falls back to
    // read-only.
    const char *type = "readOnly";
    switch (mode) {
    case SandboxMode::readOnly:
        break;
    case SandboxMode::workspaceWrite:
        type = "workspaceWrite";
        break;
    case SandboxMode::dangerFullAccess:
        type = "dangerFullAccess";
        break;
    }
    return QJsonObject{{QStringLiteral("type"), QString::fromLatin1(type)}};
}

std::optional<QList<int>> agentVersion(const QJsonObject &initializeResult)
{
    const std::optional<QString> userAgent = text(initializeResult, "userAgent");
    if (!userAgent)
        return std::nullopt;
    // The client name may hold neither a slash nor white space, and all three numbers are
    // required. "client/0.169.2 (x)" gives {0, 169, 2}; "client/0.169" gives none. Whatever
    // follows the third number is ignored, so "client/0.169.0-beta" counts as 0.169.0.
    static const QRegularExpression pattern(QStringLiteral("^[^/\\s]+/(\\d+)\\.(\\d+)\\.(\\d+)"));
    const QRegularExpressionMatch match = pattern.match(*userAgent);
    if (!match.hasMatch())
        return std::nullopt;
    return QList<int>{match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt()};
}

bool compactionRunsAsTurn(const QJsonObject &initializeResult)
{
    const std::optional<QList<int>> version = agentVersion(initializeResult);
    // Lists compare element by element from the left, so {0, 168, 9} is below the bound and {1, 0,
    // 0} above it. An unknown version counts as older.
    return version && *version >= QList<int>{0, 169, 0};
}

std::optional<ToolInputQuestion> toolInputQuestion(const QString &method, const QJsonObject &params,
                                                   const AgentQuestion &shown)
{
    if (method != QLatin1String("item/tool/requestUserInput"))
        return std::nullopt;
    const QJsonArray questions = params.value(QLatin1String("questions")).toArray();
    if (questions.isEmpty())
        return std::nullopt;
    // Only the first question is taken, as toolInputAnswer() answers a single question id.
    const std::optional<QString> id = text(questions.first().toObject(), "id");
    if (!id)
        return std::nullopt;
    ToolInputQuestion out;
    out.questionId = *id;
    // The labels come from the question as shown, not from the params, so the ids match the ones
    // the user's choice comes back with.
    for (const AgentQuestion::Option &option : shown.options)
        out.labels.insert(option.id, option.label);
    return out;
}

QJsonObject toolInputAnswer(const ToolInputQuestion &question, const QString &optionID)
{
    const QString label = question.labels.value(optionID, optionID);
    return QJsonObject{
        {QStringLiteral("answers"),
         QJsonObject{{question.questionId, QJsonObject{{QStringLiteral("answers"), QJsonArray{label}}}}}},
    };
}

std::optional<QJsonObject> requestedPermissions(const QString &method, const QJsonObject &params)
{
    if (method != QLatin1String("item/permissions/requestApproval"))
        return std::nullopt;
    const QJsonValue permissions = params.value(QLatin1String("permissions"));
    if (!permissions.isObject())
        return std::nullopt;
    return permissions.toObject();
}

QJsonObject permissionsAnswer(const QJsonObject &requested, ApprovalDecision decision)
{
    // The two accepting decisions differ only in scope. Any other decision sends an empty
    // permissions object with scope "turn", so a refusal is still a complete answer.
    const bool granted = decision == ApprovalDecision::accept || decision == ApprovalDecision::acceptForSession;
    return QJsonObject{
        {QStringLiteral("permissions"), granted ? requested : QJsonObject()},
        {QStringLiteral("scope"),
         decision == ApprovalDecision::acceptForSession ? QStringLiteral("session") : QStringLiteral("turn")},
    };
}

QStringList fileChangePaths(const CodexItem &item)
{
    QStringList paths;
    if (item.type != QLatin1String("fileChange"))
        return paths;
    for (const FileChange &change : item.changes)
        paths.append(change.path);
    return paths;
}

std::optional<QString> itemId(const QJsonObject &params)
{
    return text(params, "itemId");
}

std::optional<QString> startupError(const QStringList &stderrLines)
{
    static const QRegularExpression colour(QStringLiteral("\\x1B\\[[0-9;]*[A-Za-z]"));
    QStringList lines;
    lines.reserve(stderrLines.size());
    // Colour codes go first, then the surrounding white space: a code before "Error" would defeat
    // the anchored match below, and a line of blanks has to become empty to end the block.
    for (const QString &line : stderrLines)
        lines.append(QString(line).remove(colour).trimmed());

    // "Error: <what>", or "Error <doing something>: <what>".
    static const QRegularExpression errorLine(QStringLiteral("^Error(: | [^:]+: )"));
    qsizetype start = -1;
    // Searched from the end, so the last error wins over earlier ones. A bare "Error:" does not
    // match, as trimming took its trailing space.
    for (qsizetype i = lines.size() - 1; i >= 0; --i) {
        if (errorLine.match(lines[i]).hasMatch()) {
            start = i;
            break;
        }
    }
    if (start < 0)
        return std::nullopt;
    // The 7 is the length of "Error: ". The lines "Error: first", "", "Error: second", "detail",
    // "" give "second" and "detail", while "Error reading x: denied" keeps its opening words
    // because they say what failed.
    QStringList block{lines[start].startsWith(QLatin1String("Error: ")) ? lines[start].mid(7) : lines[start]};
    for (qsizetype i = start + 1; i < lines.size(); ++i) {
        if (lines[i].isEmpty() || lines[i].startsWith(QLatin1String("Stack backtrace")))
            break;
        block.append(lines[i]);
    }
    return block.join(u'\n');
}

} // namespace quelvar::AppServerReleaseForms
