/*
 * Serves the sidebar's rows to the view and updates them step by step instead of by a reset.
 * setRows takes kind and key together as a row's identity: it first removes the rows the new
 * listing lacks, then walks the new order and updates, moves or inserts until both lists match.
 * Each structural step stands between the model's begin and end calls, so persistent indexes
 * follow their rows. data reads titles and models through the row's session pointer, and
 * sessionsTouched announces changes made there.
 */
#include "views/shell/SidebarListModel.h"

#include "core/ShortModelName.h"
#include "protocol/TextLimits.h"
#include "state/ChatSession.h"
#include "views/shell/RelativeTime.h"
#include "views/components/RichText.h"

#include <QSet>

namespace quelvar {

int SidebarListModel::rowCount(const QModelIndex &parent) const
{
    // Only the invisible root has children; a valid parent is a row, and rows have none.
    return parent.isValid() ? 0 : static_cast<int>(m_rows.size());
}

// The pointer goes into m_rows and is good only until the next setRows. An index out of range,
// such as the -1 of an invalid QModelIndex, gives null.
const SessionListingRow *SidebarListModel::row(int index) const
{
    return index >= 0 && index < m_rows.size() ? &m_rows[index] : nullptr;
}

int SidebarListModel::rowOfSession(const QUuid &sessionID) const
{
    for (int i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].kind == SessionListingRow::Kind::session && m_rows[i].key() == sessionID)
            return i;
    }
    return -1;
}

QVariant SidebarListModel::data(const QModelIndex &index, int role) const
{
    const SessionListingRow *r = row(index.row());
    if (!r)
        return {};
    switch (role) {
    case Qt::AccessibleTextRole:
        // What a screen reader reads is bounded like what is painted.
        return text::displayText(data(index, Qt::DisplayRole).toString());
    case Qt::DisplayRole:
        switch (r->kind) {
        case SessionListingRow::Kind::session:
            return r->session->title();
        case SessionListingRow::Kind::repository:
            return r->repo.name;
        case SessionListingRow::Kind::newSession:
            return QStringLiteral("New session");
        }
        return {};
    case Qt::ToolTipRole:
        if (r->kind == SessionListingRow::Kind::repository)
            return RichText::toolTipText((r->collapsed ? QStringLiteral("Expand ") : QStringLiteral("Collapse ")) + r->repo.name);
        return {};
    case KindRole:
        return static_cast<int>(r->kind);
    case SnippetRole:
        return r->snippet ? QVariant(*r->snippet) : QVariant();
    case CountRole:
        return r->count;
    case CollapsedRole:
        return r->collapsed;
    case KeyRole:
        return r->key();
    case MetaRole:
        if (r->kind != SessionListingRow::Kind::session)
            return {};
        // The age is worked out on each call, so what is on screen is as old as the last repaint.
        return shortModelName(r->session->modelID()) + QStringLiteral(" \u00B7 ") +
               relativeTime(r->session->createdAt().toDateTime());
    default:
        return {};
    }
}

Qt::ItemFlags SidebarListModel::flags(const QModelIndex &index) const
{
    // Selection belongs to the application model, not to the view; a
    // session row's title is edited in place.
    const SessionListingRow *r = row(index.row());
    if (!r)
        return Qt::NoItemFlags;
    return r->kind == SessionListingRow::Kind::session ? Qt::ItemIsEnabled | Qt::ItemIsEditable : Qt::ItemIsEnabled;
}

// Each kind and key pair must occur only once in rows; the search for a row to move relies on it.
// Example: A B C D becoming C A E first loses D, then B, leaving A C. At 0, C is found at 1 and
// moved up, giving C A; A then matches, and E is inserted at 2.
void SidebarListModel::setRows(QList<SessionListingRow> rows)
{
    auto keyOf = [](const SessionListingRow &r) { return std::pair(static_cast<int>(r.kind), r.key()); };
    QSet<std::pair<int, QUuid>> wanted;
    wanted.reserve(rows.size());
    for (const SessionListingRow &r : std::as_const(rows))
        wanted.insert(keyOf(r));

    // Rows that go, in runs from the end.
    for (qsizetype i = m_rows.size() - 1; i >= 0;) {
        if (wanted.contains(keyOf(m_rows[i]))) {
            --i;
            continue;
        }
        // Stretches the run towards the front, so neighbouring rows go in one removal. Working
        // from the end leaves the indexes still to be visited unchanged.
        qsizetype first = i;
        while (first > 0 && !wanted.contains(keyOf(m_rows[first - 1])))
            --first;
        beginRemoveRows({}, static_cast<int>(first), static_cast<int>(i));
        m_rows.remove(first, i - first + 1);
        endRemoveRows();
        i = first - 1;
    }

    // Every row left is wanted: walk the new order, moving rows that stand
    // elsewhere and inserting runs of new ones.
    QSet<std::pair<int, QUuid>> present;
    // Holds the keys that survived the removals. Rows inserted below need not be added, since
    // their keys do not come up again.
    present.reserve(m_rows.size());
    for (const SessionListingRow &r : std::as_const(m_rows))
        present.insert(keyOf(r));
    for (qsizetype i = 0; i < rows.size();) {
        if (i < m_rows.size() && m_rows[i].sameKey(rows[i])) {
            // The same row, but its content may differ; an unchanged row sends no signal.
            if (!(m_rows[i] == rows[i])) {
                m_rows[i] = rows[i];
                emit dataChanged(index(static_cast<int>(i)), index(static_cast<int>(i)));
            }
            ++i;
            continue;
        }
        if (present.contains(keyOf(rows[i]))) {
            // Rows before i already match the new order and row i does not, so the wanted row
            // stands further down.
            qsizetype from = i + 1;
            while (!m_rows[from].sameKey(rows[i]))
                ++from;
            // The row always moves up, so i is both the destination Qt expects and the final
            // place. For a move down, Qt would want the index after it.
            beginMoveRows({}, static_cast<int>(from), static_cast<int>(from), {}, static_cast<int>(i));
            m_rows.move(from, i);
            endMoveRows();
            continue; // compared again, now in place
        }
        qsizetype end = i + 1;
        while (end < rows.size() && !present.contains(keyOf(rows[end])))
            ++end;
        beginInsertRows({}, static_cast<int>(i), static_cast<int>(end - 1));
        // Blank rows open the gap in one go and are filled before endInsertRows, so the tail
        // shifts once and the view does not read a blank one.
        m_rows.insert(i, end - i, SessionListingRow{});
        for (qsizetype k = i; k < end; ++k)
            m_rows[k] = rows[k];
        endInsertRows();
        i = end;
    }
}

void SidebarListModel::sessionsTouched(const QSet<QUuid> &sessionIDs)
{
    for (int i = 0; i < m_rows.size(); ++i) {
        // The kind is tested as well, because a key alone does not identify a row. The session
        // already holds the new values, so only the view has to be told.
        if (m_rows[i].kind == SessionListingRow::Kind::session && sessionIDs.contains(m_rows[i].key()))
            emit dataChanged(index(i), index(i));
    }
}

} // namespace quelvar
