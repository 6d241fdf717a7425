#pragma once

#include "core/AgentSettings.h"
#include "core/TimelineEntry.h"
#include "theme/Theme.h"
#include "views/transcript/TranscriptContext.h"

#include <QList>
#include <QPointer>
#include <QPushButton>
#include <QToolButton>
#include <QWidget>

#include <functional>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace quelvar {

class ColoredTextLabel;
class MiddleElidedLabel;
class Pill;
class RoleLabel;
class Spinner;

// The row of one step entry (reasoning, command, file change, note, error,
// approval, a stray reply); null for kinds a step list never draws.
QWidget *makeStepRow(const TimelineEntry &entry, TranscriptContext *context, QWidget *parent);

// Opens or closes `content` by easing its height over the disclosure time:
// shown at once and grown to its full height, or shrunk to nothing and then
// `closed` is run. Without motion both happen at once.
void animateDisclosure(QWidget *content, bool open, const std::function<void()> &closed);

// A header line that toggles a disclosure: its chevron leading or trailing
// the optional symbol, the text (losing its middle when it does not fit) and
// an optional spinner.
class DisclosureHeader : public QWidget {
    Q_OBJECT
public:
    enum class Chevron { leading, trailing };

    DisclosureHeader(const QString &symbol, const QFont &font, QWidget *parent = nullptr,
                     Chevron chevron = Chevron::trailing);

    void setText(const QString &text);
    QString text() const;
    void setOpen(bool open);
    bool isOpen() const { return m_open; }
    void setBusy(bool busy);
    bool isBusy() const;

signals:
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    QLabel *m_chevron;
    QLabel *m_symbol = nullptr;
    MiddleElidedLabel *m_text;
    Spinner *m_spinner;
    bool m_open = false;
    bool m_pressed = false;
};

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
    // The rows in the order shown, fold list first; builds the fold list's
    // rows if the header has not been opened yet.
    QList<QWidget *> rows();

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

class ReasoningRow : public QWidget {
    Q_OBJECT
public:
    ReasoningRow(std::shared_ptr<ReasoningEntry> entry, TranscriptContext *context, QWidget *parent = nullptr);

    QString label() const;
    bool isExpanded() const;
    void setExpanded(bool expanded);

private:
    void refresh();

    std::shared_ptr<ReasoningEntry> m_entry;
    TranscriptContext *m_context;
    DisclosureHeader *m_header;
    RoleLabel *m_text;
};

class CommandRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int characterLimit = 50'000;
    static constexpr int lineLimit = 250;
    static constexpr int outputMaxHeight = 240;

    struct DisplayOutput {
        QString text;
        int elidedLines = 0;
        bool operator==(const DisplayOutput &) const = default;
    };

    CommandRow(std::shared_ptr<CommandEntry> entry, TranscriptContext *context, QWidget *parent = nullptr);

    // At most the last 50,000 characters and 250 lines of `output`, and how
    // many earlier lines that leaves out.
    static DisplayOutput displayOutput(const QString &output);
    // Where "Copy full output" reads a spilled file from; tests set it.
    static void setOutputsFolderForTesting(std::optional<QString> folder);

    bool isExpanded() const;
    void setExpanded(bool expanded);
    QString title() const;
    // "+12  −3", empty without counts.
    QString diffStatsText() const;
    // "spinner", "pill:<status>", "failed" or "" for no mark.
    QString statusMark() const;
    QString statusToolTip() const;
    // The open panel's parts; null while closed.
    QString commandLineText() const;
    QString noticeText() const;
    QAbstractButton *copyButton() const;
    QString shownOutput() const;
    ColorRole outputRole() const;
    bool outputIsDiff() const;
    QScrollArea *outputBox() const { return m_outputBox; }
    void copyFullOutput();

private:
    void refreshHeader();
    void refreshPanel();
    void buildPanel();
    // Opens the row when its command failed; whether that changed it.
    bool openOnFailure();

    std::shared_ptr<CommandEntry> m_entry;
    TranscriptContext *m_context;
    DisclosureHeader *m_header;
    QLabel *m_icon;
    QLabel *m_stats;
    Pill *m_pill;
    QLabel *m_failed;
    QWidget *m_panel = nullptr;
    QLabel *m_commandLine = nullptr;
    QScrollArea *m_commandBox = nullptr;
    QWidget *m_outputHolder = nullptr;
    QWidget *m_divider = nullptr;
    QWidget *m_notice = nullptr;
    RoleLabel *m_noticeText = nullptr;
    QPushButton *m_copy = nullptr;
    QScrollArea *m_outputBox = nullptr;
    ColoredTextLabel *m_output = nullptr;
    bool m_outputDiff = false;
    ColorRole m_outputRole = ColorRole::textSecondary;
    bool m_followOutput = true;
};

class FileChangeRow : public QWidget {
    Q_OBJECT
public:
    FileChangeRow(std::shared_ptr<FileChangeEntry> entry, QWidget *parent = nullptr);

    static QString headerText(qsizetype count);
    // Symbol and colour of a path's mark by the change's kind.
    static std::pair<QString, ColorRole> mark(const QString &kind);

    QString header() const;
    QString diffStatsText() const;
    QAbstractButton *viewDiffButton() const { return m_viewDiff; }
    // Shown path lines as (symbol, path).
    QList<std::pair<QString, QString>> pathLines() const;
    QList<QLabel *> pathLabels() const;
    // Opens the diff window; returned for tests.
    QWidget *showDiff();

private:
    void refresh();

    std::shared_ptr<FileChangeEntry> m_entry;
    RoleLabel *m_header;
    QLabel *m_stats;
    QPushButton *m_viewDiff;
    QWidget *m_paths;
    QVBoxLayout *m_pathLayout;
    QPointer<QWidget> m_sheet;
};

class NoteRow : public QWidget {
    Q_OBJECT
public:
    NoteRow(std::shared_ptr<NoteEntry> entry, QWidget *parent = nullptr);
    QString text() const;
    QString symbol() const { return m_entry->systemImage(); }

private:
    std::shared_ptr<NoteEntry> m_entry;
    QLabel *m_icon;
    RoleLabel *m_text;
};

class ErrorRow : public QWidget {
    Q_OBJECT
public:
    ErrorRow(std::shared_ptr<ErrorEntry> entry, QWidget *parent = nullptr);
    QString message() const;
    QAbstractButton *copyButton() const { return m_copy; }
    bool copyShown() const;
    QRect barRect() const;

protected:
    void paintEvent(QPaintEvent *event) override;
    void enterEvent(QEnterEvent *event) override;
    void leaveEvent(QEvent *event) override;

private:
    std::shared_ptr<ErrorEntry> m_entry;
    RoleLabel *m_text;
    QToolButton *m_copy;
    bool m_hovering = false;
};

class ApprovalRow : public QWidget {
    Q_OBJECT
public:
    static constexpr int detailMaxHeight = 140;

    ApprovalRow(std::shared_ptr<ApprovalEntry> entry, TranscriptContext *context, QWidget *parent = nullptr);

    // The detail with control, bidirectional and zero-width characters shown
    // as visible marks, so nothing in it can hide or reorder what follows.
    static QString visibleDetail(const QString &detail);

    QString badgeText() const;
    QString badgeSymbol() const;
    QList<QPushButton *> buttons() const;
    QScrollArea *detailBox() const { return m_detailBox; }
    QString detailText() const;
    QString reasonText() const;
    bool isPending() const;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void answer(ApprovalDecision decision);
    void refresh();

    std::shared_ptr<ApprovalEntry> m_entry;
    TranscriptContext *m_context;
    Pill *m_badge;
    QScrollArea *m_detailBox = nullptr;
    QLabel *m_detail = nullptr;
    RoleLabel *m_reason = nullptr;
    QWidget *m_buttonRow;
    QList<QPushButton *> m_buttons;
};

} // namespace quelvar
