#pragma once

#include "views/shell/SessionListing.h"

#include <QAbstractListModel>

namespace quelvar {

// The sidebar's rows as a flat list model. A new listing changes the rows
// in place: rows that go are removed, rows that stay are moved where they
// now stand (reporting a change only when their content differs) and new
// ones are inserted, so the view keeps its scroll position, its current row
// and an open rename field wherever their row still exists.
class SidebarListModel final : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        KindRole = Qt::UserRole + 1, // SessionListingRow::Kind as int
        SnippetRole,                 // text; null without a snippet
        CountRole,
        CollapsedRole,
        KeyRole,  // the row's QUuid
        MetaRole, // a session row's meta line: "<short model name> · <age>"
    };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

    const QList<SessionListingRow> &rows() const { return m_rows; }
    const SessionListingRow *row(int index) const;
    // The index of the session's row, or -1.
    int rowOfSession(const QUuid &sessionID) const;

    void setRows(QList<SessionListingRow> rows);
    // Repaints the rows of these sessions.
    void sessionsTouched(const QSet<QUuid> &sessionIDs);

private:
    QList<SessionListingRow> m_rows;
};

} // namespace quelvar
