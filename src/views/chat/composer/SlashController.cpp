/*
 * Matches the slash commands against the word being typed and tracks the highlighted row. update()
 * reads the draft, opens or closes the menu and sets the query; visible() then derives the rows
 * from the open flag, the query and the command list. As no rows are stored, each setter that can
 * alter them has to emit visibleChanged() itself.
 */
#include "views/chat/composer/SlashController.h"

#include "core/FuzzyMatch.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace quelvar {

SlashController::SlashController(QObject *parent)
    : QObject(parent)
{
}

void SlashController::setCustomCommands(std::vector<SlashCommand> commands)
{
    if (m_customCommands == commands)
        return;
    m_customCommands = std::move(commands);
    // Sent even while the menu is closed, because typed names are looked up in this list too. The
    // rows are empty then, so visibleChanged() waits for an open menu.
    emit customCommandsChanged();
    if (m_isOpen)
        emit visibleChanged();
}

void SlashController::setSelectedIndex(int index)
{
    if (m_selectedIndex == index)
        return;
    m_selectedIndex = index;
    emit selectedIndexChanged();
}

void SlashController::setIsOpen(bool open)
{
    if (m_isOpen == open)
        return;
    m_isOpen = open;
    emit isOpenChanged();
    emit visibleChanged();
}

void SlashController::setQuery(QString query)
{
    if (m_query == query)
        return;
    m_query = std::move(query);
    emit queryChanged();
    if (m_isOpen)
        emit visibleChanged();
}

std::vector<SlashCommand> SlashController::commandList() const
{
    std::vector<SlashCommand> all = SlashRegistry::builtins();
    all.insert(all.end(), m_customCommands.begin(), m_customCommands.end());
    return all;
}

std::vector<SlashCommand> SlashController::visible() const
{
    if (!m_isOpen)
        return {};
    std::vector<SlashCommand> candidates = commandList();
    if (m_query.isEmpty())
        return candidates;

    const QString query = FuzzyMatch::normalize(m_query);
    struct Scored {
        int score;
        size_t order;
    };
    std::vector<Scored> scored;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const SlashCommand &command = candidates[i];
        const auto byName = FuzzyMatch::scoreNormalized(query, FuzzyMatch::normalize(command.name()));
        const auto bySummary = FuzzyMatch::scoreNormalized(query, FuzzyMatch::normalize(command.summary()));
        if (!byName && !bySummary)
            continue;
        // Stands in for a missing score, so the maximum picks the one that exists; the test above
        // ensures there is one.
        constexpr int none = std::numeric_limits<int>::min();
        scored.push_back({std::max(byName.value_or(none), bySummary.value_or(none)), i});
    }
    // Stability keeps candidate order for equal scores and names, so a built-in stays ahead of a
    // custom command of the same name.
    std::stable_sort(scored.begin(), scored.end(), [&](const Scored &a, const Scored &b) {
        if (a.score != b.score)
            return a.score > b.score;
        return candidates[a.order].name() < candidates[b.order].name();
    });
    std::vector<SlashCommand> rows;
    rows.reserve(scored.size());
    for (const Scored &s : scored)
        rows.push_back(candidates[s.order]);
    return rows;
}

std::optional<SlashCommand> SlashController::selected() const
{
    const std::vector<SlashCommand> rows = visible();
    if (rows.empty())
        return std::nullopt;
    const int last = static_cast<int>(rows.size()) - 1;
    // The list can shrink without the index being touched, as when the custom commands are
    // replaced. Index 9 with 4 rows then yields row 3.
    return rows[static_cast<size_t>(std::clamp(m_selectedIndex, 0, last))];
}

void SlashController::update(const QString &draft)
{
    const std::optional<QString> token = SlashParser::typingToken(draft);
    if (!token) {
        close();
        return;
    }
    if (!m_isOpen) {
        // Reset before opening, so whoever hears isOpenChanged() already finds the first row
        // highlighted.
        setSelectedIndex(0);
        setIsOpen(true);
    }
    setQuery(*token);
    const int count = static_cast<int>(visible().size());
    // The inner maximum gives 0 instead of -1 when nothing matches.
    setSelectedIndex(std::min(m_selectedIndex, std::max(count - 1, 0)));
}

void SlashController::close()
{
    // Closing comes first: clearing the query while open would announce the rows a second time.
    setIsOpen(false);
    setQuery(QString());
    setSelectedIndex(0);
}

void SlashController::move(int delta)
{
    const int count = static_cast<int>(visible().size());
    if (count <= 0)
        return;
    // Wraps both ways: with 4 rows, down from 3 gives 0 and up from 0 gives (-1 + 4) % 4 = 3.
    setSelectedIndex(((m_selectedIndex + delta) % count + count) % count);
}

} // namespace quelvar
