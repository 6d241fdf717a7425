/*
 * Shows a block of timeline steps, with the foldable ones under a header that sums them up and the
 * others in view below. setSteps() stores the steps, rebuild() matches rows to them, and each
 * entry's changed signal leads to refresh(), which updates the header and opens or shuts the list.
 * Rows under a closed header are not built until it first opens, when refresh() calls rebuild().
 * The open state lives in the shared context under the block's id, not in the card.
 */
#include "views/transcript/TaskCard.h"

#include "theme/Fonts.h"
#include "views/components/GlossCache.h"
#include "views/transcript/DisclosureHeader.h"
#include "views/transcript/OnScreenWatcher.h"
#include "views/transcript/StepRow.h"
#include "views/transcript/StepRowParts.h"

#include <QVBoxLayout>

namespace quelvar {

using namespace steprow;

namespace {

// Replies, reasoning, commands and file changes fold into the card; every
// other step stays in view.
bool folds(const TimelineEntry &entry)
{
    switch (entry.kind()) {
    case TimelineEntry::Kind::assistant:
    case TimelineEntry::Kind::reasoning:
    case TimelineEntry::Kind::command:
    case TimelineEntry::Kind::fileChange: return true;
    default: return false;
    }
}

// Keeps the order of the steps, so the foldable and the always visible lists together hold each
// step once.
QList<TimelineEntry> stepsWhere(const QList<TimelineEntry> &steps, bool folding)
{
    QList<TimelineEntry> out;
    for (const TimelineEntry &entry : steps)
        if (folds(entry) == folding)
            out << entry;
    return out;
}

} // namespace

QList<TimelineEntry> TaskCard::foldable(const QList<TimelineEntry> &steps)
{
    return stepsWhere(steps, true);
}

QList<TimelineEntry> TaskCard::alwaysVisible(const QList<TimelineEntry> &steps)
{
    return stepsWhere(steps, false);
}

// Only streaming reasoning and running commands count as live; a reply or a file change does not
// hold the card open.
bool TaskCard::isLive(const QList<TimelineEntry> &steps)
{
    for (const TimelineEntry &entry : steps) {
        if (const auto *reasoning = entry.as<ReasoningEntry>(); reasoning && reasoning->isStreaming())
            return true;
        if (const auto *command = entry.as<CommandEntry>(); command && command->isRunning())
            return true;
    }
    return false;
}

// Builds the header's words from counts. Two commands titled "Read …" and a file change with one
// change give "Ran 2 commands, read 2 files, edited a file": a read counts both as a command and
// as a read.
QString TaskCard::summary(const QList<TimelineEntry> &steps)
{
    int commands = 0;
    int reads = 0;
    int edits = 0;
    bool worked = false;
    for (const TimelineEntry &entry : foldable(steps)) {
        if (const auto *command = entry.as<CommandEntry>()) {
            ++commands;
            worked = true;
            const QString title = GlossCache::summarize(command->command()).title;
            if (title.startsWith(QStringLiteral("Read ")))
                ++reads;
            else if (title.startsWith(QStringLiteral("Write ")) || title.startsWith(QStringLiteral("Edit ")))
                ++edits;
        } else if (const auto *change = entry.as<FileChangeEntry>()) {
            // Counts the changes and not the entry, so one entry with three changes adds 3.
            edits += int(change->changes().size());
            worked = true;
        }
    }
    QStringList parts;
    if (commands >= 1)
        parts << QStringLiteral("ran %1 command%2").arg(commands).arg(commands == 1 ? "" : "s");
    if (reads >= 1)
        parts << (reads == 1 ? QStringLiteral("read a file") : QStringLiteral("read %1 files").arg(reads));
    if (edits >= 1)
        parts << (edits == 1 ? QStringLiteral("edited a file") : QStringLiteral("edited %1 files").arg(edits));
    if (!parts.isEmpty()) {
        QString text = parts.join(QStringLiteral(", "));
        text[0] = text[0].toUpper();
        return text;
    }
    // Reached only when nothing was counted, as with replies and reasoning alone. "Worked" is then
    // left for a file change entry with no changes, since any command would have given a count.
    if (isLive(steps))
        return QStringLiteral("Working…");
    return worked ? QStringLiteral("Worked") : QStringLiteral("Thought for a moment");
}

// The context must not be null, as the open state is read from it without a check.
TaskCard::TaskCard(QList<TimelineEntry> steps, QString blockId, TranscriptContext *context, QWidget *parent)
    : QWidget(parent), m_blockId(std::move(blockId)), m_context(context), m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(8);
    m_steps = std::move(steps);
    // Runs after m_steps is set, which it reads, and before setSteps(), so the first rebuild
    // already knows that the card is open and makes the folded rows.
    openOnFailure();
    setSteps(m_steps);
    // setSteps() and refresh() do not look for failures themselves, so a command that fails later
    // opens the card through this callback.
    new OnScreenWatcher(this, [this] {
        if (openOnFailure())
            refresh();
    });
}

// Stores the open state at the first failed command, even over a stored closed one. Returns true
// only if the card was closed before, so the caller refreshes just when something changed.
bool TaskCard::openOnFailure()
{
    for (const TimelineEntry &entry : foldable(m_steps)) {
        const auto *command = entry.as<CommandEntry>();
        if (command && exitedWithFailure(*command)) {
            const bool opened = !isExpanded();
            m_context->expanded.insert(m_blockId, true);
            return opened;
        }
    }
    return false;
}

bool TaskCard::isExpanded() const { return m_context->expanded.value(m_blockId, false); }

// The choice is stored even while a live step holds the card open; closing it then shows once the
// work ends.
void TaskCard::setExpanded(bool expanded)
{
    m_context->expanded.insert(m_blockId, expanded);
    refresh();
}

bool TaskCard::foldListShown() const { return m_foldList && !m_foldList->isHidden(); }

void TaskCard::setSteps(QList<TimelineEntry> steps)
{
    m_steps = std::move(steps);
    rebuild();
    // A step kept from the old list would otherwise be connected twice and refresh the card twice
    // for each change.
    for (const auto &connection : m_connections)
        disconnect(connection);
    m_connections.clear();
    for (const TimelineEntry &entry : m_steps)
        m_connections << connect(entry.object(), &TimelineEntryObject::changed, this, &TaskCard::refresh);
}

// Reuses rows by entry, deletes those left over and fills the layouts anew. It ends in refresh()
// for the header and the list.
void TaskCard::rebuild()
{
    const QList<TimelineEntry> folded = foldable(m_steps);
    const QList<TimelineEntry> visible = alwaysVisible(m_steps);

    // Rows are kept by their entry object across a rebuild.
    QHash<TimelineEntryObject *, QWidget *> old;
    for (const Shown &shown : std::as_const(m_folded))
        old.insert(shown.entry, shown.row);
    for (const Shown &shown : std::as_const(m_visible))
        old.insert(shown.entry, shown.row);
    // Takes the row out of old, so what stays there has no step any more. A kept row may change
    // parent, as when a second foldable step brings in the header and the first moves into the
    // list.
    auto take = [&](const TimelineEntry &entry, QWidget *parent) -> QWidget * {
        QWidget *row = old.take(entry.object());
        if (!row)
            row = makeStepRow(entry, m_context, parent);
        else
            row->setParent(parent);
        return row;
    };

    // A single foldable step is shown directly, as a header over one row would save no space.
    const bool headed = folded.size() >= 2;
    // The rows under a closed header are built when it first opens.
    const bool buildFolded = !headed || m_foldRowsBuilt || isExpanded() || isLive(m_steps);
    // Set before the closing refresh(), which calls rebuild() again for an open card while this is
    // false.
    if (headed && buildFolded)
        m_foldRowsBuilt = true;
    if (headed && !m_header) {
        m_header = new DisclosureHeader(QString(), Fonts::style(TextStyle::caption, QFont::Medium), this,
                                        DisclosureHeader::Chevron::leading);
        connect(m_header, &DisclosureHeader::clicked, this, [this] { setExpanded(!isExpanded()); });
        m_foldList = new QWidget(this);
        m_foldList->setObjectName(QStringLiteral("task-card.fold-list"));
        m_foldList->hide();
        m_foldLayout = new QVBoxLayout(m_foldList);
        m_foldLayout->setContentsMargins(15, 0, 0, 0);
        m_foldLayout->setSpacing(7);
    }

    QList<Shown> nextFolded;
    QList<Shown> nextVisible;
    QWidget *foldParent = headed ? m_foldList : this;
    if (buildFolded) {
        for (const TimelineEntry &entry : folded)
            if (QWidget *row = take(entry, foldParent))
                nextFolded.append({entry.object(), row});
    }
    for (const TimelineEntry &entry : visible)
        if (QWidget *row = take(entry, this))
            nextVisible.append({entry.object(), row});
    for (QWidget *gone : std::as_const(old))
        delete gone;
    m_folded = nextFolded;
    m_visible = nextVisible;

    // Deletes only the layout items; the row widgets belong to their parent and are added again
    // below.
    while (m_layout->count() > 0)
        delete m_layout->takeAt(0);
    if (headed) {
        while (m_foldLayout->count() > 0)
            delete m_foldLayout->takeAt(0);
        m_layout->addWidget(m_header);
        for (const Shown &shown : std::as_const(m_folded))
            m_foldLayout->addWidget(shown.row);
        m_layout->addWidget(m_foldList);
    } else {
        for (const Shown &shown : std::as_const(m_folded))
            m_layout->addWidget(shown.row);
    }
    for (const Shown &shown : std::as_const(m_visible))
        m_layout->addWidget(shown.row);
    // Under a parent not shown yet a row shows with it; a row new to a shown
    // parent starts at the parent's width.
    auto showRow = [](QWidget *row) {
        QWidget *parent = row->parentWidget();
        if (row->isHidden() && parent->isVisible()) {
            row->resize(parent->width(), row->height());
            row->show();
        }
    };
    for (const Shown &shown : std::as_const(m_folded))
        showRow(shown.row);
    for (const Shown &shown : std::as_const(m_visible))
        showRow(shown.row);
    refresh();
}

// Without a header nothing here needs an update, as the rows stand in the card directly.
void TaskCard::refresh()
{
    if (!m_header)
        return;
    const bool live = isLive(m_steps);
    // Live work opens the list without storing that, so the list returns to the stored state when
    // the work ends.
    const bool open = isExpanded() || live;
    // rebuild() makes the missing rows and calls refresh() itself, so there is nothing left to do
    // after it.
    if (open && !m_foldRowsBuilt) {
        rebuild();
        return;
    }
    m_header->setText(summary(m_steps));
    m_header->setOpen(open);
    m_header->setBusy(live);
    // Entries can change often during a run; only a real switch between open and shut starts the
    // animation.
    if (open != m_listOpen) {
        m_listOpen = open;
        animateDisclosure(m_foldList, open, [this] { m_foldList->hide(); });
    }
    updateGeometry();
}

// Folded rows come first and are included even while the list is shut, provided they have been
// built.
QList<QWidget *> TaskCard::rows() const
{
    QList<QWidget *> rows;
    for (const Shown &shown : m_folded)
        rows << shown.row;
    for (const Shown &shown : m_visible)
        rows << shown.row;
    return rows;
}

} // namespace quelvar
