#pragma once

#include "core/AgentSettings.h"
#include "core/CodexEvent.h"
#include "core/CodexItem.h"
#include "core/TokenUsage.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>
#include <vector>

namespace quelvar {

// What one notification of the app server asks of the engine, read without
// touching the engine: the engine applies the parts in the order of the
// members below (diagnostics line, resume confirmation, turn id, end of a
// compaction, the compaction check of an item) and then yields `event`.
//
// Notifications it does not know read as nothing at all: no line, no event.
// A member of the wrong JSON type counts as absent and the next fallback
// applies; no notification is rejected for its shape.
struct AppServerNotification {
    // A line for the diagnostics log.
    std::optional<QString> diagnostics;
    // "thread/status/changed" and "thread/tokenUsage/updated": a resumed
    // thread the agent already reports on counts as resumed.
    bool confirmsResume = false;
    // "turn/started": the turn an interrupt names becomes `turnId` (cleared
    // when none).
    bool setsTurnId = false;
    std::optional<QString> turnId;
    // "thread/compacted": the active compaction, if any, has completed.
    bool endsCompaction = false;
    // The event to yield last. An item event also needs the compaction check
    // (AppServerCompaction::observeItem) before it is yielded.
    std::optional<CodexEvent> event;

    bool operator==(const AppServerNotification &) const = default;

    static AppServerNotification read(const QString &method, const QJsonObject &params);
};

// The compaction bookkeeping the agent's own notices drive. `active` is the
// engine's compaction in progress; each call updates it and returns the
// events to yield, in order.
namespace AppServerCompaction {

// Item types that stand for a context compaction.
bool isCompactionItem(const CodexItem &item);

// Run before an item's own event: a compaction item with no compaction
// active starts an automatic one; a completed compaction item then ends the
// active one with its own trigger (a manual compaction completes as manual).
std::vector<CodexEvent> observeItem(std::optional<CompactionTrigger> &active, CodexEvent::ItemPhase phase,
                                    const CodexItem &item);

// "thread/compacted": ends the active compaction; nothing when none is
// active (it already ended another way).
std::vector<CodexEvent> threadCompacted(std::optional<CompactionTrigger> &active);

} // namespace AppServerCompaction

namespace AppServerReaders {

// The loose payload readers both handlers share: a member of the wrong JSON
// type is simply absent.

// The member's text, when it is text.
std::optional<QString> text(const QJsonObject &object, const QString &key);
// The value's elements when it is a list made wholly of objects (an empty
// list included).
std::optional<std::vector<QJsonObject>> objectList(const QJsonValue &value);

// The token-usage reader of the app server's payloads: an object's integer
// members, the snake_case name before the camelCase one (which is used when
// the first is absent or not a whole number). An object with none of them
// reads as a usage whose counts are all absent; any other value, or none,
// reads as absent; an undefined value stands for none. (The exec engine
// reads its own snake_case form.)
std::optional<TokenUsage> usage(const QJsonValue &value);

// The plan of a plan update as checklist text: "plan" or "text" when it is
// text, unchanged; else the step objects under "plan", failing that under
// "steps", one line each, "- [x] " (status "completed") or "- [ ] " and the
// step's "text", else its "title", else its "step"; steps without a
// non-empty text are left out; lines joined by line feeds. None when there
// is no line.
std::optional<QString> planText(const QJsonObject &params);

} // namespace AppServerReaders

} // namespace quelvar
