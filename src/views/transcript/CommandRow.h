#pragma once

#include "core/TimelineEntries.h"
#include "theme/Theme.h"
#include "views/transcript/TranscriptContext.h"

#include <QWidget>

#include <memory>
#include <optional>

class QAbstractButton;
class QLabel;
class QPushButton;
class QScrollArea;

namespace quelvar {

class ColoredTextLabel;
class DisclosureHeader;
class Pill;
class ThemedLabel;
class SymbolIcon;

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
    // many earlier lines of the whole output that leaves out: `linesBefore`
    // more lines stand before `output` when it is the tail of a spilled
    // output (CommandEntry::spilledLines).
    static DisplayOutput displayOutput(const QString &output, std::int64_t linesBefore = 0);
    // Where "Copy full output" reads a spilled file from; tests set it.
    static void setOutputsFolderForTesting(std::optional<QString> folder);

    bool isExpanded() const;
    void setExpanded(bool expanded);
    QString title() const;
    // "+12  −3", empty without counts.
    QString diffStatsText() const;
    // "spinner", "pill", "failed" or "" for no mark.
    QString statusMark() const;
    // The status pill's text while it shows, else empty.
    QString pillText() const;
    QString statusToolTip() const;
    // The open panel's parts; null while closed.
    QString commandLineText() const;
    QString noticeText() const;
    QAbstractButton *copyButton() const;
    QString shownOutput() const;
    ColorRole outputRole() const;
    bool outputIsDiff() const;
    QScrollArea *outputBox() const { return m_outputBox; }
    // Copies the whole output: the spilled log's text, or the output itself
    // when nothing was spilled. A spilled output whose log is gone copies
    // nothing (the tail is not the whole output): the button then says so.
    void copyFullOutput();
    // The spilled log of the output is gone, as last checked.
    bool fullOutputGone() const { return m_fullOutputGone; }

private:
    void refreshHeader();
    void refreshPanel();
    void buildPanel();
    // Opens the row when its command failed; whether that changed it.
    bool openOnFailure();

    std::shared_ptr<CommandEntry> m_entry;
    TranscriptContext *m_context;
    DisclosureHeader *m_header;
    SymbolIcon *m_icon;
    QLabel *m_stats;
    Pill *m_pill;
    SymbolIcon *m_failed;
    QWidget *m_panel = nullptr;
    QLabel *m_commandLine = nullptr;
    QScrollArea *m_commandBox = nullptr;
    QWidget *m_outputHolder = nullptr;
    QWidget *m_divider = nullptr;
    QWidget *m_notice = nullptr;
    ThemedLabel *m_noticeText = nullptr;
    QPushButton *m_copy = nullptr;
    QScrollArea *m_outputBox = nullptr;
    ColoredTextLabel *m_output = nullptr;
    bool m_outputDiff = false;
    ColorRole m_outputRole = ColorRole::textSecondary;
    bool m_followOutput = true;
    bool m_fullOutputGone = false;
    // The log path m_fullOutputGone was worked out for.
    std::optional<QString> m_checkedLog;
};

} // namespace quelvar
