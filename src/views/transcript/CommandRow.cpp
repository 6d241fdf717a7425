/*
 * Shows one command of the transcript as a header line that opens into a panel with the command, a
 * notice about hidden lines and the tail of its output. The entry's changed signal drives
 * refreshHeader() and, while a panel exists, refreshPanel(). Whether the row is open is kept in
 * the shared context under the entry's id, not in the widget. The panel is built on opening and
 * deleted after closing. Copying goes back to the entry or its spilled log, since the panel may
 * hold only a part.
 */
#include "views/transcript/CommandRow.h"

#include "protocol/Text.h"
#include "services/OutputSpill.h"
#include "theme/Fonts.h"
#include "views/components/ColoredTextLabel.h"
#include "views/components/DiffGlance.h"
#include "views/components/Divider.h"
#include "views/components/GlossCache.h"
#include "views/components/Pill.h"
#include "views/transcript/DisclosureHeader.h"
#include "views/transcript/InsetPanel.h"
#include "views/transcript/LineBox.h"
#include "views/transcript/OnScreenWatcher.h"
#include "views/shell/ThemedLabel.h"
#include "views/transcript/StepRowParts.h"
#include "views/components/SymbolIcon.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QVBoxLayout>

#include <limits>

namespace quelvar {

using namespace steprow;

namespace {

// One value for the whole process, shared by every row. Unset means the ordinary outputs folder,
// which is different from being set to an empty string.
std::optional<QString> &outputsFolderOverride()
{
    static std::optional<QString> folder;
    return folder;
}

QString outputsFolder()
{
    return outputsFolderOverride().value_or(OutputSpill::outputsDir());
}

const QString copyLabel = QStringLiteral("Copy full output");
const QString goneLabel = QStringLiteral("Full output no longer available");

} // namespace

void CommandRow::setOutputsFolderForTesting(std::optional<QString> folder)
{
    outputsFolderOverride() = std::move(folder);
}

// Cuts by characters first and then by lines, and counts what is hidden against the whole output.
// The counts are kept in 64 bits and capped only when stored as int. A trailing line feed counts
// as starting one more, empty line.
CommandRow::DisplayOutput CommandRow::displayOutput(const QString &output, std::int64_t linesBefore)
{
    auto lastPieces = [](QStringView text, qsizetype keep, qsizetype *pieceCount) {
        // Walks back over at most `keep` line feeds.
        qsizetype found = 0;
        qsizetype start = 0;
        for (qsizetype i = text.size() - 1; i >= 0; --i) {
            // The text after the keep-th line feed from the end holds keep pieces. For "a\nb\nc"
            // and keep 2 the walk stops at the first line feed, so "b\nc" is left; with fewer line
            // feeds start stays 0 and the whole text is returned.
            if (text[i] == u'\n' && ++found == keep) {
                start = i + 1;
                break;
            }
        }
        *pieceCount = std::min<qsizetype>(keep, text.count(u'\n') + 1);
        return text.mid(start);
    };
    // Only text longer than the limit in UTF-16 units can hold more characters.
    if (output.size() > characterLimit && text::graphemeCount(output) > characterLimit) {
        const QString tail = text::graphemeSuffix(output, characterLimit);
        qsizetype kept = 0;
        const QString shown = lastPieces(tail, lineLimit, &kept).toString();
        const std::int64_t lines = linesBefore + output.count(u'\n') + 1;
        // The lower bound of 1 makes the notice appear even when only part of a line was cut:
        // 60,000 letters on a single line give 1 - 1 = 0, which is raised to 1.
        return {shown, int(std::clamp<std::int64_t>(lines - kept, 1, std::numeric_limits<int>::max()))};
    }
    const qsizetype pieces = output.count(u'\n') + 1;
    // Nothing is cut here, yet lines may still be missing before a spilled tail, so linesBefore
    // alone is reported.
    if (pieces <= lineLimit)
        return {output, int(std::min<std::int64_t>(linesBefore, std::numeric_limits<int>::max()))};
    qsizetype kept = 0;
    // With 1000 lines before and 300 pieces here, 1000 + 300 - 250 = 1050 lines are hidden.
    const std::int64_t elided = linesBefore + pieces - lineLimit;
    return {lastPieces(output, lineLimit, &kept).toString(), int(std::min<std::int64_t>(elided, std::numeric_limits<int>::max()))};
}

CommandRow::CommandRow(std::shared_ptr<CommandEntry> entry, TranscriptContext *context, QWidget *parent)
    : QWidget(parent), m_entry(std::move(entry)), m_context(context)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    m_header = new DisclosureHeader(QString(), Fonts::system(12, QFont::Medium), this,
                                    DisclosureHeader::Chevron::trailing,
                                    {.spacing = 7, .chevronSize = 8, .text = ColorRole::textSecondary});
    // The cast relies on the header using a horizontal layout. The fixed indexes below rely on the
    // title being its first item and on inserting from left to right.
    auto *headerRow = static_cast<QHBoxLayout *>(m_header->layout());
    // Icon, title, diff size, status mark, chevron.
    m_icon = rowSymbol(GlossCache::summarize(m_entry->command()).icon, int(Fonts::size(TextStyle::caption2)),
                         ColorRole::textTertiary, m_header);
    m_icon->setObjectName(QStringLiteral("command.icon"));
    headerRow->insertWidget(0, m_icon);
    m_stats = statsLabel(m_header);
    m_stats->setObjectName(QStringLiteral("command.stats"));
    headerRow->insertWidget(2, m_stats);
    m_pill = new Pill(QString(), QString(), ColorRole::textTertiary, m_header);
    m_pill->setObjectName(QStringLiteral("command.pill"));
    m_pill->hide();
    headerRow->insertWidget(3, m_pill);
    m_failed = rowSymbol(QStringLiteral("xmark.circle.fill"), int(Fonts::size(TextStyle::caption)), ColorRole::danger,
                           m_header);
    m_failed->setObjectName(QStringLiteral("command.failed"));
    m_failed->hide();
    headerRow->insertWidget(4, m_failed);
    connect(m_header, &DisclosureHeader::clicked, this, [this] { setExpanded(!isExpanded()); });
    column->addWidget(m_header);

    // A closed row has no panel to update; buildPanel() reads the entry afresh at the next
    // opening.
    connect(m_entry.get(), &CommandEntry::changed, this, [this] {
        refreshHeader();
        if (m_panel)
            refreshPanel();
    });
    // Must come before refreshHeader() and the isExpanded() test, so that a command that has
    // already failed starts with its arrow open and its panel built.
    openOnFailure();
    refreshHeader();
    if (isExpanded())
        buildPanel();
    // Covers a command that fails after the row was built: the changed handler above refreshes the
    // row but does not open it. openOnFailure() only records the state, so setExpanded() must
    // follow to build the panel.
    new OnScreenWatcher(this, [this] {
        if (openOnFailure())
            setExpanded(true);
    });
}

bool CommandRow::openOnFailure()
{
    // Without a context there is nowhere to record the state, so such a row does not open by
    // itself. A row that is already open returns false, which spares a second opening.
    if (!m_context || !exitedWithFailure(*m_entry) || isExpanded())
        return false;
    m_context->expanded.insert(m_entry->id(), true);
    return true;
}

bool CommandRow::isExpanded() const { return m_context && m_context->expanded.value(m_entry->id(), false); }

void CommandRow::setExpanded(bool expanded)
{
    // Recorded before anything is built or animated, because refreshHeader() and isExpanded() read
    // the state from the context and not from the panel.
    if (m_context)
        m_context->expanded.insert(m_entry->id(), expanded);
    if (expanded && !m_panel)
        buildPanel();
    if (m_panel) {
        animateDisclosure(m_panel, expanded, [this] {
            // Called from the panel's own animation: deleted once that returns.
            m_panel->hide();
            m_panel->deleteLater();
            // Back to null, this lets the next opening build a new panel and keeps the changed
            // handler from refreshing the one about to be deleted.
            m_panel = nullptr;
            m_commandLine = nullptr;
            m_commandBox = nullptr;
            m_outputBox = nullptr;
            m_outputHolder = nullptr;
            m_output = nullptr;
            updateGeometry();
        });
    }
    m_header->setOpen(expanded);
    updateGeometry();
}

QString CommandRow::title() const { return m_header->text(); }

// The text comes from a property stored on the label, not from the label's own text.
QString CommandRow::diffStatsText() const { return m_stats->isHidden() ? QString() : m_stats->property("plain").toString(); }

// At most one mark applies: refreshHeader() shows the spinner and the pill only without an exit
// code, and never together, and the failure mark only with a nonzero one.
QString CommandRow::statusMark() const
{
    if (m_header->isBusy())
        return QStringLiteral("spinner");
    if (!m_pill->isHidden())
        return QStringLiteral("pill");
    if (!m_failed->isHidden())
        return QStringLiteral("failed");
    return {};
}

QString CommandRow::pillText() const { return m_pill->isHidden() ? QString() : m_pill->text(); }

QString CommandRow::statusToolTip() const { return m_failed->isHidden() ? QString() : m_failed->toolTip(); }

void CommandRow::refreshHeader()
{
    const QString command = m_entry->command();
    const CommandSummary gloss = GlossCache::summarize(command);
    m_icon->setSymbol(gloss.icon);
    m_header->setText(command.isEmpty() ? QStringLiteral("Run command") : gloss.title);
    // Counts wait for an exit code, so a command that is still running shows none.
    showStats(m_stats, m_entry->exitCode() ? DiffStatsCache::stats(m_entry->id(), m_entry->output()) : std::nullopt);
    // Exit code 0 leaves no mark, and 2 gives the failure mark with "Exited with code 2". Without
    // a code, a running entry gets the spinner and any other the pill with its status text.
    const auto &code = m_entry->exitCode();
    const bool running = !code && m_entry->isRunning();
    m_header->setBusy(running);
    m_pill->setVisible(!code && !running);
    if (!code && !running)
        m_pill->setText(m_entry->status());
    m_failed->setVisible(code && *code != 0);
    if (code && *code != 0)
        m_failed->setToolTip(QStringLiteral("Exited with code %1").arg(*code));
    m_header->setOpen(isExpanded());
}

void CommandRow::buildPanel()
{
    m_panel = new InsetPanel(this);
    m_panel->setObjectName(QStringLiteral("command.panel"));
    auto *stack = new QVBoxLayout(m_panel);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    m_commandLine = new QLabel(m_panel);
    // Commands may contain angle brackets; without this the label could take them for rich text
    // and swallow them.
    m_commandLine->setTextFormat(Qt::PlainText);
    m_commandLine->setFont(Fonts::monospacedStyle(TextStyle::caption));
    m_commandLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_commandLine->setContentsMargins(8, 8, 8, 8);
    m_commandBox = new LineBox(m_commandLine, m_panel);
    m_commandBox->setObjectName(QStringLiteral("command.line"));
    stack->addWidget(m_commandBox);

    m_divider = new Divider(m_panel, 0.6);
    stack->addWidget(m_divider);

    m_notice = new QWidget(m_panel);
    auto *noticeRow = new QHBoxLayout(m_notice);
    noticeRow->setContentsMargins(8, 6, 8, 0);
    noticeRow->setSpacing(8);
    m_noticeText = new ThemedLabel(QString(), ColorRole::textTertiary, Fonts::style(TextStyle::caption2), m_notice);
    noticeRow->addWidget(m_noticeText);
    m_copy = linkButton(copyLabel, TextStyle::caption2, m_notice);
    connect(m_copy, &QPushButton::clicked, this, &CommandRow::copyFullOutput);
    noticeRow->addWidget(m_copy);
    noticeRow->addStretch(1);
    stack->addWidget(m_notice);

    m_outputHolder = new QWidget;
    auto *holderLayout = new QVBoxLayout(m_outputHolder);
    holderLayout->setContentsMargins(8, 8, 8, 8);
    m_output = new ColoredTextLabel({}, m_outputHolder);
    m_output->setSelectable(true);
    m_output->setFont(Fonts::monospacedStyle(TextStyle::caption));
    holderLayout->addWidget(m_output);
    // Scrolls both ways, so the newest output is always reachable.
    m_outputBox = new LineBox(m_outputHolder, m_panel, outputMaxHeight);
    // Scrolling away from the end stops following and returning to it resumes. A box with nothing
    // to scroll has value and maximum equal, so it counts as at the end.
    connect(m_outputBox->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        m_followOutput = value >= m_outputBox->verticalScrollBar()->maximum();
    });
    stack->addWidget(m_outputBox);

    static_cast<QVBoxLayout *>(layout())->addWidget(m_panel);
    // Set before the first refreshPanel(), so a newly opened panel starts at its last line even if
    // the previous one was left scrolled up.
    m_followOutput = true;
    refreshPanel();
    m_panel->show();
}

void CommandRow::refreshPanel()
{
    m_commandLine->setText(QStringLiteral("$ ") + m_entry->command());
    static_cast<LineBox *>(m_commandBox)->fit();
    const bool hasOutput = !m_entry->output().isEmpty();
    m_divider->setVisible(hasOutput);
    m_outputBox->setVisible(hasOutput);
    const DisplayOutput shown = displayOutput(m_entry->output(), m_entry->spilledLines());
    m_notice->setVisible(hasOutput && shown.elidedLines >= 1);
    m_noticeText->setText(QStringLiteral("Showing the last 250 lines · %1 earlier lines hidden").arg(shown.elidedLines));
    // A few file checks, only when the entry names another log.
    if (!m_checkedLog || m_entry->spilledOutputPath() != *m_checkedLog) {
        m_checkedLog = m_entry->spilledOutputPath();
        m_fullOutputGone = m_entry->isSpilled() && !m_entry->spilledLog(outputsFolder());
    }
    m_copy->setText(m_fullOutputGone ? goneLabel : copyLabel);
    m_copy->setAccessibleName(m_copy->text());
    m_copy->setEnabled(!m_fullOutputGone);
    m_copy->setToolTip(m_fullOutputGone ? QStringLiteral("The file that held this command\u2019s whole output was "
                                                         "removed; only the part shown here is left.")
                                        : QString());
    // With the output box hidden, the text, colour role and diff flag keep their earlier values.
    if (!hasOutput)
        return;
    const std::optional<ColoredText> diff = DiffGlance::attributed(shown.text, 4000);
    m_outputDiff = diff.has_value();
    ColoredText text;
    if (diff) {
        text = *diff;
    } else {
        const auto &code = m_entry->exitCode();
        m_outputRole = code && *code != 0 ? ColorRole::danger : ColorRole::textSecondary;
        text.append(shown.text, m_outputRole);
    }
    // Saved first because new text and a new height can move the scroll bar, whose signal would
    // overwrite m_followOutput before it is used.
    const bool wasFollowing = m_followOutput;
    m_output->setColoredText(text);
    m_output->adjustSize();
    static_cast<LineBox *>(m_outputBox)->fit();
    // While the command runs the box stays at its last line unless the user
    // scrolled up.
    if (wasFollowing) {
        // Read after fit(), since the maximum depends on the new text and box height.
        QScrollBar *bar = m_outputBox->verticalScrollBar();
        bar->setValue(bar->maximum());
        m_followOutput = true;
    }
    updateGeometry();
}

QString CommandRow::commandLineText() const { return m_commandLine ? m_commandLine->text() : QString(); }

QString CommandRow::noticeText() const
{
    return m_notice && !m_notice->isHidden() ? m_noticeText->text() : QString();
}

QAbstractButton *CommandRow::copyButton() const { return m_notice && !m_notice->isHidden() ? m_copy : nullptr; }

QString CommandRow::shownOutput() const
{
    return m_outputBox && !m_outputBox->isHidden() ? m_output->coloredText().text : QString();
}

// A diff leaves this untouched, so it holds the role of the last output shown as plain text.
ColorRole CommandRow::outputRole() const { return m_outputRole; }

bool CommandRow::outputIsDiff() const { return m_outputDiff; }

void CommandRow::copyFullOutput()
{
    // An entry that was not spilled holds its whole output, so this copies everything even where
    // the panel shows only the last 250 lines.
    if (!m_entry->isSpilled()) {
        copyToClipboard(m_entry->output());
        return;
    }
    if (const std::optional<QString> whole = m_entry->spilledOutput(outputsFolder())) {
        copyToClipboard(*whole);
        return;
    }
    // Storing the path along with the answer makes refreshPanel() take the log as already checked,
    // so it turns the button into its disabled form without looking at the files again.
    m_fullOutputGone = true;
    m_checkedLog = m_entry->spilledOutputPath();
    if (m_panel)
        refreshPanel();
}

} // namespace quelvar
