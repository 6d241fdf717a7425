/*
 * Keeps per-session review drafts in a hash keyed by session id and reports edits through
 * changed(). A single store hangs off the application model as a named child object, so callers
 * reach the same drafts through of(). Edits create or update an entry, while a change in the
 * model's session list triggers pruning of entries whose session is gone.
 */
#include "views/changes/ReviewCommentStore.h"

#include "core/Uuid.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"

#include <QSet>

namespace quelvar {

namespace {

const char *const storeName = "quelvar.review-comments";

} // namespace

ReviewCommentStore::ReviewCommentStore(AppModel &app) : QObject(&app), m_app(app)
{
    // of() finds the store by this name, so without it each call would make another store.
    setObjectName(QLatin1String(storeName));
    connect(&app, &AppModel::sessionsChanged, this, &ReviewCommentStore::prune);
}

ReviewCommentStore &ReviewCommentStore::of(AppModel &app)
{
    if (auto *store = app.findChild<ReviewCommentStore *>(QLatin1String(storeName), Qt::FindDirectChildrenOnly))
        return *store;
    return *new ReviewCommentStore(app);
}

// An unknown session yields a shared empty review and no entry is made. The reference may point
// into the hash, so don't hold it across a change to the store.
const ReviewCommentStore::Review &ReviewCommentStore::review(const QUuid &session) const
{
    static const Review empty;
    const auto found = m_reviews.constFind(session);
    return found == m_reviews.constEnd() ? empty : *found;
}

void ReviewCommentStore::setComments(const QUuid &session, std::vector<DiffComment> comments)
{
    // Indexing creates the entry, so setting an empty list on an unknown session makes holds()
    // true without a signal.
    Review &review = m_reviews[session];
    if (review.comments == comments)
        return;
    review.comments = std::move(comments);
    emit changed(session);
}

void ReviewCommentStore::setNote(const QUuid &session, const QString &note)
{
    Review &review = m_reviews[session];
    if (review.note == note)
        return;
    review.note = note;
    emit changed(session);
}

void ReviewCommentStore::add(const QUuid &session, const QString &filePath, const DiffSelection &selection,
                             const QString &text)
{
    m_reviews[session].comments.push_back(
        DiffComment{newUuid(), filePath, selection.hunkHeader, selection.text, selection.context, text});
    emit changed(session);
}

void ReviewCommentStore::remove(const QUuid &session, const QUuid &comment)
{
    auto found = m_reviews.find(session);
    if (found == m_reviews.end())
        return;
    // The entry stays even when its last comment goes; the signal is sent only if something was
    // erased.
    const auto removed = std::erase_if(found->comments, [&](const DiffComment &c) { return c.id == comment; });
    if (removed > 0)
        emit changed(session);
}

void ReviewCommentStore::clear(const QUuid &session)
{
    // Resets the value but keeps the key, so holds() remains true afterwards.
    auto found = m_reviews.find(session);
    if (found == m_reviews.end() || (found->comments.empty() && found->note.isEmpty()))
        return;
    *found = Review{};
    emit changed(session);
}

void ReviewCommentStore::prune()
{
    QSet<QUuid> live;
    for (const auto &session : m_app.sessions())
        live.insert(session->id());
    // erase() returns the next position, so the iterator advances by hand only when the entry is
    // kept. No changed() is sent for dropped sessions.
    for (auto it = m_reviews.begin(); it != m_reviews.end();) {
        if (live.contains(it.key()))
            ++it;
        else
            it = m_reviews.erase(it);
    }
}

} // namespace quelvar
