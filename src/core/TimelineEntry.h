#pragma once

#include "core/TimelineEntries.h"

#include <memory>
#include <variant>

namespace quelvar {

// One transcript row: a shared reference to one entry object. Copies share
// the object, so the session's list, its index of streamed items, the views
// and the companion mirror all see every change. No equality: two rows are
// the same row when they hold the same object.
class TimelineEntry {
public:
    enum class Kind { user, assistant, reasoning, command, fileChange, note, error, approval, subagent };

    using Value = std::variant<std::shared_ptr<UserEntry>, std::shared_ptr<AssistantEntry>,
                               std::shared_ptr<ReasoningEntry>, std::shared_ptr<CommandEntry>,
                               std::shared_ptr<FileChangeEntry>, std::shared_ptr<NoteEntry>,
                               std::shared_ptr<ErrorEntry>, std::shared_ptr<ApprovalEntry>,
                               std::shared_ptr<SubagentEntry>>;

    // From any entry object; the pointer must not be null.
    template <typename Entry>
        requires std::is_constructible_v<Value, std::shared_ptr<Entry>>
    TimelineEntry(std::shared_ptr<Entry> entry) : m_value(std::move(entry)) // NOLINT: implicit on purpose
    {
        Q_ASSERT(object());
    }

    Kind kind() const { return static_cast<Kind>(m_value.index()); }
    // The wrapped entry's id.
    const QString &id() const { return object()->id(); }
    // The wrapped entry, for what every kind shares (id, changed()).
    TimelineEntryObject *object() const
    {
        return std::visit([](const auto &entry) -> TimelineEntryObject * { return entry.get(); }, m_value);
    }

    // The wrapped entry when it is of kind Entry, else null.
    template <typename Entry>
    Entry *as() const
    {
        const auto *held = std::get_if<std::shared_ptr<Entry>>(&m_value);
        return held ? held->get() : nullptr;
    }
    template <typename Entry>
    std::shared_ptr<Entry> shared() const
    {
        const auto *held = std::get_if<std::shared_ptr<Entry>>(&m_value);
        return held ? *held : nullptr;
    }

    const Value &value() const { return m_value; }

private:
    Value m_value;
};

} // namespace quelvar
