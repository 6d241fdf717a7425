#pragma once

#include "core/TimelineEntry.h"
#include "views/transcript/TranscriptContext.h"

#include <QList>
#include <QWidget>

class QVBoxLayout;

namespace quelvar {

class DisclosureHeader;

// The run of step entries between a prompt and a reply: work steps fold
// under one summary line, notes, errors and approvals always show below.
class TaskCard : public QWidget {
    Q_OBJECT
public:
    TaskCard(QList<TimelineEntry> steps, QString blockId, TranscriptContext *context, QWidget *parent = nullptr);

    void setSteps(QList<TimelineEntry> steps);

    // Reasoning, commands, file changes (and a stray reply) fold; the rest
    // always shows.
    static QList<TimelineEntry> foldable(const QList<TimelineEntry> &steps);
    static QList<TimelineEntry> alwaysVisible(const QList<TimelineEntry> &steps);
    // A reasoning entry streams or a command reads exactly "running".
    static bool isLive(const QList<TimelineEntry> &steps);
    // The header line: "Ran 3 commands, read a file", "Thought for a moment"…
    static QString summary(const QList<TimelineEntry> &steps);

    bool isExpanded() const;
    void setExpanded(bool expanded);
    // The header; null for a card of one work step or none.
    DisclosureHeader *header() const { return m_header; }
    bool foldListShown() const;
    // The rows built so far in the order shown, fold list first; the fold
    // list's rows are built when its header first opens.
    QList<QWidget *> rows() const;

private:
    void rebuild();
    void refresh();
    // Opens the card when a command in it failed; whether that changed it.
    bool openOnFailure();

    QList<TimelineEntry> m_steps;
    QString m_blockId;
    TranscriptContext *m_context;
    QVBoxLayout *m_layout;
    DisclosureHeader *m_header = nullptr;
    QWidget *m_foldList = nullptr;
    QVBoxLayout *m_foldLayout = nullptr;
    struct Shown {
        TimelineEntryObject *entry;
        QWidget *row;
    };
    QList<Shown> m_folded;
    QList<Shown> m_visible;
    bool m_foldRowsBuilt = false;
    // Whether the fold list is open, or opening.
    bool m_listOpen = false;
    QList<QMetaObject::Connection> m_connections;
};

} // namespace quelvar
