#pragma once

#include "core/AgentQuestion.h"
#include "core/AgentSettings.h"
#include "core/CodexItem.h"

#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

namespace quelvar {

// Readers and answer builders for the forms in which the agent's current
// release speaks the app-server protocol, beside the forms the engine was
// first written for (docs/agent-release.md). Pure functions; the engine
// keeps whatever state they need.
namespace AppServerReleaseForms {

// --- Turns ---

// "turn"."status" of a "turn/started" or "turn/completed": "completed",
// "interrupted", "failed", "inProgress"; none when it is not text.
std::optional<QString> turnStatus(const QJsonObject &params);
// "turn"."error"."message" of a failed turn.
std::optional<QString> turnErrorMessage(const QJsonObject &params);
// The turn's id: "turn"."id", else a top-level "turnId".
std::optional<QString> turnId(const QJsonObject &params);
// The "sandboxPolicy" of a "turn/start": {"type": "readOnly" |
// "workspaceWrite" | "dangerFullAccess"}. The agent applies it to that turn
// and keeps it for the thread's later turns, so a sandbox changed while the
// agent runs takes effect at the next turn.
QJsonObject turnSandboxPolicy(SandboxMode mode);

// --- The initialize answer ---

// The agent's version as the "userAgent" of the initialize answer names it
// ("<client>/<major>.<minor>.<patch> (...)"); none when it names none.
std::optional<QList<int>> agentVersion(const QJsonObject &initializeResult);
// Whether the agent answers a compaction request at once and then runs the
// compaction as a turn of its own: from version 0.169.0 on.
bool compactionRunsAsTurn(const QJsonObject &initializeResult);

// --- Questions: "item/tool/requestUserInput" ---

// What answering such a question needs: the agent's id of the question that
// was shown, and the label of each option by its id (the agent wants the
// chosen label back).
struct ToolInputQuestion {
    QString questionId;
    QHash<QString, QString> labels;

    bool operator==(const ToolInputQuestion &) const = default;
};
// For a request of that method whose first question has a text "id"; none
// for any other request. `shown` is the question built from the request.
std::optional<ToolInputQuestion> toolInputQuestion(const QString &method, const QJsonObject &params,
                                                   const AgentQuestion &shown);
// {"answers": {<question id>: {"answers": [<label of the chosen option>]}}};
// an option id the question did not offer is sent as it is.
QJsonObject toolInputAnswer(const ToolInputQuestion &question, const QString &optionID);

// --- Permissions: "item/permissions/requestApproval" ---

// The permissions the request asks for, when it names them as an object.
std::optional<QJsonObject> requestedPermissions(const QString &method, const QJsonObject &params);
// {"permissions": <granted>, "scope": "turn" | "session"}: accepting grants
// what was asked (for the session with acceptForSession); declining or
// cancelling grants nothing.
QJsonObject permissionsAnswer(const QJsonObject &requested, ApprovalDecision decision);

// --- File changes ---

// The paths of a file-change item, to name them in a file-change approval
// that carries only the item's id; empty for any other item.
QStringList fileChangePaths(const CodexItem &item);
// "itemId" of a request, when it is text.
std::optional<QString> itemId(const QJsonObject &params);

// --- Start-up ---

// The agent's own error from what it wrote on its error stream before it
// exited: the block from the last line beginning "Error: " (without that
// word) or "Error <doing something>: " (kept whole) up to a blank line or a
// stack trace, colour codes removed. None when there is no such line.
std::optional<QString> startupError(const QStringList &stderrLines);

} // namespace AppServerReleaseForms

} // namespace quelvar
