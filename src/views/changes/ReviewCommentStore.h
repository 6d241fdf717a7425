#pragma once

#include "views/changes/DiffReview.h"

#include <QHash>
#include <QObject>
#include <QUuid>

#include <vector>

namespace quelvar {

class AppModel;

// The queued review comments and the overall note of each session, kept in
// memory while the application runs, so they survive closing the changes
// panel and switching sessions. Never written to the session file. A
// session's entry goes when the session leaves the application model.
// Widget-free; GUI thread only.
class ReviewCommentStore : public QObject {
    Q_OBJECT
public:
    struct Review {
        std::vector<DiffComment> comments;
        QString note;
    };

    // The store of `app`, made on first use as a child of it.
    static ReviewCommentStore &of(AppModel &app);

    const Review &review(const QUuid &session) const;
    void setComments(const QUuid &session, std::vector<DiffComment> comments);
    void setNote(const QUuid &session, const QString &note);
    // Appends a comment made from `selection` and `text` on `filePath`.
    void add(const QUuid &session, const QString &filePath, const DiffSelection &selection, const QString &text);
    // Removes every comment with the id of `comment`; the others keep their order.
    void remove(const QUuid &session, const QUuid &comment);
    // Empties the comments and the note.
    void clear(const QUuid &session);
    bool holds(const QUuid &session) const { return m_reviews.contains(session); }

signals:
    void changed(const QUuid &session);

private:
    explicit ReviewCommentStore(AppModel &app);
    void prune();

    AppModel &m_app;
    QHash<QUuid, Review> m_reviews;
};

} // namespace quelvar
