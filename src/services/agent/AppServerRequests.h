#pragma once

#include "core/AgentQuestion.h"
#include "core/ApprovalRequest.h"
#include "core/CodexEvent.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <variant>

namespace quelvar {

// A request the agent makes of the user, read from its method and params:
// an approval of one of three kinds, or a question. A method the engine does
// not know still becomes a two-option question, so the agent always gets an
// answer. Nothing is answered here; the engine keeps the agent's request id
// under `key` until the user answers.
struct AppServerRequest {
    std::variant<ApprovalRequest, AgentQuestion> request;

    bool operator==(const AppServerRequest &) const = default;

    const ApprovalRequest *approval() const { return std::get_if<ApprovalRequest>(&request); }
    const AgentQuestion *question() const { return std::get_if<AgentQuestion>(&request); }
    // The event that shows it to the user.
    CodexEvent event() const;

    // `key` is the fresh key the answer will be routed by (newKey()).
    static AppServerRequest read(const QString &method, const QJsonObject &params, const QString &key);
    // A fresh random key: canonical upper-case UUID text.
    static QString newKey();
};

namespace AppServerReaders {

// The question of a user-input request. Read from the first object of
// params' "questions" when that is a non-empty list of objects, else from
// params: the prompt ("question", "prompt", params' "message", else a
// default), the options ("options" of that object, else of params; labels
// from "label", "title" or "value", ids from "id" or "value", counted
// fallbacks otherwise; Continue and Cancel when there are none) and
// "multiSelect". Its id is `key`.
AgentQuestion question(const QString &key, const QJsonObject &params);

// The question for a request of a method the engine does not know: the
// request's "reason", else "The agent requested: <method>", with the
// options Continue ("continue") and Cancel ("decline").
AgentQuestion fallbackQuestion(const QString &key, const QString &method, const QJsonObject &params);

// The words of a command, as one line a POSIX shell would split back into
// the same words: words of plain characters stay as they are, others are
// single-quoted.
QString shellLine(const QStringList &words);

} // namespace AppServerReaders

} // namespace quelvar
