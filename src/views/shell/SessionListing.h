#pragma once

#include "core/Repository.h"
#include "core/SessionInbox.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QUuid>

#include <memory>
#include <optional>

namespace quelvar {

class ChatSession;

// One row of the sidebar's list: a repository's header, one of its sessions,
// or the row that starts a new session in it.
struct SessionListingRow {
    enum class Kind { repository, session, newSession };

    Kind kind = Kind::repository;
    Repository repo;
    // Session rows only.
    std::shared_ptr<ChatSession> session;
    std::optional<QString> snippet;
    // Repository rows only: the number of sessions the group lists, and
    // whether it shows closed.
    int count = 0;
    bool collapsed = false;

    // The row's identity in the list: its kind and its session's or
    // repository's id.
    QUuid key() const;
    bool sameKey(const SessionListingRow &other) const { return kind == other.kind && key() == other.key(); }
    bool operator==(const SessionListingRow &other) const;
};

// What the sidebar lists for a state of the application and of its own
// controls.
struct SessionListing {
    QList<SessionListingRow> rows;
    // No repository is registered: the list shows the empty notice.
    bool showsEmptyNotice = false;
};

// The sidebar's list: one group per repository in the given order, its
// sessions those the filter lets through, pinned first and then newest first
// (a stable sort), narrowed by the query with each match's snippet. While
// searching (a query of at least one character, spaces included) groups
// without a match are left out, collapse is ignored and no new-session rows
// show; otherwise a collapsed group shows its header alone, and the groups
// of the inbox and all filters end with a new-session row. The selected
// session has no place of its own: it is listed where the filter lets it
// through. The session `renaming` (its rename field is open) is listed in
// its group's order whatever the filter, the query and the group's collapse
// say; the header's count leaves it out unless the filter and the query let
// it through. Widget-free.
SessionListing makeSessionListing(const QList<Repository> &repositories,
                                  const QList<std::shared_ptr<ChatSession>> &sessions, SessionInboxFilter filter,
                                  const QString &query, const QSet<QUuid> &collapsed, const QUuid &renaming = {});

// The number of sessions, of any repository (registered or not), the filter
// lets through; the query plays no part.
int countSessions(const QList<std::shared_ptr<ChatSession>> &sessions, SessionInboxFilter filter);

// The filter's title as the sidebar shows it ("Inbox", "Needs You", "Review").
QString filterTitle(SessionInboxFilter filter);

// The filter count's tooltip: "3 sessions in Inbox", "1 session in Done".
QString filterCountHelp(int count, SessionInboxFilter filter);

} // namespace quelvar
