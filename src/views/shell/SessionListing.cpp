/*
 * Builds the flat row list for the sidebar from repositories, sessions and the state of its
 * controls, and supplies the filter's count and wording. Sessions are first bucketed by repository
 * id, then each bucket is sorted, narrowed by the query and written out behind its header. The
 * session being renamed travels through every step beside the normal rules, so its row outlives
 * filter, query and collapse. Nothing is kept between calls: the rows are computed from the
 * arguments and the sessions' current state.
 */
#include "views/shell/SessionListing.h"

#include "state/ChatSession.h"

#include <QHash>

#include <algorithm>

namespace quelvar {

QUuid SessionListingRow::key() const
{
    // A repository's header and its new-session row both yield the repository's id here, which is
    // why sameKey() compares the kind as well.
    return kind == Kind::session && session ? session->id() : repo.id;
}

bool SessionListingRow::operator==(const SessionListingRow &other) const
{
    // Sessions compare by pointer, so a changed title or state inside the same session leaves two
    // rows equal.
    return kind == other.kind && repo == other.repo && session == other.session && snippet == other.snippet &&
           count == other.count && collapsed == other.collapsed;
}

SessionListing makeSessionListing(const QList<Repository> &repositories,
                                  const QList<std::shared_ptr<ChatSession>> &sessions, SessionInboxFilter filter,
                                  const QString &query, const QSet<QUuid> &collapsed, const QUuid &renaming)
{
    SessionListing listing;
    listing.showsEmptyNotice = repositories.isEmpty();
    if (repositories.isEmpty())
        return listing;

    // The filtered sessions of each repository, in list order, and the one
    // being renamed.
    QHash<QUuid, QList<ChatSession *>> byRepository;
    byRepository.reserve(repositories.size());
    // Seeding a bucket for each repository lets the lookup below tell registered from
    // unregistered: a session whose repository has no bucket is dropped.
    for (const Repository &repository : repositories)
        byRepository.insert(repository.id, {});
    const ChatSession *renamed = nullptr;
    for (const auto &session : sessions) {
        auto group = byRepository.find(session->repo().id);
        if (group == byRepository.end())
            continue;
        // A null id means no rename is open, so it must not match a session.
        const bool isRenamed = !renaming.isNull() && session->id() == renaming;
        if (isRenamed)
            renamed = session.get();
        if (isRenamed || includes(filter, session->inboxState()))
            group->append(session.get());
    }
    // The buckets hold raw pointers; this finds the shared pointer each row needs. It points into
    // `sessions`, which must stay unchanged until the rows are built.
    QHash<ChatSession *, const std::shared_ptr<ChatSession> *> owners;
    owners.reserve(sessions.size());
    for (const auto &session : sessions)
        owners.insert(session.get(), &session);

    const bool searching = !query.isEmpty();
    const bool newSessionRows = !searching && (filter == SessionInboxFilter::inbox || filter == SessionInboxFilter::all);
    for (const Repository &repository : repositories) {
        QList<ChatSession *> members = byRepository.value(repository.id);
        // Pinned beats newer: a pinned session from Monday precedes an unpinned one from Friday.
        // Equal creation times keep their input order.
        std::stable_sort(members.begin(), members.end(), [](const ChatSession *a, const ChatSession *b) {
            if (a->isPinned() != b->isPinned())
                return a->isPinned();
            return a->createdAt() > b->createdAt();
        });

        QList<SessionListingRow> sessionRows;
        sessionRows.reserve(members.size());
        int matches = 0;
        std::optional<SessionListingRow> renamedRow;
        for (ChatSession *member : std::as_const(members)) {
            SessionListingRow row;
            row.kind = SessionListingRow::Kind::session;
            row.repo = repository;
            row.session = *owners.value(member);
            // The renamed session may have skipped the filter above, so it is tested again here.
            // Failing leaves it listed but uncounted: two matches plus a failing renamed session
            // give three rows and a count of 2.
            bool passes = member != renamed || includes(filter, member->inboxState());
            if (passes && searching) {
                ChatSession::SearchResult result = member->searchResult(query);
                passes = result.matched;
                if (passes)
                    row.snippet = std::move(result.snippet);
            }
            if (!passes && member != renamed)
                continue;
            matches += passes ? 1 : 0;
            // Copied before the append below moves the row away.
            if (member == renamed)
                renamedRow = row;
            sessionRows.append(std::move(row));
        }
        // A renamed session keeps its group here even without a match; the header then counts 0.
        if (searching && sessionRows.isEmpty())
            continue;

        SessionListingRow header;
        header.kind = SessionListingRow::Kind::repository;
        header.repo = repository;
        header.count = matches;
        header.collapsed = !searching && collapsed.contains(repository.id);
        listing.rows.append(header);
        if (header.collapsed) {
            // The rename field needs a row to sit in, so this one stays under the closed header.
            if (renamedRow)
                listing.rows.append(std::move(*renamedRow));
            continue;
        }
        listing.rows.append(sessionRows);
        if (newSessionRows) {
            SessionListingRow add;
            add.kind = SessionListingRow::Kind::newSession;
            add.repo = repository;
            listing.rows.append(std::move(add));
        }
    }
    return listing;
}

int countSessions(const QList<std::shared_ptr<ChatSession>> &sessions, SessionInboxFilter filter)
{
    return static_cast<int>(std::count_if(sessions.begin(), sessions.end(), [filter](const auto &session) {
        return includes(filter, session->inboxState());
    }));
}

QString filterTitle(SessionInboxFilter filter)
{
    switch (filter) {
    case SessionInboxFilter::inbox:
        return QStringLiteral("Inbox");
    case SessionInboxFilter::working:
        return QStringLiteral("Working");
    case SessionInboxFilter::needsYou:
        return QStringLiteral("Needs You");
    case SessionInboxFilter::readyToReview:
        return QStringLiteral("Review");
    case SessionInboxFilter::done:
        return QStringLiteral("Done");
    case SessionInboxFilter::archived:
        return QStringLiteral("Archived");
    case SessionInboxFilter::all:
        return QStringLiteral("All");
    }
    return {};
}

QString filterCountHelp(int count, SessionInboxFilter filter)
{
    // A count of 0 takes the plural: "0 sessions in Done".
    return QStringLiteral("%1 session%2 in %3")
        .arg(count)
        .arg(count == 1 ? QString() : QStringLiteral("s"))
        .arg(filterTitle(filter));
}

} // namespace quelvar
