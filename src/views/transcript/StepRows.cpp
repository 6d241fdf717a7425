/*
 * Draws the steps of a transcript: a card that folds work steps under one summary line, and rows
 * for reasoning, commands, file edits, notes, errors and approvals. A factory turns an entry into
 * its row; the row then listens to the entry's signals and reads it again when it changes. Whether
 * a card or row is open is kept in the shared context under its id, not in the widget, so the
 * choice outlasts a widget that is deleted and built again. Failed commands write themselves open
 * there, both at construction and when they come back on screen. Cards and command rows open and
 * close through one shared height animation.
 */
#include "views/transcript/StepRows.h"

#include "protocol/Text.h"
#include "services/OutputSpill.h"
#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Motion.h"
#include "theme/Symbols.h"
#include "views/components/ColoredTextLabel.h"
#include "views/components/DiffGlance.h"
#include "views/components/DiffStatsCache.h"
#include "views/components/GlossCache.h"
#include "views/components/Pill.h"
#include "views/transcript/AssistantView.h"
#include "views/transcript/HoverToolButton.h"
#include "views/sheets/DiffSheets.h"
#include "views/transcript/RoleLabel.h"
#include "views/transcript/Spinner.h"

#include <QApplication>
#include <QClipboard>
#include <QEnterEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace quelvar {

namespace {

constexpr int iconBox = 13;

// A pixmap cannot tell which symbol it shows, so the name is stored beside it.
// `CommandRow::refreshHeader` compares that name and `FileChangeRow::pathLines` reads it, so the
// two must be set together, as `setSymbol` does.
QLabel *symbolLabel(const QString &symbol, int size, const ThemeColor &color, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setFixedWidth(iconBox);
    label->setAlignment(Qt::AlignCenter);
    label->setPixmap(Symbols::pixmap(symbol, size, color, parent ? parent->devicePixelRatioF() : 1.0));
    label->setProperty("symbol", symbol);
    return label;
}

void setSymbol(QLabel *label, const QString &symbol, int size, const ThemeColor &color)
{
    label->setPixmap(Symbols::pixmap(symbol, size, color, label->devicePixelRatioF()));
    label->setProperty("symbol", symbol);
}

// "+12  −3" with the counts coloured; empty without counts.
QString statsText(const std::optional<DiffCounts> &counts)
{
    if (!counts)
        return {};
    // Counts of 12 and 3 give "+12  −3", with a true minus sign rather than a hyphen.
    return u'+' + QString::number(counts->first) + QStringLiteral("  \u2212") + QString::number(counts->second);
}

QString statsHtml(const std::optional<DiffCounts> &counts)
{
    if (!counts)
        return {};
    return QStringLiteral("<span style=\"color:%1\">+%2</span>&nbsp;&nbsp;<span style=\"color:%3\">\u2212%4</span>")
        .arg(Brand::success().name())
        .arg(counts->first)
        .arg(Brand::danger().name())
        .arg(counts->second);
}

QLabel *statsLabel(QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setTextFormat(Qt::RichText);
    label->setFont(Fonts::monospaced(11, QFont::Medium));
    label->hide();
    return label;
}

// Without counts both texts become empty and the label hides. The rows' `diffStatsText` tests that
// hidden state and then reads the "plain" property, so the markup never has to be parsed.
void showStats(QLabel *label, const std::optional<DiffCounts> &counts)
{
    label->setText(statsHtml(counts));
    label->setProperty("plain", statsText(counts));
    label->setVisible(counts.has_value());
}

QPushButton *linkButton(const QString &text, TextStyle style, QWidget *parent)
{
    auto *button = new QPushButton(text, parent);
    button->setFlat(true);
    button->setFont(Fonts::style(style));
    button->setCursor(Qt::PointingHandCursor);
    QPalette palette = button->palette();
    palette.setColor(QPalette::ButtonText, Brand::accent());
    button->setPalette(palette);
    button->setStyleSheet(QStringLiteral("QPushButton { border: none; padding: 0 2px; }"));
    button->setAccessibleName(text);
    return button;
}

void copyToClipboard(const QString &text)
{
    QClipboard *clipboard = QApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}

// Returned by reference so that `setOutputsFolderForTesting` can replace the value. The one static
// is shared by all command rows; while it is empty, `copyFullOutput` uses the folder from
// `OutputSpill`.
std::optional<QString> &outputsFolderOverride()
{
    static std::optional<QString> folder;
    return folder;
}

// A missing exit code counts as no failure, so a running command gives false, and so does code 0.
// Any other code, negative ones included, gives true.
bool exitedWithFailure(const CommandEntry &command) { return command.exitCode() && *command.exitCode() != 0; }

// Runs a function each time its widget comes on screen: shown again after it
// was hidden, itself or with its parent (not when the window is restored).
class OnScreenWatcher final : public QObject {
public:
    // The watcher is a child of the widget it watches and dies with it, so the callback may
    // capture that widget without outliving it.
    OnScreenWatcher(QWidget *widget, std::function<void()> arrived)
        : QObject(widget), m_arrived(std::move(arrived))
    {
        widget->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *, QEvent *event) override
    {
        // Spontaneous events come from the window system and are skipped. The flag pairs the rest:
        // hide then show runs the callback, while a second show with no hide between does not. The
        // first show runs it too, as the flag starts false.
        if (event->type() == QEvent::Hide && !event->spontaneous())
            m_shown = false;
        else if (event->type() == QEvent::Show && !event->spontaneous() && !m_shown) {
            m_shown = true;
            m_arrived();
        }
        // The event goes on to the widget as usual. A filter runs ahead of the widget's own
        // handler, so the callback has finished before `showEvent` is called.
        return false;
    }

private:
    std::function<void()> m_arrived;
    bool m_shown = false;
};

} // namespace

// Opens or closes `content` by moving its maximum height. `closed` runs once a close is complete,
// or at once when nothing is animated, and it is where the caller hides or deletes the content. It
// does not run for an opening, nor for a close that another toggle interrupts.
void animateDisclosure(QWidget *content, bool open, const std::function<void()> &closed)
{
    // Toggled again while it moves, it goes on from the height it has.
    auto *moving = content->findChild<QVariantAnimation *>(QStringLiteral("disclosure"), Qt::FindDirectChildrenOnly);
    const bool wasMoving = moving != nullptr;
    // Deleting a running animation does not emit its finished signal, so the `closed` callback of
    // an interrupted close is dropped and cannot hide content that is opening again.
    delete moving;
    const QWidget *parent = content->parentWidget();
    if (!Motion::enabled() || !parent || !parent->isVisible() || (!open && content->isHidden())) {
        // An animation deleted above may have left the height capped halfway, so the cap is lifted
        // on this path as well.
        content->setMaximumHeight(QWIDGETSIZE_MAX);
        if (open)
            content->show();
        else
            closed();
        return;
    }
    // A fresh opening starts from 0; a close or an interrupted move starts from the present
    // height. Content 200 high that is closed and then reopened at 80 goes from 80 back to 200
    // without a jump.
    const int from = wasMoving || !open ? content->height() : 0;
    int to = 0;
    if (open) {
        // Hidden content may not have been laid out yet, so its own width says little; the
        // parent's width is used to work out how high wrapped text will be.
        const int width = content->isHidden() ? parent->width() : content->width();
        to = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
    }
    // The cap comes before the show, otherwise the content could appear at full height for a
    // moment before it starts to grow.
    content->setMaximumHeight(from);
    content->show();
    auto *animation = new QVariantAnimation(content);
    animation->setObjectName(QStringLiteral("disclosure"));
    animation->setDuration(int(Motion::disclosure.count()));
    animation->setEasingCurve(Motion::disclosureCurve);
    animation->setStartValue(from);
    // A widget without a layout can report a size hint of -1, which must not become a height.
    animation->setEndValue(std::max(to, 0));
    QObject::connect(animation, &QVariantAnimation::valueChanged, content,
                     [content](const QVariant &value) { content->setMaximumHeight(value.toInt()); });
    QObject::connect(animation, &QVariantAnimation::finished, content, [content, open, closed] {
        // The cap goes once the move ends, so content that grows later, such as new output, is not
        // cut off. It is lifted before `closed` runs, because that callback may dispose of the
        // content.
        content->setMaximumHeight(QWIDGETSIZE_MAX);
        if (!open)
            closed();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// ---- dispatch

QWidget *makeStepRow(const TimelineEntry &entry, TranscriptContext *context, QWidget *parent)
{
    switch (entry.kind()) {
    case TimelineEntry::Kind::assistant:
        return new NarrationRow({entry.shared<AssistantEntry>()}, {}, parent);
    case TimelineEntry::Kind::reasoning:
        return new ReasoningRow(entry.shared<ReasoningEntry>(), context, parent);
    case TimelineEntry::Kind::command:
        return new CommandRow(entry.shared<CommandEntry>(), context, parent);
    case TimelineEntry::Kind::fileChange:
        return new FileChangeRow(entry.shared<FileChangeEntry>(), parent);
    case TimelineEntry::Kind::note:
        return new NoteRow(entry.shared<NoteEntry>(), parent);
    case TimelineEntry::Kind::error:
        return new ErrorRow(entry.shared<ErrorEntry>(), parent);
    case TimelineEntry::Kind::approval:
        return new ApprovalRow(entry.shared<ApprovalEntry>(), context, parent);
    case TimelineEntry::Kind::user:
    case TimelineEntry::Kind::subagent:
        // No row exists for these kinds. `TaskCard::rebuild` tests for null and leaves such
        // entries out.
        return nullptr;
    }
    return nullptr;
}

// ---- disclosure header

DisclosureHeader::DisclosureHeader(const QString &symbol, const QFont &font, QWidget *parent, Chevron chevron)
    : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 1, 0, 1);
    row->setSpacing(6);
    m_chevron = symbolLabel(QStringLiteral("chevron.right"), 9, ColorRole::textTertiary, this);
    m_chevron->setObjectName(QStringLiteral("disclosure.chevron"));
    if (chevron == Chevron::leading)
        row->addWidget(m_chevron);
    if (!symbol.isEmpty()) {
        // With an empty symbol no label is made. `CommandRow` relies on that: it passes none and
        // inserts its own icon, which it can change later.
        m_symbol = symbolLabel(symbol, 11, ColorRole::textTertiary, this);
        row->addWidget(m_symbol);
    }
    m_text = new MiddleElidedLabel(QString(), font, ColorRole::textTertiary, this);
    m_text->setObjectName(QStringLiteral("disclosure.text"));
    row->addWidget(m_text);
    m_spinner = new Spinner(10, this);
    m_spinner->setObjectName(QStringLiteral("disclosure.spinner"));
    m_spinner->hide();
    row->addWidget(m_spinner);
    if (chevron == Chevron::trailing)
        row->addWidget(m_chevron);
    row->addStretch(1);
}

// The accessible name follows the full text, so a screen reader gets all of it even when the label
// elides the middle.
void DisclosureHeader::setText(const QString &text)
{
    m_text->setFullText(text);
    setAccessibleName(text);
}

QString DisclosureHeader::text() const { return m_text->fullText(); }

void DisclosureHeader::setOpen(bool open)
{
    // The owners call this on every change of their entries; returning early spares drawing the
    // same chevron again.
    if (open == m_open)
        return;
    m_open = open;
    setSymbol(m_chevron, open ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"), 9,
              ColorRole::textTertiary);
}

void DisclosureHeader::setBusy(bool busy) { m_spinner->setVisible(busy); }

// Tests the spinner's own hidden flag rather than whether it can be seen, so a busy header still
// reports true while a parent is hidden.
bool DisclosureHeader::isBusy() const { return !m_spinner->isHidden(); }

void DisclosureHeader::mousePressEvent(QMouseEvent *event)
{
    QWidget::mousePressEvent(event);
    // Set again on every press: pressing another button while the left one is held makes it false,
    // and the click is called off.
    m_pressed = event->button() == Qt::LeftButton;
}

void DisclosureHeader::mouseReleaseEvent(QMouseEvent *event)
{
    QWidget::mouseReleaseEvent(event);
    // Only the primary button toggles, pressed and released over the header;
    // the other buttons leave it as it is.
    const bool click = m_pressed && event->button() == Qt::LeftButton;
    if (event->button() == Qt::LeftButton)
        m_pressed = false;
    // Letting go outside the header cancels the click. The pressed flag is already cleared by now,
    // so a slot that changes the header meets no leftover press.
    if (click && rect().contains(event->position().toPoint()))
        emit clicked();
}

void DisclosureHeader::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        emit clicked();
        // A key handled here stays accepted and does not reach the parent, so Space does not also
        // scroll a view around it. Other keys go to `QWidget`, which passes them up.
        return;
    }
    QWidget::keyPressEvent(event);
}

void DisclosureHeader::paintEvent(QPaintEvent *)
{
    if (!hasFocus())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Theme::color(ColorRole::accent, 0.6), 1));
    // The half-pixel inset centres the one-pixel pen on whole pixels and keeps the outline inside
    // the widget.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
}

void DisclosureHeader::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    // The ring is drawn only with focus, so gaining or losing focus needs a repaint.
    update();
}

void DisclosureHeader::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    update();
}

// ---- task card

QList<TimelineEntry> TaskCard::foldable(const QList<TimelineEntry> &steps)
{
    // This and `alwaysVisible` split the steps in two, each keeping the original order. Their case
    // lists must stay the same: a kind named in just one of them would show up twice or not at
    // all.
    QList<TimelineEntry> out;
    for (const TimelineEntry &entry : steps) {
        switch (entry.kind()) {
        case TimelineEntry::Kind::assistant:
        case TimelineEntry::Kind::reasoning:
        case TimelineEntry::Kind::command:
        case TimelineEntry::Kind::fileChange:
            out << entry;
            break;
        default:
            break;
        }
    }
    return out;
}

QList<TimelineEntry> TaskCard::alwaysVisible(const QList<TimelineEntry> &steps)
{
    QList<TimelineEntry> out;
    for (const TimelineEntry &entry : steps) {
        switch (entry.kind()) {
        case TimelineEntry::Kind::assistant:
        case TimelineEntry::Kind::reasoning:
        case TimelineEntry::Kind::command:
        case TimelineEntry::Kind::fileChange:
            break;
        default:
            // Notes, errors and approvals end up here and stay in sight while the card is closed.
            // User and subagent entries do as well, but `makeStepRow` gives them no row.
            out << entry;
            break;
        }
    }
    return out;
}

// Reasoning that streams or a command that runs makes the card live; an assistant entry does not,
// even while its text is still arriving.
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

// Sums up the foldable steps in one line. Two commands glossed "Read a.txt" and "Write b.txt" plus
// a file change with two files count as 2 commands, 1 read and 3 edits: "Ran 2 commands, read a
// file, edited 3 files".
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
            // Reads and edits are told by the first word of the gloss title, so these prefixes
            // depend on its wording. Such a command counts twice, once as a command and once as
            // what it did.
            const QString title = GlossCache::summarize(command->command()).title;
            if (title.startsWith(QStringLiteral("Read ")))
                ++reads;
            else if (title.startsWith(QStringLiteral("Write ")) || title.startsWith(QStringLiteral("Edit ")))
                ++edits;
        } else if (const auto *change = entry.as<FileChangeEntry>()) {
            // Counts the files in the change, not the entry: one entry with three files adds 3.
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
        // The parts start in lower case so they can follow a comma; only the first letter of the
        // joined line is raised. The text has at least one part here, so index 0 exists.
        text[0] = text[0].toUpper();
        return text;
    }
    // Reached without commands, reads or edits, so being live here means streaming reasoning.
    if (isLive(steps))
        return QStringLiteral("Working…");
    // "Worked" is left for a file change that lists no files; a command would already have
    // produced a part above.
    return worked ? QStringLiteral("Worked") : QStringLiteral("Thought for a moment");
}

// The order matters: `openOnFailure` reads `m_steps`, and it has to mark the card open before
// `setSteps` builds the rows, because the rows under a closed header are not built.
TaskCard::TaskCard(QList<TimelineEntry> steps, QString blockId, TranscriptContext *context, QWidget *parent)
    : QWidget(parent), m_blockId(std::move(blockId)), m_context(context), m_layout(new QVBoxLayout(this))
{
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(8);
    m_steps = std::move(steps);
    openOnFailure();
    setSteps(m_steps);
    // A command that fails while the card is in view does not open it there and then. The check
    // runs when the card next comes on screen, and it also reopens a failed card the user had
    // closed.
    new OnScreenWatcher(this, [this] {
        if (openOnFailure())
            refresh();
    });
}

bool TaskCard::openOnFailure()
{
    for (const TimelineEntry &entry : foldable(m_steps)) {
        const auto *command = entry.as<CommandEntry>();
        if (command && exitedWithFailure(*command)) {
            // The return value says whether the card was closed until now, so the watcher
            // refreshes only on a real change.
            const bool opened = !isExpanded();
            m_context->expanded.insert(m_blockId, true);
            return opened;
        }
    }
    return false;
}

// An id the context has no value for counts as closed. The card needs a context: unlike the
// reasoning and command rows, it does not accept null.
bool TaskCard::isExpanded() const { return m_context->expanded.value(m_blockId, false); }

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
    // The old connections go before new ones are made. An entry present in both lists would
    // otherwise call `refresh` twice for each change.
    for (const auto &connection : m_connections)
        disconnect(connection);
    m_connections.clear();
    for (const TimelineEntry &entry : m_steps)
        m_connections << connect(entry.object(), &TimelineEntryObject::changed, this, &TaskCard::refresh);
}

// Matches the rows to the present steps: reuses the rows of entries still there, makes new ones,
// deletes the rest, then fills the layouts anew. Reuse keeps what lives in a row, such as a
// command panel's scroll position.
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
    auto take = [&](const TimelineEntry &entry, QWidget *parent) -> QWidget * {
        // Taking the row out of the table marks it as used; whatever is left in the table at the
        // end belongs to no row list any more.
        QWidget *row = old.take(entry.object());
        if (!row)
            row = makeStepRow(entry, m_context, parent);
        else
            row->setParent(parent);
        return row;
    };

    // A single foldable step is shown bare, since a header over one row would save nothing. When a
    // second arrives, the first row moves from the card into the fold list.
    const bool headed = folded.size() >= 2;
    // The rows under a closed header are built when it first opens.
    const bool buildFolded = !headed || m_foldRowsBuilt || isExpanded() || isLive(m_steps);
    // Once set it is not cleared, so closing the card later keeps the rows and further rebuilds go
    // on updating them.
    if (headed && buildFolded)
        m_foldRowsBuilt = true;
    if (headed && !m_header) {
        m_header = new DisclosureHeader(QString(), Fonts::style(TextStyle::caption, QFont::Medium), this,
                                        DisclosureHeader::Chevron::leading);
        connect(m_header, &DisclosureHeader::clicked, this, [this] { setExpanded(!isExpanded()); });
        m_foldList = new QWidget(this);
        m_foldList->setObjectName(QStringLiteral("task-card.fold-list"));
        // Starts hidden; `refresh`, called at the end of the rebuild, opens it if the card is open
        // or live.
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
    // Besides the rows of removed steps, this deletes a lone row shown bare before, when a second
    // step brings in a header that stays closed. It is made again on the first opening.
    for (QWidget *gone : std::as_const(old))
        delete gone;
    m_folded = nextFolded;
    m_visible = nextVisible;

    // Deleting a layout item leaves its widget alone, so the layouts can be emptied and refilled
    // in the new order without losing a row.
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
        // Moving a widget to another parent hides it, so reused rows need this as much as new ones
        // do.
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

// Brings the header and the fold list in line with the steps. It runs after a rebuild, on a toggle
// and on every change of an entry; without a header there is nothing to fold.
void TaskCard::refresh()
{
    if (!m_header)
        return;
    const bool live = isLive(m_steps);
    // Live work holds the card open without writing that to the context, so when the work ends the
    // card returns to what the user or a failure last stored.
    const bool open = isExpanded() || live;
    // Under a header, `rebuild` makes the missing rows, sets the flag and ends with a call to
    // `refresh`, so this pass has nothing more to do.
    if (open && !m_foldRowsBuilt) {
        rebuild();
        return;
    }
    m_header->setText(summary(m_steps));
    m_header->setOpen(open);
    m_header->setBusy(live);
    // Entry changes arrive often while a command runs. Comparing with the last state starts the
    // animation on a real change and not again on each signal.
    if (open != m_listOpen) {
        m_listOpen = open;
        animateDisclosure(m_foldList, open, [this] { m_foldList->hide(); });
    }
    updateGeometry();
}

QList<QWidget *> TaskCard::rows()
{
    if (!m_foldRowsBuilt && m_header) {
        // The flag must be set first, because `rebuild` reads it to decide whether to make the
        // rows of a closed card. The list returned has the folded rows first and then the visible
        // ones, not the order of the steps.
        m_foldRowsBuilt = true;
        rebuild();
    }
    QList<QWidget *> rows;
    for (const Shown &shown : m_folded)
        rows << shown.row;
    for (const Shown &shown : m_visible)
        rows << shown.row;
    return rows;
}

// ---- reasoning

ReasoningRow::ReasoningRow(std::shared_ptr<ReasoningEntry> entry, TranscriptContext *context, QWidget *parent)
    : QWidget(parent), m_entry(std::move(entry)), m_context(context)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    m_header = new DisclosureHeader(QStringLiteral("brain"), Fonts::style(TextStyle::caption, QFont::Medium), this);
    connect(m_header, &DisclosureHeader::clicked, this, [this] { setExpanded(!isExpanded()); });
    column->addWidget(m_header);
    m_text = new RoleLabel(QString(), Fonts::style(TextStyle::caption), ColorRole::textTertiary, this);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_text->setContentsMargins(2, 0, 0, 0);
    column->addWidget(m_text);
    connect(m_entry.get(), &ReasoningEntry::changed, this, &ReasoningRow::refresh);
    refresh();
}

QString ReasoningRow::label() const { return m_header->text(); }

// Without a context there is nowhere to keep the state, so the row counts as closed and
// `setExpanded` has no effect on it.
bool ReasoningRow::isExpanded() const { return m_context && m_context->expanded.value(m_entry->id(), false); }

void ReasoningRow::setExpanded(bool expanded)
{
    if (m_context)
        m_context->expanded.insert(m_entry->id(), expanded);
    refresh();
}

void ReasoningRow::refresh()
{
    m_header->setText(m_entry->isStreaming() ? QStringLiteral("Thinking…") : QStringLiteral("Thought for a moment"));
    m_header->setOpen(isExpanded());
    m_text->setVisible(isExpanded());
    // Text that streams in while the row is closed is not laid out. Nothing is lost, as opening
    // the row comes through here and sets the whole text.
    if (isExpanded())
        m_text->setText(m_entry->text());
}

// ---- command

void CommandRow::setOutputsFolderForTesting(std::optional<QString> folder)
{
    // Applies to the whole process, so a test has to pass an empty optional afterwards to get the
    // normal folder back.
    outputsFolderOverride() = std::move(folder);
}

// Returns the end of the output and how many earlier lines were left out. With a line limit of 3,
// "a\nb\nc\nd" has 4 pieces: the third line feed from the end comes right after "a", so "b\nc\nd"
// is shown with 1 hidden. A final line feed counts as starting one more, empty, piece.
CommandRow::DisplayOutput CommandRow::displayOutput(const QString &output)
{
    auto lastPieces = [](QStringView text, qsizetype keep, qsizetype *pieceCount) {
        // Walks back over at most `keep` line feeds.
        qsizetype found = 0;
        qsizetype start = 0;
        for (qsizetype i = text.size() - 1; i >= 0; --i) {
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
        // The character limit cuts first and may cut inside a line, so the first line shown can be
        // incomplete; the line limit is then applied to what remains.
        const QString tail = text::graphemeSuffix(output, characterLimit);
        qsizetype kept = 0;
        const QString shown = lastPieces(tail, lineLimit, &kept).toString();
        const qsizetype lines = output.count(u'\n') + 1;
        // Hidden lines are counted against the whole output. A single line over the limit gives 1
        // - 1 = 0, which is raised to 1 so that the notice still tells that something is missing.
        return {shown, int(std::max<qsizetype>(lines - kept, 1))};
    }
    const qsizetype pieces = output.count(u'\n') + 1;
    if (pieces <= lineLimit)
        return {output, 0};
    qsizetype kept = 0;
    return {lastPieces(output, lineLimit, &kept).toString(), int(pieces - lineLimit)};
}

CommandRow::CommandRow(std::shared_ptr<CommandEntry> entry, TranscriptContext *context, QWidget *parent)
    : QWidget(parent), m_entry(std::move(entry)), m_context(context)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    m_header = new DisclosureHeader(QString(), Fonts::system(12, QFont::Medium), this);
    // Holds because `DisclosureHeader` gives itself a `QHBoxLayout`; another layout there would
    // break this cast.
    auto *headerRow = static_cast<QHBoxLayout *>(m_header->layout());
    // Icon, title, diff size, status mark, chevron.
    m_icon = symbolLabel(GlossCache::summarize(m_entry->command()).icon, int(Fonts::size(TextStyle::caption2)),
                         ColorRole::textTertiary, m_header);
    m_icon->setObjectName(QStringLiteral("command.icon"));
    // The fixed positions count on the title being the header's first item. Inserting at 0, 2, 3
    // and 4 in this order gives icon, title, counts, pill, failure mark, then the spinner.
    headerRow->insertWidget(0, m_icon);
    m_stats = statsLabel(m_header);
    m_stats->setObjectName(QStringLiteral("command.stats"));
    headerRow->insertWidget(2, m_stats);
    m_pill = new Pill(QString(), QString(), ColorRole::textTertiary, m_header);
    m_pill->setObjectName(QStringLiteral("command.pill"));
    m_pill->hide();
    headerRow->insertWidget(3, m_pill);
    m_failed = symbolLabel(QStringLiteral("xmark.circle.fill"), int(Fonts::size(TextStyle::caption)), ColorRole::danger,
                           m_header);
    m_failed->setObjectName(QStringLiteral("command.failed"));
    m_failed->hide();
    headerRow->insertWidget(4, m_failed);
    connect(m_header, &DisclosureHeader::clicked, this, [this] { setExpanded(!isExpanded()); });
    column->addWidget(m_header);

    // The header follows every change, while the panel is refreshed only if it exists, so a closed
    // row does no work for arriving output.
    connect(m_entry.get(), &CommandEntry::changed, this, [this] {
        refreshHeader();
        if (m_panel)
            refreshPanel();
    });
    // A failed command is marked open before the header is drawn and the panel decision is made.
    // The panel is then built straight away, without the opening animation.
    openOnFailure();
    refreshHeader();
    if (isExpanded())
        buildPanel();
    new OnScreenWatcher(this, [this] {
        if (openOnFailure())
            setExpanded(true);
    });
}

// Returns true only when it turned a closed row open. That keeps the watcher from running the
// opening again for a row that is already open.
bool CommandRow::openOnFailure()
{
    if (!m_context || !exitedWithFailure(*m_entry) || isExpanded())
        return false;
    m_context->expanded.insert(m_entry->id(), true);
    return true;
}

bool CommandRow::isExpanded() const { return m_context && m_context->expanded.value(m_entry->id(), false); }

void CommandRow::setExpanded(bool expanded)
{
    if (m_context)
        m_context->expanded.insert(m_entry->id(), expanded);
    // The panel has to exist before the animation, which measures its content to find the target
    // height.
    if (expanded && !m_panel)
        buildPanel();
    if (m_panel) {
        // The panel is thrown away after closing, and the null pointers tell the getters and the
        // change handler that it is gone. If the row is opened again during the close, this
        // callback is dropped and the same panel grows back.
        animateDisclosure(m_panel, expanded, [this] {
            // Called from the panel's own animation: deleted once that returns.
            m_panel->hide();
            m_panel->deleteLater();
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

QString CommandRow::diffStatsText() const { return m_stats->isHidden() ? QString() : m_stats->property("plain").toString(); }

// `refreshHeader` shows at most one of the three marks, so the order of these tests does not
// decide anything by itself. A command that ended with code 0 has no mark and gives an empty
// string.
QString CommandRow::statusMark() const
{
    if (m_header->isBusy())
        return QStringLiteral("spinner");
    if (!m_pill->isHidden())
        return QStringLiteral("pill:") + m_pill->text();
    if (!m_failed->isHidden())
        return QStringLiteral("failed");
    return {};
}

QString CommandRow::statusToolTip() const { return m_failed->isHidden() ? QString() : m_failed->toolTip(); }

void CommandRow::refreshHeader()
{
    const QString command = m_entry->command();
    const CommandSummary gloss = GlossCache::summarize(command);
    // Output changes come through here too; comparing names avoids drawing the same icon again
    // each time.
    if (m_icon->property("symbol").toString() != gloss.icon)
        setSymbol(m_icon, gloss.icon, int(Fonts::size(TextStyle::caption2)), ColorRole::textTertiary);
    m_header->setText(command.isEmpty() ? QStringLiteral("Run command") : gloss.title);
    // Counts wait for the exit code, so the growing output of a running command is not examined
    // for a diff on every change.
    showStats(m_stats, m_entry->exitCode() ? DiffStatsCache::stats(m_entry->id(), m_entry->output()) : std::nullopt);
    const auto &code = m_entry->exitCode();
    // An exit code outweighs the running state. That leaves three cases: running shows the
    // spinner, no code and not running shows the status in the pill, and a non-zero code shows the
    // failure mark.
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

namespace {

// The command panel's inset background.
class InsetPanel final : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), 7, 7);
        p.fillPath(path, Theme::color(ColorRole::surfaceInset));
    }
};

// A line one pixel high between the command and its output; `refreshPanel` hides it when there is
// no output.
class Divider final : public QWidget {
public:
    explicit Divider(QWidget *parent) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), Theme::color(ColorRole::border, 0.6));
    }
};

// A frameless, unfilled box that scrolls `content` sideways, and down too
// when `vertical`.
void setUpTextBox(QScrollArea *box, QWidget *content, bool vertical)
{
    box->setFrameShape(QFrame::NoFrame);
    // Hands the content over to the scroll area, which from then on deletes it.
    box->setWidget(content);
    // The box fills its content by default: the panel shows through instead.
    content->setAutoFillBackground(false);
    // The content keeps its own size rather than the box's width, so long lines are scrolled
    // instead of squeezed. Callers must therefore size it with `adjustSize` after changing its
    // text.
    box->setWidgetResizable(false);
    box->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    box->setVerticalScrollBarPolicy(vertical ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    box->viewport()->setAutoFillBackground(false);
    box->setAutoFillBackground(false);
}

QScrollArea *textBox(QWidget *content, QWidget *parent)
{
    auto *box = new QScrollArea(parent);
    setUpTextBox(box, content, true);
    return box;
}

// The command line's box: scrolls its one line sideways, and is as tall as
// the line, plus the scroll bar while the line is wider than the box.
class LineBox final : public QScrollArea {
public:
    LineBox(QWidget *line, QWidget *parent) : QScrollArea(parent) { setUpTextBox(this, line, false); }

    void fit()
    {
        widget()->adjustSize();
        const bool wide = widget()->width() > width();
        setFixedHeight(widget()->height() + (wide ? horizontalScrollBar()->sizeHint().height() : 0));
    }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QScrollArea::resizeEvent(event);
        // The width decides whether the bar is needed. Setting the height may cause one more
        // resize, but at the same width it works out the same height, and it ends there.
        fit();
    }
};

// Sizes a box to its content, up to `maxHeight`, leaving room for a
// horizontal scroll bar when the content is wider.
void fitBox(QScrollArea *box, QWidget *content, int maxHeight)
{
    content->adjustSize();
    const int bar = box->horizontalScrollBar()->sizeHint().height();
    // The bar's height is added whether or not the bar shows. With a limit of 200 and a bar of 12,
    // content 100 high gives 112, and content 300 high gives 200 and scrolls down.
    box->setFixedHeight(std::min(maxHeight, content->height() + bar));
}

} // namespace

// Makes the panel and puts it at the end of the row's column. Call it only while `m_panel` is
// null, as both callers see to. The texts are left empty here and filled by `refreshPanel`.
void CommandRow::buildPanel()
{
    m_panel = new InsetPanel(this);
    m_panel->setObjectName(QStringLiteral("command.panel"));
    auto *stack = new QVBoxLayout(m_panel);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    m_commandLine = new QLabel(m_panel);
    m_commandLine->setTextFormat(Qt::PlainText);
    m_commandLine->setFont(Fonts::monospacedStyle(TextStyle::caption));
    m_commandLine->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_commandLine->setContentsMargins(8, 8, 8, 8);
    m_commandBox = new LineBox(m_commandLine, m_panel);
    m_commandBox->setObjectName(QStringLiteral("command.line"));
    stack->addWidget(m_commandBox);

    m_divider = new Divider(m_panel);
    stack->addWidget(m_divider);

    m_notice = new QWidget(m_panel);
    auto *noticeRow = new QHBoxLayout(m_notice);
    noticeRow->setContentsMargins(8, 6, 8, 0);
    noticeRow->setSpacing(8);
    m_noticeText = new RoleLabel(QString(), Fonts::style(TextStyle::caption2), ColorRole::textTertiary, m_notice);
    noticeRow->addWidget(m_noticeText);
    m_copy = linkButton(QStringLiteral("Copy full output"), TextStyle::caption2, m_notice);
    connect(m_copy, &QPushButton::clicked, this, &CommandRow::copyFullOutput);
    noticeRow->addWidget(m_copy);
    noticeRow->addStretch(1);
    stack->addWidget(m_notice);

    // Needs no parent, since the scroll area adopts it below. The margins sit on this holder
    // inside the box, so they scroll along with the text.
    m_outputHolder = new QWidget;
    auto *holderLayout = new QVBoxLayout(m_outputHolder);
    holderLayout->setContentsMargins(8, 8, 8, 8);
    m_output = new ColoredTextLabel({}, m_outputHolder);
    m_output->setSelectable(true);
    m_output->setFont(Fonts::monospacedStyle(TextStyle::caption));
    holderLayout->addWidget(m_output);
    // Scrolls both ways, so the newest output is always reachable.
    m_outputBox = textBox(m_outputHolder, m_panel);
    // Scrolling up turns following off, and returning to the very end turns it on again.
    connect(m_outputBox->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        m_followOutput = value >= m_outputBox->verticalScrollBar()->maximum();
    });
    stack->addWidget(m_outputBox);

    static_cast<QVBoxLayout *>(layout())->addWidget(m_panel);
    // Set before the first refresh, which reads it to decide whether to go to the end, so a new
    // panel starts at the latest output.
    m_followOutput = true;
    refreshPanel();
    m_panel->show();
}

void CommandRow::refreshPanel()
{
    m_commandLine->setText(QStringLiteral("$ ") + m_entry->command());
    // The box's height depends on the line's size, so it is fitted after the text is set.
    static_cast<LineBox *>(m_commandBox)->fit();
    const bool hasOutput = !m_entry->output().isEmpty();
    m_divider->setVisible(hasOutput);
    m_outputBox->setVisible(hasOutput);
    const DisplayOutput shown = displayOutput(m_entry->output());
    m_notice->setVisible(hasOutput && shown.elidedLines >= 1);
    // The number of lines shown is written out in this text and not taken from `lineLimit`, so a
    // change of the limit needs a change here.
    m_noticeText->setText(QStringLiteral("Showing the last 250 lines · %1 earlier lines hidden").arg(shown.elidedLines));
    if (!hasOutput)
        return;
    // If the shown part reads as a diff it keeps the diff's colours. Otherwise the whole text gets
    // one role, chosen by the exit code. Only the shortened text is looked at, not the full
    // output.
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
    // Read before the text changes: new text and a new height move the scroll bar, and its handler
    // may then overwrite the flag. The saved value decides, and the flag is put back after
    // scrolling.
    const bool wasFollowing = m_followOutput;
    m_output->setColoredText(text);
    m_output->adjustSize();
    fitBox(m_outputBox, m_outputHolder, outputMaxHeight);
    // While the command runs the box stays at its last line unless the user
    // scrolled up.
    if (wasFollowing) {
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

// Null while the notice is hidden, which is the case whenever the whole output is on show.
QAbstractButton *CommandRow::copyButton() const { return m_notice && !m_notice->isHidden() ? m_copy : nullptr; }

// Gives the text in the box, already cut to the limits; `copyFullOutput` goes to the entry for the
// rest.
QString CommandRow::shownOutput() const
{
    return m_outputBox && !m_outputBox->isHidden() ? m_output->coloredText().text : QString();
}

// Changes only when the output is not a diff, so read it together with `outputIsDiff`: for a diff
// it still holds an earlier value.
ColorRole CommandRow::outputRole() const { return m_outputRole; }

bool CommandRow::outputIsDiff() const { return m_outputDiff; }

void CommandRow::copyFullOutput()
{
    // Asks the entry for its full output instead of copying the label, and passes the folder for
    // spilled output. The default folder is looked up even when an override is set, as the
    // argument of `value_or` is evaluated first.
    copyToClipboard(m_entry->fullOutput(outputsFolderOverride().value_or(OutputSpill::outputsDir())));
}

// ---- file change

QString FileChangeRow::headerText(qsizetype count)
{
    // 1 gives "Edited 1 file"; 0 and 3 give "Edited 0 files" and "Edited 3 files".
    return QStringLiteral("Edited %1 file%2").arg(count).arg(count == 1 ? "" : "s");
}

std::pair<QString, ColorRole> FileChangeRow::mark(const QString &kind)
{
    if (kind == u"add")
        return {QStringLiteral("plus.circle.fill"), ColorRole::success};
    if (kind == u"delete")
        return {QStringLiteral("minus.circle.fill"), ColorRole::danger};
    // Any kind other than these two exact words, an empty one included, gets the neutral dot.
    return {QStringLiteral("circle.fill"), ColorRole::accent};
}

FileChangeRow::FileChangeRow(std::shared_ptr<FileChangeEntry> entry, QWidget *parent)
    : QWidget(parent), m_entry(std::move(entry))
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto *header = new QWidget(this);
    auto *row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(7);
    row->addWidget(symbolLabel(QStringLiteral("pencil.line"), int(Fonts::size(TextStyle::caption2)),
                               ColorRole::textTertiary, header));
    m_header = new RoleLabel(QString(), Fonts::system(12, QFont::Medium), ColorRole::textSecondary, header);
    row->addWidget(m_header);
    m_stats = statsLabel(header);
    row->addWidget(m_stats);
    m_viewDiff = linkButton(QStringLiteral("View diff"), TextStyle::caption, header);
    connect(m_viewDiff, &QPushButton::clicked, this, [this] { showDiff(); });
    row->addWidget(m_viewDiff);
    row->addStretch(1);
    column->addWidget(header);
    m_paths = new QWidget(this);
    m_pathLayout = new QVBoxLayout(m_paths);
    m_pathLayout->setContentsMargins(0, 0, 0, 0);
    m_pathLayout->setSpacing(6);
    column->addWidget(m_paths);
    connect(m_entry.get(), &FileChangeEntry::changed, this, &FileChangeRow::refresh);
    refresh();
}

void FileChangeRow::refresh()
{
    m_header->setText(headerText(m_entry->changes().size()));
    const std::optional<QString> &diff = m_entry->diff();
    showStats(m_stats, diff ? DiffStatsCache::stats(m_entry->id(), *diff) : std::nullopt);
    // An empty diff hides the link just as a missing one does, since there would be nothing to
    // read in the sheet.
    m_viewDiff->setVisible(diff && !diff->isEmpty());
    // The path lines are built anew on each change. Taking an item out of the layout does not
    // delete its widget, so both are deleted here; labels handed out earlier by `pathLabels` are
    // gone after this.
    while (QLayoutItem *item = m_pathLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const FileChange &change : m_entry->changes()) {
        auto *line = new QWidget(m_paths);
        auto *row = new QHBoxLayout(line);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(7);
        const auto [symbol, role] = mark(change.kind);
        row->addWidget(symbolLabel(symbol, 9, role, line));
        auto *path = new MiddleElidedLabel(change.path, Fonts::monospacedStyle(TextStyle::caption),
                                           ColorRole::textTertiary, line);
        // Ignoring the width hint keeps a long path from widening the whole row. With its stretch
        // the label takes the space left over and elides the path to fit.
        path->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        row->addWidget(path, 1);
        m_pathLayout->addWidget(line);
    }
    m_paths->setVisible(!m_entry->changes().isEmpty());
}

QString FileChangeRow::header() const { return m_header->text(); }

QString FileChangeRow::diffStatsText() const
{
    return m_stats->isHidden() ? QString() : m_stats->property("plain").toString();
}

QList<std::pair<QString, QString>> FileChangeRow::pathLines() const
{
    QList<std::pair<QString, QString>> lines;
    for (int i = 0; i < m_pathLayout->count(); ++i) {
        QWidget *line = m_pathLayout->itemAt(i)->widget();
        const auto labels = line->findChildren<QLabel *>();
        QString symbol;
        QString path;
        for (QLabel *label : labels) {
            // The symbol label is known by its "symbol" property and the path label by its type,
            // so a further label added to a line must not carry that property.
            if (label->property("symbol").isValid())
                symbol = label->property("symbol").toString();
            else if (auto *elided = dynamic_cast<MiddleElidedLabel *>(label))
                path = elided->fullText();
        }
        lines.append({symbol, path});
    }
    return lines;
}

QList<QLabel *> FileChangeRow::pathLabels() const
{
    QList<QLabel *> labels;
    for (QLabel *label : m_paths->findChildren<QLabel *>())
        if (dynamic_cast<MiddleElidedLabel *>(label))
            labels << label;
    return labels;
}

QWidget *FileChangeRow::showDiff()
{
    // While the row still holds a sheet, a further click returns that one instead of opening
    // another.
    if (m_sheet)
        return m_sheet;
    // The sheet gets the diff as it is now; this row does not pass later changes on to it.
    auto *sheet = new DiffTextSheet(QStringLiteral("Changes"), m_entry->diff().value_or(QString()), window());
    sheet->open();
    m_sheet = sheet;
    return sheet;
}

// ---- note and error

NoteRow::NoteRow(std::shared_ptr<NoteEntry> entry, QWidget *parent) : QWidget(parent), m_entry(std::move(entry))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    const int size = int(Fonts::size(TextStyle::caption));
    m_icon = symbolLabel(m_entry->systemImage(), size, ColorRole::textTertiary, this);
    row->addWidget(m_icon, 0, Qt::AlignTop);
    m_text = new RoleLabel(m_entry->text(), Fonts::style(TextStyle::caption), ColorRole::textTertiary, this);
    m_text->setWordWrap(true);
    row->addWidget(m_text, 1);
    // The size is captured by value because the handler runs long after the constructor's local is
    // gone.
    connect(m_entry.get(), &NoteEntry::changed, this, [this, size] {
        m_text->setText(m_entry->text());
        setSymbol(m_icon, m_entry->systemImage(), size, ColorRole::textTertiary);
    });
}

QString NoteRow::text() const { return m_text->text(); }

namespace {


constexpr qreal barWidth = 2.5;

} // namespace

ErrorRow::ErrorRow(std::shared_ptr<ErrorEntry> entry, QWidget *parent) : QWidget(parent), m_entry(std::move(entry))
{
    auto *row = new QHBoxLayout(this);
    // The left margin leaves room for the bar that `paintEvent` draws along the edge.
    row->setContentsMargins(9, 3, 0, 3);
    row->setSpacing(7);
    row->addWidget(symbolLabel(QStringLiteral("exclamationmark.octagon.fill"), int(Fonts::size(TextStyle::caption)),
                               ColorRole::danger, this),
                   0, Qt::AlignTop);
    m_text = new RoleLabel(m_entry->message(), Fonts::style(TextStyle::caption), ColorRole::danger, this);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(m_text, 1);
    auto *copy = new HoverToolButton(this);
    m_copy = copy;
    copy->setAutoRaise(true);
    copy->setIcon(Symbols::icon(QStringLiteral("square.on.square")));
    copy->setIconSize(QSize(10, 10));
    copy->setToolTip(QStringLiteral("Copy the error"));
    copy->setAccessibleName(QStringLiteral("Copy the error"));
    copy->setFocusPolicy(Qt::StrongFocus);
    // Reads the message at the time of the click, so a message that changed since the row was made
    // is copied as it now stands.
    connect(copy, &QToolButton::clicked, this, [this] { copyToClipboard(m_entry->message()); });
    row->addWidget(copy, 0, Qt::AlignTop);
    connect(m_entry.get(), &ErrorEntry::messageChanged, this, [this] { m_text->setText(m_entry->message()); });
}

QString ErrorRow::message() const { return m_text->text(); }

// Keyboard focus counts as well as the pointer, so the button can be found without a mouse.
bool ErrorRow::copyShown() const { return m_hovering || m_copy->hasFocus(); }

// Rounded up to whole pixels: a bar 2.5 wide is reported as 3.
QRect ErrorRow::barRect() const { return QRect(0, 0, int(std::ceil(barWidth)), height()); }

void ErrorRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, barWidth, height()), 1.5, 1.5);
    p.fillPath(path, Theme::color(ColorRole::danger, 0.55));
}

void ErrorRow::enterEvent(QEnterEvent *event)
{
    QWidget::enterEvent(event);
    m_hovering = true;
    // The cast holds because the constructor puts a `HoverToolButton` in `m_copy`. Only a flag
    // changes and the button keeps its place in the layout, so the message does not shift as the
    // pointer comes and goes.
    static_cast<HoverToolButton *>(m_copy)->shown = true;
    m_copy->update();
}

void ErrorRow::leaveEvent(QEvent *event)
{
    QWidget::leaveEvent(event);
    m_hovering = false;
    static_cast<HoverToolButton *>(m_copy)->shown = false;
    m_copy->update();
}

// ---- approval

QString ApprovalRow::visibleDetail(const QString &detail)
{
    // Control, direction and zero-width characters may not show, or may reorder the text around
    // them, so what is read would differ from what is approved. They are spelled out: U+202E
    // becomes "⟨U+202E⟩" and the bell, 7, is padded to "⟨U+0007⟩". Line feeds and tabs stay, as
    // they lay the text out.
    QString out;
    out.reserve(detail.size());
    for (const QChar c : detail) {
        const char16_t u = c.unicode();
        if (u == u'\n' || u == u'\t') {
            out += c;
        } else if (u == u'\r') {
            out += QStringLiteral("⟨CR⟩");
        } else if (u < 0x20 || (u >= 0x7f && u < 0xa0) || (u >= 0x202a && u <= 0x202e) ||
                   (u >= 0x2066 && u <= 0x2069) || u == 0x200e || u == 0x200f || u == 0x061c ||
                   (u >= 0x200b && u <= 0x200d) || u == 0x2060 || u == 0xfeff) {
            out += QStringLiteral("⟨U+") + QString::number(u, 16).toUpper().rightJustified(4, u'0') + u'⟩';
        } else {
            // The loop goes by UTF-16 unit. Surrogates match none of the ranges above, so both
            // halves of a pair come through here and the character stays whole.
            out += c;
        }
    }
    return out;
}

// Title, detail and reason are read once, here; afterwards the row follows only the entry's
// resolution.
ApprovalRow::ApprovalRow(std::shared_ptr<ApprovalEntry> entry, TranscriptContext *context, QWidget *parent)
    : QWidget(parent), m_entry(std::move(entry)), m_context(context)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(10, 9, 10, 9);
    column->setSpacing(8);

    auto *header = new QHBoxLayout;
    header->setSpacing(7);
    header->addWidget(symbolLabel(m_entry->systemImage(), 13, ColorRole::accent, this));
    header->addWidget(new RoleLabel(m_entry->title(), Fonts::style(TextStyle::callout, QFont::DemiBold),
                                    ColorRole::textPrimary, this));
    header->addStretch(1);
    m_badge = new Pill(QString(), QString(), ColorRole::accent, this);
    header->addWidget(m_badge);
    column->addLayout(header);

    if (!m_entry->detail().isEmpty()) {
        m_detail = new QLabel(this);
        m_detail->setTextFormat(Qt::PlainText);
        m_detail->setFont(Fonts::monospacedStyle(TextStyle::callout));
        m_detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
        m_detail->setContentsMargins(8, 6, 8, 6);
        m_detail->setText(visibleDetail(m_entry->detail()));
        QPalette palette = m_detail->palette();
        palette.setColor(QPalette::Window, Theme::color(ColorRole::surfaceInset));
        m_detail->setPalette(palette);
        m_detail->setAutoFillBackground(true);
        // Scrolls both ways, so all of what is approved can be read.
        m_detailBox = textBox(m_detail, this);
        // Fitted after the text, font and margins are set, since the height comes from the label's
        // own size.
        fitBox(m_detailBox, m_detail, detailMaxHeight);
        column->addWidget(m_detailBox);
    }
    if (m_entry->reason() && !m_entry->reason()->isEmpty()) {
        m_reason = new RoleLabel(*m_entry->reason(), Fonts::style(TextStyle::caption), ColorRole::textSecondary, this);
        m_reason->setWordWrap(true);
        column->addWidget(m_reason);
    }

    m_buttonRow = new QWidget(this);
    auto *buttons = new QHBoxLayout(m_buttonRow);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    auto add = [&](const QString &label, const QString &symbol, ApprovalDecision decision) {
        auto *button = new QPushButton(label, m_buttonRow);
        if (!symbol.isEmpty())
            button->setIcon(Symbols::icon(symbol));
        button->setAccessibleName(label);
        button->setFocusPolicy(Qt::StrongFocus);
        // The decision is captured by value, so each button keeps its own after the helper has
        // returned.
        connect(button, &QPushButton::clicked, this, [this, decision] { answer(decision); });
        m_buttons << button;
        return button;
    };
    QPushButton *approve = add(QStringLiteral("Approve"), QStringLiteral("checkmark"), ApprovalDecision::accept);
    QPalette palette = approve->palette();
    palette.setColor(QPalette::Button, Brand::success());
    palette.setColor(QPalette::ButtonText, Qt::white);
    approve->setPalette(palette);
    // Approve is not marked as a dialog's default button, the one that Enter presses from another
    // field.
    approve->setDefault(false);
    buttons->addWidget(approve);
    buttons->addWidget(add(QStringLiteral("Always allow"), QString(), ApprovalDecision::acceptForSession));
    buttons->addStretch(1);
    buttons->addWidget(add(QStringLiteral("Deny"), QStringLiteral("xmark"), ApprovalDecision::decline));
    column->addWidget(m_buttonRow);

    connect(m_entry.get(), &ApprovalEntry::resolutionChanged, this, &ApprovalRow::refresh);
    // An entry may already be resolved when its row is made; this gives it the right badge and
    // hides the buttons.
    refresh();
}

void ApprovalRow::answer(ApprovalDecision decision)
{
    // Nothing is sent for an entry that is already resolved, so a second click after an answer
    // does no harm. Without a session there is no one to answer to, and the row stays as it is.
    if (!isPending() || !m_context || !m_context->session || m_buttonRow->isHidden())
        return;
    // The buttons go once the session took the answer (the entry is
    // resolved); an answer it could not take leaves them.
    m_context->session->respond(m_entry->id(), decision);
    // The badge is taken from the entry's resolution, not from the button pressed, so it shows
    // what really came of the answer.
    refresh();
}

bool ApprovalRow::isPending() const { return m_entry->resolution() == ApprovalEntry::Resolution::pending; }

void ApprovalRow::refresh()
{
    using R = ApprovalEntry::Resolution;
    switch (m_entry->resolution()) {
    case R::pending:
        m_badge->setText(QStringLiteral("Needs approval"));
        m_badge->setSystemImage(QStringLiteral("clock"));
        m_badge->setTint(ColorRole::accent);
        break;
    case R::approved:
        m_badge->setText(QStringLiteral("Approved"));
        m_badge->setSystemImage(QStringLiteral("checkmark"));
        m_badge->setTint(ColorRole::success);
        break;
    case R::approvedForSession:
        m_badge->setText(QStringLiteral("Always allowed"));
        m_badge->setSystemImage(QStringLiteral("checkmark.seal"));
        m_badge->setTint(ColorRole::success);
        break;
    case R::denied:
        m_badge->setText(QStringLiteral("Denied"));
        m_badge->setSystemImage(QStringLiteral("xmark"));
        m_badge->setTint(ColorRole::danger);
        break;
    }
    // This goes one way: nothing in the row shows the buttons again once an entry has left the
    // pending state.
    if (!isPending())
        m_buttonRow->hide();
    // The tinted frame is painted only while the entry is pending, so a new resolution needs a
    // repaint to remove it.
    update();
    updateGeometry();
}

QString ApprovalRow::badgeText() const { return m_badge->text(); }

QString ApprovalRow::badgeSymbol() const { return m_badge->systemImage(); }

QList<QPushButton *> ApprovalRow::buttons() const
{
    // Empty once the row is answered, although the button objects still exist.
    return m_buttonRow->isHidden() ? QList<QPushButton *>{} : m_buttons;
}

// Gives the text as shown, with special characters spelled out, which can differ from the entry's
// own detail.
QString ApprovalRow::detailText() const { return m_detail ? m_detail->text() : QString(); }

QString ApprovalRow::reasonText() const { return m_reason ? m_reason->text() : QString(); }

void ApprovalRow::paintEvent(QPaintEvent *)
{
    if (!isPending())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset keeps the one-pixel outline sharp and inside the row.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.fillPath(path, Theme::color(ColorRole::accent, 0.05));
    p.setPen(QPen(Theme::color(ColorRole::accent, 0.30), 1));
    p.drawPath(path);
}

} // namespace quelvar
