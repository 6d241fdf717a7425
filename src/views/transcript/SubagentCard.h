#pragma once

#include "core/TimelineEntries.h"
#include "views/transcript/TranscriptContext.h"

#include <QCoroTask>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>

class QLabel;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace quelvar {

class DisclosureHeader;
class MarkdownText;
class Pill;
class ThemedLabel;
class SubagentRun;

// A delegated subagent run as it goes: who runs it and its status, the task,
// its command and file-change steps behind a disclosure, the answer or
// "Working…", its error, and its isolated worktree with Reveal and Merge.
// It changes the run only through stop() and mergeIntoParent().
class SubagentCard : public QWidget {
    Q_OBJECT
public:
    static inline const QString stopToolTip = QStringLiteral("Stop this subagent");
    static inline const QString workingText = QStringLiteral("Working…");
    static inline const QString mergeLabel = QStringLiteral("Merge");
    static inline const QString mergingLabel = QStringLiteral("Merging…");
    static inline const QString revealLabel = QStringLiteral("Reveal");

    SubagentCard(std::shared_ptr<SubagentEntry> entry, TranscriptContext *context, QWidget *parent = nullptr);
    ~SubagentCard() override;

    void setProseWidth(qreal width);

    // "N step", with "s" unless N is 1.
    static QString stepsText(qsizetype count);
    // "N files", the plural also for one.
    static QString filesText(qint64 count);

    // ---- what is shown (probes for tests and the tour)
    QWidget *header() const { return m_header; }
    QWidget *statusBadge() const { return m_badge; }
    // The badge's words: "Queued", "Running", "Done", "Failed", "Stopped".
    QString badgeText() const;
    QString badgeSymbol() const;
    QToolButton *stopButton() const { return m_stop; }
    QString title() const;
    QString taskText() const;
    // Null while the run has no steps.
    DisclosureHeader *stepsHeader() const;
    bool stepsExpanded() const { return m_stepsExpanded; }
    void setStepsExpanded(bool expanded);
    // The step rows shown, in order; empty while folded.
    QList<QWidget *> stepRows() const;
    // The answer as Markdown; null while no answer shows.
    MarkdownText *answer() const;
    bool showsWorking() const;
    // Empty while no error shows.
    QString errorText() const;
    bool showsWorktree() const;
    QString changedFilesText() const;
    QPushButton *revealButton() const { return m_reveal; }
    // Null unless shown (a completed run with a branch).
    QPushButton *mergeButton() const;
    bool isMerging() const { return m_isMerging; }
    std::optional<QString> mergeMessage() const { return m_mergeMessage; }

    // The buttons' work, as a click does it.
    void stop();
    void reveal();
    void merge();

signals:
    // Something shown changed; the card's height may have too.
    void contentChanged();

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void refresh();
    void refreshSteps();
    void refreshBadge();
    void finishMerge(std::optional<QString> message);
    // Awaits the merge; the answer is dropped when the card is gone (the
    // merge itself goes on).
    static QCoro::Task<> runMerge(QPointer<SubagentCard> card, std::shared_ptr<SubagentRun> run);

    std::shared_ptr<SubagentEntry> m_entry;
    std::shared_ptr<SubagentRun> m_run;
    TranscriptContext *m_context;
    // The step rows' own view state.
    TranscriptContext m_stepContext;

    QWidget *m_header;
    ThemedLabel *m_title;
    QWidget *m_badge;
    Pill *m_pill;
    QWidget *m_running;
    QToolButton *m_stop;
    ThemedLabel *m_task;

    QWidget *m_steps;
    DisclosureHeader *m_stepsHeader;
    QWidget *m_stepList;
    // Whether the list is open or opening (it shows while it closes).
    bool m_stepListOpen = false;
    QVBoxLayout *m_stepLayout;
    struct StepRow {
        QObject *entry;
        QWidget *row;
    };
    QList<StepRow> m_stepRows;

    MarkdownText *m_answer;
    QWidget *m_working;
    ThemedLabel *m_error;
    QWidget *m_worktree;
    QLabel *m_files;
    QPushButton *m_reveal;
    QPushButton *m_merge;
    ThemedLabel *m_mergeText;

    bool m_stepsExpanded = false;
    std::optional<QString> m_mergeMessage;
    bool m_isMerging = false;
};

} // namespace quelvar
