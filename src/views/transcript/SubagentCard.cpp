/*
 * Shows one delegated run as a card and keeps it in step with the run's signals. The constructor
 * builds the fixed widgets once; after that refresh() decides what shows from the run's status,
 * result, error and worktree, while refreshSteps() looks after the step rows. Changes on either
 * path are followed by contentChanged(), since the card's height may differ. A merge goes from
 * merge() through the coroutine runMerge() back to finishMerge(), and m_isMerging blocks a second
 * one meanwhile. A missing run is drawn as a failed one with empty texts.
 */
#include "views/transcript/SubagentCard.h"

#include "platform/FileManager.h"
#include "state/SubagentRun.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/components/MarkdownText.h"
#include "views/components/Pill.h"
#include "views/components/SymbolIcon.h"
#include "views/shell/ThemedLabel.h"
#include "views/transcript/Spinner.h"
#include "views/transcript/CommandRow.h"
#include "views/transcript/DisclosureHeader.h"
#include "views/transcript/StepRow.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace quelvar {

namespace {

// The column's margins and the prose width in setProseWidth() both use this, so the answer's width
// follows when the padding changes.
constexpr int inset = 13;
constexpr int cardSpacing = 10;
constexpr qreal cornerRadius = 12;
constexpr qreal fillOpacity = 0.05;
constexpr qreal strokeOpacity = 0.22;
constexpr int headerSpacing = 7;
constexpr int titleSize = 12;
constexpr int badgeSpacing = 4;
constexpr int miniSpinner = 10;
constexpr int smallSpinner = 14;
constexpr int workingSpacing = 6;
constexpr int stepSpacing = 8;
constexpr int stepListTop = 6;
constexpr int worktreeSpacing = 8;
constexpr int labelSymbolSpacing = 4;

// A wrapping label whose least height is one line: its real height comes
// from heightForWidth, not from the tall column it would make at no width.
class WrappingLabel final : public ThemedLabel {
public:
    using ThemedLabel::ThemedLabel;
    QSize minimumSizeHint() const override
    {
        return QSize(ThemedLabel::minimumSizeHint().width(), fontMetrics().height());
    }
};

// One more than the text size with its fraction dropped, so a symbol stands slightly taller than
// its text: 11.5 gives 12.
int symbolSize(TextStyle style) { return int(Fonts::size(style)) + 1; }

// Decides three things together: whether the stop button shows, whether "Working…" may show, and
// whether stop() reaches the run.
bool isActive(SubagentStatus status)
{
    return status == SubagentStatus::queued || status == SubagentStatus::running;
}

// Makes the labels whose text can run over several lines: the task, the error and the merge
// message.
ThemedLabel *wrappingLabel(const QString &text, TextStyle style, ColorRole role, QWidget *parent)
{
    auto *label = new WrappingLabel(text, role, Fonts::style(style), parent);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // The new policy replaces the label's whole policy and starts without height-for-width, so the
    // flag is set again here. Without it the layout would not ask for the wrapped height, and the
    // one-line minimum could cut the text.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    label->setSizePolicy(policy);
    return label;
}

QPushButton *smallButton(const QString &text, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFont(Fonts::style(TextStyle::footnote));
    // Keeps Enter in a dialog from pressing the button as the default one.
    button->setAutoDefault(false);
    button->setFocusPolicy(Qt::StrongFocus);
    return button;
}

} // namespace

// The entry must not be null, as its run is read at once; the run itself may be null. m_entry is
// declared before m_run, so it is already set when m_run is read from it. Title and task are taken
// here and not refreshed later.
SubagentCard::SubagentCard(std::shared_ptr<SubagentEntry> entry, TranscriptContext *context, QWidget *parent)
    : QWidget(parent), m_entry(std::move(entry)), m_run(m_entry->run()), m_context(context)
{
    setObjectName(QStringLiteral("subagent-card"));
    // The step rows keep their open state here, apart from the column's:
    // a subagent numbers its items as the session's agent does.
    if (context) {
        // Only the session and the app are shared. The map of expanded blocks stays the card's
        // own, so equal item ids in the session's column cannot open or close rows here.
        m_stepContext.session = context->session;
        m_stepContext.app = context->app;
    }

    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(inset, inset, inset, inset);
    column->setSpacing(cardSpacing);

    // Header: who runs it, its status and, while active, the stop button.
    m_header = new QWidget(this);
    auto *header = new QHBoxLayout(m_header);
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(headerSpacing);
    header->addWidget(new SymbolIcon(QStringLiteral("person.2.badge.gearshape"), symbolSize(TextStyle::caption),
                                     ColorRole::calm, m_header));
    m_title = new ThemedLabel(QStringLiteral("Subagent · ") + (m_run ? m_run->profileName() : QString()),
                              ColorRole::textSecondary, Fonts::system(titleSize, QFont::DemiBold), m_header);
    // With no minimum and an ignored size hint, a long profile name cannot force the card wider.
    // The stretch gives the title whatever room the badge and the stop button leave.
    m_title->setMinimumWidth(0);
    m_title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    header->addWidget(m_title, 1);

    // Holds both forms of the badge, the pill and the spinner with its word. refreshBadge() shows
    // one and hides the other, so they take up one place.
    m_badge = new QWidget(m_header);
    auto *badge = new QHBoxLayout(m_badge);
    badge->setContentsMargins(0, 0, 0, 0);
    badge->setSpacing(0);
    m_pill = new Pill(QString(), QString(), ColorRole::textTertiary, m_badge);
    badge->addWidget(m_pill);
    m_running = new QWidget(m_badge);
    auto *running = new QHBoxLayout(m_running);
    running->setContentsMargins(0, 0, 0, 0);
    running->setSpacing(badgeSpacing);
    running->addWidget(new Spinner(miniSpinner, m_running));
    running->addWidget(new ThemedLabel(QStringLiteral("Running"), ColorRole::textTertiary,
                                       Fonts::style(TextStyle::caption2), m_running));
    badge->addWidget(m_running);
    header->addWidget(m_badge);

    m_stop = new QToolButton(m_header);
    m_stop->setObjectName(QStringLiteral("subagent-card.stop"));
    m_stop->setAutoRaise(true);
    m_stop->setToolTip(stopToolTip);
    m_stop->setAccessibleName(stopToolTip);
    m_stop->setFocusPolicy(Qt::StrongFocus);
    const int stopSize = symbolSize(TextStyle::callout);
    m_stop->setIconSize(QSize(stopSize, stopSize));
    m_stop->setIcon(Symbols::tintedIcon(QStringLiteral("stop.circle"), stopSize, ColorRole::textTertiary));
    connect(m_stop, &QToolButton::clicked, this, &SubagentCard::stop);
    header->addWidget(m_stop);
    column->addWidget(m_header);

    m_task = wrappingLabel(m_run ? m_run->task() : QString(), TextStyle::callout, ColorRole::textSecondary, this);
    m_task->setObjectName(QStringLiteral("subagent-card.task"));
    column->addWidget(m_task);

    // The steps behind their disclosure.
    m_steps = new QWidget(this);
    auto *steps = new QVBoxLayout(m_steps);
    steps->setContentsMargins(0, 0, 0, 0);
    steps->setSpacing(0);
    m_stepsHeader = new DisclosureHeader(QStringLiteral("list.bullet.indent"),
                                         Fonts::style(TextStyle::caption, QFont::Medium), m_steps);
    m_stepsHeader->setChevronColor(ColorRole::textSecondary);
    // The click only flips the stored state; refreshSteps() then sets the header's open mark, so a
    // click and a call to setStepsExpanded() give the same result.
    connect(m_stepsHeader, &DisclosureHeader::clicked, this, [this] { setStepsExpanded(!m_stepsExpanded); });
    steps->addWidget(m_stepsHeader);
    m_stepList = new QWidget(m_steps);
    m_stepLayout = new QVBoxLayout(m_stepList);
    m_stepLayout->setContentsMargins(0, stepListTop, 0, 0);
    m_stepLayout->setSpacing(stepSpacing);
    // Starts hidden to match m_stepListOpen, which is false. openList() acts only on a difference
    // from that flag, so the two must agree from the start.
    m_stepList->hide();
    steps->addWidget(m_stepList);
    column->addWidget(m_steps);

    // The answer, or "Working…" while there is none yet.
    m_answer = new MarkdownText(this);
    m_answer->setObjectName(QStringLiteral("subagent-card.answer"));
    m_answer->setProseStyle({ProseStyle::body().size, ColorRole::textPrimary});
    m_answer->setFillsAvailableWidth(false);
    column->addWidget(m_answer);
    m_working = new QWidget(this);
    auto *working = new QHBoxLayout(m_working);
    working->setContentsMargins(0, 0, 0, 0);
    working->setSpacing(workingSpacing);
    working->addWidget(new Spinner(smallSpinner, m_working));
    working->addWidget(
        new ThemedLabel(workingText, ColorRole::textSecondary, Fonts::style(TextStyle::callout), m_working));
    working->addStretch(1);
    column->addWidget(m_working);

    m_error = wrappingLabel(QString(), TextStyle::caption, ColorRole::danger, this);
    m_error->setObjectName(QStringLiteral("subagent-card.error"));
    column->addWidget(m_error);

    // The isolated worktree: its changed files, Reveal and Merge.
    m_worktree = new QWidget(this);
    auto *worktree = new QHBoxLayout(m_worktree);
    worktree->setContentsMargins(0, 0, 0, 0);
    worktree->setSpacing(worktreeSpacing);
    auto *label = new QHBoxLayout;
    label->setSpacing(labelSymbolSpacing);
    label->addWidget(new SymbolIcon(QStringLiteral("arrow.triangle.branch"), symbolSize(TextStyle::caption),
                                    ColorRole::textTertiary, m_worktree));
    label->addWidget(new ThemedLabel(QStringLiteral("Isolated worktree"), ColorRole::textTertiary,
                                     Fonts::style(TextStyle::caption), m_worktree));
    worktree->addLayout(label);
    worktree->addStretch(1);
    m_files = new ThemedLabel(QString(), ColorRole::textTertiary, Fonts::style(TextStyle::caption), m_worktree);
    m_files->setObjectName(QStringLiteral("subagent-card.files"));
    worktree->addWidget(m_files);
    m_reveal = smallButton(revealLabel, m_worktree);
    m_reveal->setObjectName(QStringLiteral("subagent-card.reveal"));
    m_reveal->setToolTip(QStringLiteral("Show the worktree in the file manager"));
    connect(m_reveal, &QPushButton::clicked, this, &SubagentCard::reveal);
    worktree->addWidget(m_reveal);
    m_merge = smallButton(mergeLabel, m_worktree);
    m_merge->setObjectName(QStringLiteral("subagent-card.merge"));
    m_merge->setToolTip(QStringLiteral("Merge the worktree's branch into the session's repository"));
    connect(m_merge, &QPushButton::clicked, this, &SubagentCard::merge);
    worktree->addWidget(m_merge);
    column->addWidget(m_worktree);

    m_mergeText = wrappingLabel(QString(), TextStyle::caption, ColorRole::textSecondary, this);
    m_mergeText->setObjectName(QStringLiteral("subagent-card.merge-message"));
    column->addWidget(m_mergeText);

    if (m_run) {
        SubagentRun *run = m_run.get();
        // One loop can connect these because the signals share one signature; a signal with other
        // parameters would need its own connect.
        for (auto signal : {&SubagentRun::statusChanged, &SubagentRun::resultChanged, &SubagentRun::errorChanged,
                            &SubagentRun::worktreePathChanged, &SubagentRun::branchChanged,
                            &SubagentRun::changedFileCountChanged})
            connect(run, signal, this, &SubagentCard::refresh);
        // Steps have their own handler because refresh() does not touch the rows. It must
        // therefore emit contentChanged() itself.
        connect(run, &SubagentRun::stepsChanged, this, [this] {
            refreshSteps();
            emit contentChanged();
        });
    }
    // The signals report later changes only, so the first state is filled in by hand. This also
    // settles what shows when there is no run to connect to.
    refreshSteps();
    refresh();
}

// Qt deletes child widgets in the base class destructor, after this class's members are destroyed.
// Left to that, the rows would outlive m_stepContext, to which they were given a pointer.
SubagentCard::~SubagentCard()
{
    // The step rows hold the card's own context: they go before it does.
    delete m_steps;
}

QString SubagentCard::stepsText(qsizetype count)
{
    return QString::number(count) + (count == 1 ? QStringLiteral(" step") : QStringLiteral(" steps"));
}

// The singular is for exactly 1: 0 gives "0 files", 1 gives "1 file" and 2 gives "2 files".
QString SubagentCard::filesText(qint64 count)
{
    return QString::number(count) + (count == 1 ? QStringLiteral(" file") : QStringLiteral(" files"));
}

// Takes the card's outer width and removes the padding on both sides: 600 leaves 600 - 26 = 574
// for the answer. The floor of 1 keeps a very narrow card from passing zero or a negative width.
void SubagentCard::setProseWidth(qreal width)
{
    m_answer->setProseWidth(std::max<qreal>(1, width - 2 * inset));
}

// Without a run the status counts as failed, so the badge still has words to show.
void SubagentCard::refreshBadge()
{
    const SubagentStatus status = m_run ? m_run->status() : SubagentStatus::failed;
    m_running->setVisible(status == SubagentStatus::running);
    m_pill->setVisible(status != SubagentStatus::running);
    switch (status) {
    case SubagentStatus::queued:
        m_pill->setText(QStringLiteral("Queued"));
        m_pill->setSystemImage(QStringLiteral("clock"));
        m_pill->setTint(ColorRole::textTertiary);
        break;
    // The pill is hidden here and keeps its former words, which is why badgeText() looks at
    // m_running before it reads the pill.
    case SubagentStatus::running:
        break;
    case SubagentStatus::completed:
        m_pill->setText(QStringLiteral("Done"));
        m_pill->setSystemImage(QStringLiteral("checkmark"));
        m_pill->setTint(ColorRole::success);
        break;
    case SubagentStatus::failed:
        m_pill->setText(QStringLiteral("Failed"));
        m_pill->setSystemImage(QStringLiteral("xmark"));
        m_pill->setTint(ColorRole::danger);
        break;
    case SubagentStatus::stopped:
        m_pill->setText(QStringLiteral("Stopped"));
        m_pill->setSystemImage(QStringLiteral("stop.fill"));
        m_pill->setTint(ColorRole::textTertiary);
        break;
    }
}

// Sets everything but the step rows from the run's current state, so it can be called at any time
// and after any signal. It does not compare with what was shown before, so contentChanged() goes
// out on each call.
void SubagentCard::refresh()
{
    refreshBadge();
    const SubagentStatus status = m_run ? m_run->status() : SubagentStatus::failed;
    const bool active = isActive(status);
    m_stop->setVisible(active);

    const QString result = m_run ? m_run->result() : QString();
    // An empty result hides the answer but leaves its old text in the widget; answer() returns
    // null then, so the stale text is not handed out.
    m_answer->setVisible(!result.isEmpty());
    if (!result.isEmpty())
        m_answer->setText(result);
    // A run that ended without a result shows neither the answer nor "Working…", only its badge
    // and perhaps an error.
    m_working->setVisible(result.isEmpty() && active);

    const std::optional<QString> error = m_run ? m_run->error() : std::nullopt;
    // No error and an empty error are treated alike, so no blank line takes up space in the
    // column.
    m_error->setVisible(error && !error->isEmpty());
    m_error->setText(error.value_or(QString()));

    // True only with a run present, so the merge condition below may use m_run without a check of
    // its own, as long as this flag comes first in it.
    const bool hasWorktree = m_run && m_run->worktreePath().has_value();
    m_worktree->setVisible(hasWorktree);
    m_files->setText(filesText(m_run ? m_run->changedFileCount() : 0));
    m_merge->setVisible(hasWorktree && status == SubagentStatus::completed && m_run->branch().has_value());
    // The label and the enabled state both follow m_isMerging. The accessible name is copied from
    // the label afterwards, so a screen reader hears "Merging…" too.
    m_merge->setText(m_isMerging ? mergingLabel : mergeLabel);
    m_merge->setEnabled(!m_isMerging);
    m_merge->setAccessibleName(m_merge->text());
    m_mergeText->setVisible(hasWorktree && m_mergeMessage.has_value());
    m_mergeText->setText(m_mergeMessage.value_or(QString()));
    emit contentChanged();
}

// Brings the rows in line with the run's steps, keeping the row of a step that is still there so
// its view state survives. The list closes before the rows are touched and opens after they are in
// place. The callers emit contentChanged().
void SubagentCard::refreshSteps()
{
    const QList<TimelineEntry> steps = m_run ? m_run->steps() : QList<TimelineEntry>();
    m_steps->setVisible(!steps.isEmpty());
    // Counts steps of all kinds, while only commands and file changes get a row: three commands
    // and two replies read "5 steps" and open to three rows.
    m_stepsHeader->setText(stepsText(steps.size()));
    m_stepsHeader->setOpen(m_stepsExpanded);
    // The list eases open once its rows are there, and eases shut.
    const bool open = m_stepsExpanded && !steps.isEmpty();
    auto openList = [this](bool opening) {
        // Steps can change many times while the list stays open; without this check each change
        // would start the animation again.
        if (opening == m_stepListOpen)
            return;
        m_stepListOpen = opening;
        animateDisclosure(m_stepList, opening, [this] { m_stepList->hide(); });
    };
    // Must come before the early return below, so that folding is handled even when no rows were
    // ever made.
    if (!open)
        openList(false);
    // Rows are made when the list first opens, then kept while their entry
    // remains.
    if (!m_stepsExpanded && m_stepRows.isEmpty())
        return;
    // A step that already has a row takes it out of m_stepRows, so whatever is left there belongs
    // to steps that are gone. With rows A, B, C and steps B, D the result is B and a new D, and A
    // and C are deleted.
    QList<StepRow> next;
    for (const TimelineEntry &step : steps) {
        if (step.kind() != TimelineEntry::Kind::command && step.kind() != TimelineEntry::Kind::fileChange)
            continue;
        QObject *object = step.object();
        auto found = std::find_if(m_stepRows.begin(), m_stepRows.end(),
                                  [object](const StepRow &row) { return row.entry == object; });
        if (found != m_stepRows.end()) {
            // The row is copied before the erase, which makes the iterator invalid.
            next.append(*found);
            m_stepRows.erase(found);
            continue;
        }
        QWidget *row = makeStepRow(step, &m_stepContext, m_stepList);
        // A step opens only when the user opens it, a failed command too.
        if (auto *command = qobject_cast<CommandRow *>(row))
            command->setExpanded(false);
        next.append({object, row});
    }
    // Deleting a widget also takes it out of its layout, so the positions compared below count
    // only rows that remain.
    for (const StepRow &gone : std::as_const(m_stepRows))
        delete gone.row;
    m_stepRows = next;
    for (int i = 0; i < m_stepRows.size(); ++i) {
        QWidget *row = m_stepRows.at(i).row;
        // A new row has index -1 and so is inserted here as well. Rows already in place are not
        // moved, which spares the layout needless work.
        if (m_stepLayout->indexOf(row) != i) {
            m_stepLayout->removeWidget(row);
            m_stepLayout->insertWidget(i, row);
        }
        // A child added to a parent that is already visible stays hidden until it is shown.
        row->show();
    }
    if (open)
        openList(true);
}

// Asking for the present state does nothing, so no contentChanged() goes out for it.
void SubagentCard::setStepsExpanded(bool expanded)
{
    if (expanded == m_stepsExpanded)
        return;
    m_stepsExpanded = expanded;
    refreshSteps();
    emit contentChanged();
}

// This and the other probes use isHidden(), which reflects the widget's own hidden state.
// isVisible() would be false for everything until the card itself is on screen.
QString SubagentCard::badgeText() const
{
    return m_running->isHidden() ? m_pill->text() : QStringLiteral("Running");
}

QString SubagentCard::badgeSymbol() const { return m_running->isHidden() ? m_pill->systemImage() : QString(); }

QString SubagentCard::title() const { return m_title->text(); }

QString SubagentCard::taskText() const { return m_task->text(); }

DisclosureHeader *SubagentCard::stepsHeader() const { return m_steps->isHidden() ? nullptr : m_stepsHeader; }

// While the list eases shut it is not hidden yet, so its rows are still returned until the
// animation's callback hides it.
QList<QWidget *> SubagentCard::stepRows() const
{
    QList<QWidget *> rows;
    if (m_stepList->isHidden() || m_steps->isHidden())
        return rows;
    for (const StepRow &row : m_stepRows)
        rows << row.row;
    return rows;
}

MarkdownText *SubagentCard::answer() const { return m_answer->isHidden() ? nullptr : m_answer; }

bool SubagentCard::showsWorking() const { return !m_working->isHidden(); }

QString SubagentCard::errorText() const { return m_error->isHidden() ? QString() : m_error->text(); }

bool SubagentCard::showsWorktree() const { return !m_worktree->isHidden(); }

QString SubagentCard::changedFilesText() const { return m_files->text(); }

// Hiding the worktree line does not mark the button itself as hidden, so both are asked.
QPushButton *SubagentCard::mergeButton() const
{
    return m_worktree->isHidden() || m_merge->isHidden() ? nullptr : m_merge;
}

// The status is checked again because the run may have ended, or the call may come from code
// rather than the visible button.
void SubagentCard::stop()
{
    if (m_run && isActive(m_run->status()))
        m_run->stop();
}

void SubagentCard::reveal()
{
    if (m_run && m_run->worktreePath())
        FileManager::shared().revealItem(*m_run->worktreePath());
}

// The flag is set before the coroutine starts, so a second click or call returns at once. The
// refresh in between disables the button and shows "Merging…" during the wait.
void SubagentCard::merge()
{
    if (m_isMerging || !m_run)
        return;
    m_isMerging = true;
    refresh();
    runMerge(QPointer<SubagentCard>(this), m_run);
}

// Static, with both arguments taken by value, so the coroutine keeps its own copies and does not
// depend on the card while suspended.
QCoro::Task<> SubagentCard::runMerge(QPointer<SubagentCard> card, std::shared_ptr<SubagentRun> run)
{
    // The run is held until the merge returns, whatever becomes of the card.
    std::optional<QString> message = co_await run->mergeIntoParent();
    // The QPointer turns null if the card was destroyed during the wait; only then is the message
    // dropped.
    if (card)
        card->finishMerge(std::move(message));
}

// The flag is cleared before refresh(), which otherwise would leave the button disabled. Without a
// message the text below the worktree line stays hidden.
void SubagentCard::finishMerge(std::optional<QString> message)
{
    m_mergeMessage = std::move(message);
    m_isMerging = false;
    refresh();
}

void SubagentCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The one-pixel pen is centred on the path. Moving the edges in by half a pixel keeps the
    // whole stroke inside the widget, where half of it would otherwise be clipped.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), cornerRadius, cornerRadius);
    p.fillPath(path, Theme::color(ColorRole::calm, fillOpacity));
    p.setPen(QPen(Theme::color(ColorRole::calm, strokeOpacity), 1));
    p.drawPath(path);
}

} // namespace quelvar
