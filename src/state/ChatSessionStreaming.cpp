/*
 * Keeps one timeline row per engine item and writes streamed text into it in batches. Each upsert
 * returns the row already indexed under an id or creates one, so repeated events reach the same
 * object. bufferStream gathers pieces per id and marks the id dirty; a timer loop running under
 * the m_streamFlush ticket copies dirty buffers into their rows. endStreamCoalescing writes what
 * is left and then stops the loop.
 */
#include "state/ChatSession.h"

#include <QPointer>

namespace quelvar {

namespace {

// The row indexed under `id` when it is of kind Entry.
template <typename Entry>
std::shared_ptr<Entry> indexed(const QHash<QString, TimelineEntry> &index, const QString &id)
{
    const auto found = index.constFind(id);
    return found == index.constEnd() ? nullptr : found->shared<Entry>();
}

} // namespace

// ---- entry upserts: one timeline row per engine item id

void ChatSession::indexEntry(const QString &id, TimelineEntry entry)
{
    // An older row of another kind under this id stays in the timeline.
    m_entriesByItemID.insert(id, entry);
    // The index takes its copy first, since the move leaves the parameter without a usable value.
    appendEntry(std::move(entry));
}

std::shared_ptr<AssistantEntry> ChatSession::upsertAssistant(const QString &id)
{
    m_liveItemIDs.insert(id);
    if (auto entry = indexed<AssistantEntry>(m_entriesByItemID, id))
        return entry;
    auto entry = std::make_shared<AssistantEntry>(id, QString(), true);
    indexEntry(id, entry);
    return entry;
}

std::shared_ptr<ReasoningEntry> ChatSession::upsertReasoning(const QString &id)
{
    m_liveItemIDs.insert(id);
    if (auto entry = indexed<ReasoningEntry>(m_entriesByItemID, id))
        return entry;
    auto entry = std::make_shared<ReasoningEntry>(id, QString(), true);
    indexEntry(id, entry);
    return entry;
}

std::shared_ptr<CommandEntry> ChatSession::upsertCommand(const QString &id, const QString &command)
{
    m_liveItemIDs.insert(id);
    if (auto entry = indexed<CommandEntry>(m_entriesByItemID, id))
        return entry;
    // The command text counts only here: a later call with the same id returns the existing row
    // and ignores it.
    auto entry = std::make_shared<CommandEntry>(id, command, QString(), QStringLiteral("running"));
    indexEntry(id, entry);
    return entry;
}

std::shared_ptr<FileChangeEntry> ChatSession::upsertFileChange(const QString &id, const QList<FileChange> &changes,
                                                               const std::optional<QString> &diff)
{
    if (auto entry = indexed<FileChangeEntry>(m_entriesByItemID, id))
        return entry;
    auto entry = std::make_shared<FileChangeEntry>(id, changes, diff);
    indexEntry(id, entry);
    return entry;
}

// ---- coalescing of streamed text

void ChatSession::bufferStream(const QString &id, const QString &text)
{
    QString &buffer = m_streamBuffers[id];
    // The key is looked for in the last key length plus piece length characters: with a key of 20
    // and a piece of 5, the last 25, enough to find a key begun in earlier text.
    buffer.append(text);
    // The key may arrive split over two pieces.
    if (m_lastApiKey && buffer.right(m_lastApiKey->size() + text.size()).contains(*m_lastApiKey))
        maskKey(buffer);
    m_dirtyStreamIDs.insert(id);
    // One loop serves all ids; if it is active, it picks this piece up at its next tick.
    if (m_streamFlush.isActive())
        return;
    runStreamFlush(m_streamFlush.start());
}

void ChatSession::dropStreamBuffer(const QString &id)
{
    m_streamBuffers.remove(id);
    m_dirtyStreamIDs.remove(id);
}

QCoro::Task<> ChatSession::runStreamFlush(SessionTaskHandle::Ticket ticket)
{
    QPointer<ChatSession> self(this);
    for (;;) {
        const bool alive = co_await Clock::current()->sleep(streamFlushInterval, this);
        // self is tested before m_streamFlush, which is a member of a session that may be gone.
        if (!alive || !self || !m_streamFlush.holds(ticket))
            co_return;
        flushStreamBuffers();
    }
}

void ChatSession::flushStreamBuffers()
{
    if (m_dirtyStreamIDs.isEmpty())
        return;
    for (const QString &id : std::as_const(m_dirtyStreamIDs)) {
        const auto buffer = m_streamBuffers.constFind(id);
        const auto entry = m_entriesByItemID.constFind(id);
        // An id without a row is skipped and loses its mark below, but its buffer stays, so a
        // later piece brings the whole text.
        if (buffer == m_streamBuffers.constEnd() || entry == m_entriesByItemID.constEnd())
            continue;
        if (AssistantEntry *assistant = entry->as<AssistantEntry>())
            assistant->setText(*buffer);
        else if (ReasoningEntry *reasoning = entry->as<ReasoningEntry>())
            reasoning->setText(*buffer);
    }
    m_dirtyStreamIDs.clear();
}

void ChatSession::endStreamCoalescing()
{
    // The flush comes first because the buffers are cleared below and unwritten text would be
    // lost.
    flushStreamBuffers();
    m_streamFlush.cancel();
    m_streamBuffers.clear();
    m_dirtyStreamIDs.clear();
}

} // namespace quelvar
