/*
 * Stacks the strips of a chat screen in one column: failure banner, goal, questions, queued
 * messages and starter prompts. The strips written out here read the session directly and hold no
 * copy of its state. Their buttons act on the session, and its change signals then make the strips
 * refresh, so the data runs in one direction. Goal and starter strips build their children once
 * and adjust them or their own visibility, whereas the queue replaces all its rows at each change.
 * A strip with nothing to show hides itself, and the layout closes the gap.
 */
#include "views/chat/ChatStrips.h"

#include "core/StarterPrompt.h"
#include "core/StarterPromptApply.h"
#include "state/AppModel.h"
#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Metrics.h"
#include "theme/Symbols.h"
#include "views/chat/ChatBanners.h"
#include "views/chat/ChatView.h"
#include "views/chat/QuestionStrip.h"
#include "views/chat/StripParts.h"
#include "views/components/Card.h"
#include "views/components/Pill.h"
#include "views/components/SymbolIcon.h"
#include "views/shell/ThemedLabel.h"
#include "views/components/RichText.h"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace quelvar {

namespace {

// Goal banner
constexpr int goalPaddingV = 8;
constexpr int goalSpacing = 8;
constexpr int goalButtonSize = 10;
// A fraction of full opacity, so what lies behind the strip still shows through the tint.
constexpr qreal goalTintOpacity = 0.07;
// Queue bar
constexpr int queueRowSpacing = 6;
constexpr int queueBottom = 2;
constexpr int queueItemSpacing = 9;
constexpr int queueRowPaddingH = 12;
constexpr int queueRowPaddingV = 8;
constexpr qreal queueRowRadius = 10;
constexpr int queueMinSpacer = 8;
// Starter prompts
constexpr int starterTop = 8;
constexpr int starterSpacing = 8;
constexpr int starterIconSize = 13;

// Worked out at each call because the caption size comes from the fonts at run time. The fraction
// is cut before 2 is added: a size of 11.5 gives 13.
int captionSymbol()
{
    return int(Fonts::size(TextStyle::caption)) + 2;
}

// Removes every row; a row's own button may be what asked for this.
void clearRows(QVBoxLayout *rows)
{
    // Taking item 0 moves the others up, so the loop runs until takeAt() returns null for an empty
    // layout.
    while (QLayoutItem *item = rows->takeAt(0)) {
        if (QWidget *row = item->widget()) {
            // The deferred deletion waits for the event loop, so without hiding it here the old
            // row could still be seen among the new ones.
            row->hide();
            row->deleteLater();
        }
        // A taken item belongs to the caller. Deleting it does not delete the widget it managed,
        // which is handled above.
        delete item;
    }
}

// One queued message on the surface, in a rounded outline.
class QueuedMessageRow final : public QWidget {
public:
    // A row is a snapshot: it has no way to update itself and is replaced when the queue or the
    // status changes. If the message cannot steer now, the button is not created at all, and the
    // callback goes unused.
    QueuedMessageRow(const QueuedMessage &message, bool canSteer, std::function<void()> onSteer,
                     std::function<void()> onRemove, QWidget *parent)
        : QWidget(parent)
    {
        setObjectName(QStringLiteral("queue.row"));
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(queueRowPaddingH, queueRowPaddingV, queueRowPaddingH, queueRowPaddingV);
        row->setSpacing(queueItemSpacing);
        row->addWidget(new SymbolIcon(QStringLiteral("clock"), captionSymbol(), ColorRole::textTertiary, this));
        auto *text = new ClampedText(message.text, Fonts::style(TextStyle::callout), ColorRole::textSecondary, 1, this);
        text->setObjectName(QStringLiteral("queue.text"));
        // The stretch of 1 gives the text all the spare width, which keeps the pill and the
        // buttons at the right end.
        row->addWidget(text, 1);
        if (!message.attachments.isEmpty()) {
            auto *pill = new Pill(QString::number(message.attachments.size()), QStringLiteral("paperclip"),
                                  ColorRole::textTertiary, this);
            pill->setObjectName(QStringLiteral("queue.attachments"));
            row->addWidget(pill);
        }
        row->addSpacing(queueMinSpacer);
        if (canSteer) {
            auto *steer = new QToolButton(this);
            steer->setObjectName(QStringLiteral("queue.steer"));
            steer->setText(QStringLiteral("Steer"));
            steer->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
            steer->setAutoRaise(true);
            steer->setFocusPolicy(Qt::StrongFocus);
            steer->setFont(Fonts::style(TextStyle::caption, QFont::Medium));
            steer->setIcon(Symbols::tintedIcon(QStringLiteral("arrow.triangle.branch"), captionSymbol(),
                                               ColorRole::accent));
            // A tool button takes its text colour from the palette's ButtonText role, so that role
            // is set to match the accent of the icon.
            QPalette palette = steer->palette();
            palette.setColor(QPalette::ButtonText, Theme::color(ColorRole::accent));
            steer->setPalette(palette);
            steer->setToolTip(QStringLiteral("Interrupt the current turn and run this instead"));
            steer->setAccessibleName(QStringLiteral("Steer"));
            connect(steer, &QToolButton::clicked, this, [onSteer = std::move(onSteer)] { onSteer(); });
            row->addWidget(steer);
        }
        auto *remove = new SymbolButton(QStringLiteral("xmark"), captionSymbol(), ColorRole::textTertiary,
                                        QStringLiteral("Remove from queue"), this);
        remove->setObjectName(QStringLiteral("queue.remove"));
        // The callback may change the queue and so rebuild the bar, which discards this very row
        // while its button is still emitting clicked. That works only because clearRows() defers
        // the deletion.
        connect(remove, &QToolButton::clicked, this, [onRemove = std::move(onRemove)] { onRemove(); });
        row->addWidget(remove);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A stroke is centred on its path, so the box is drawn half a unit inside each edge: a
        // width of 200 leaves 199, from 0.5 to 199.5. On the edge itself the outer half of the
        // line would be cut off.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(Theme::color(ColorRole::border), Metrics::hairline));
        p.setBrush(Theme::color(ColorRole::surface));
        p.drawRoundedRect(box, queueRowRadius, queueRowRadius);
    }
};

} // namespace

// The children are created once, in the look of a running goal. The refresh() at the end must stay
// behind them, as it looks them up and sets the real state.
GoalBanner::GoalBanner(ChatSession *session, QWidget *parent) : QWidget(parent), m_session(session)
{
    setObjectName(QStringLiteral("goal-banner"));
    connect(m_session, &ChatSession::goalChanged, this, &GoalBanner::refresh);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(ChatView::stripInset, goalPaddingV, ChatView::stripInset, goalPaddingV);
    row->setSpacing(goalSpacing);
    auto *symbol = new SymbolIcon(QStringLiteral("target"), captionSymbol(), ColorRole::accent, this);
    // refresh() finds this child by its object name, as it does the text, the pill and the toggle.
    // A name changed in only one place would give it a null pointer to call through.
    symbol->setObjectName(QStringLiteral("goal.symbol"));
    row->addWidget(symbol);
    row->addWidget(new ThemedLabel(QStringLiteral("Goal"), ColorRole::textSecondary,
                                   Fonts::style(TextStyle::caption, QFont::DemiBold), this));
    auto *text = new ClampedText(QString(), Fonts::style(TextStyle::caption), ColorRole::textPrimary, 1, this);
    text->setObjectName(QStringLiteral("goal.text"));
    row->addWidget(text, 1);
    auto *paused = new Pill(QStringLiteral("paused"), QString(), ColorRole::textTertiary, this);
    paused->setObjectName(QStringLiteral("goal.paused"));
    row->addWidget(paused);
    row->addSpacing(goalSpacing);
    auto *toggle = new SymbolButton(QStringLiteral("pause.fill"), goalButtonSize, ColorRole::textTertiary,
                                    QStringLiteral("Pause goal"), this);
    toggle->setObjectName(QStringLiteral("goal.toggle"));
    // Flips the state the session has at the time of the click, not the one the icon shows.
    // Without a goal the click does nothing.
    connect(toggle, &QToolButton::clicked, this, [this] {
        if (m_session->goal())
            m_session->setGoalPaused(!m_session->goal()->isPaused);
    });
    row->addWidget(toggle);
    auto *clear = new SymbolButton(QStringLiteral("xmark"), goalButtonSize, ColorRole::textTertiary,
                                   QStringLiteral("Clear goal"), this);
    clear->setObjectName(QStringLiteral("goal.clear"));
    connect(clear, &QToolButton::clicked, this, [this] { m_session->clearGoal(); });
    row->addWidget(clear);
    refresh();
}

void GoalBanner::refresh()
{
    const std::optional<SessionGoal> &goal = m_session->goal();
    // Hiding comes before the early return, so a cleared goal takes the strip away. The children
    // keep their old content until the next goal overwrites it.
    setVisible(goal.has_value());
    if (!goal)
        return;
    const bool paused = goal->isPaused;
    findChild<SymbolIcon *>(QStringLiteral("goal.symbol"))
        ->setSymbol(QStringLiteral("target"), paused ? ColorRole::textTertiary : ColorRole::accent);
    auto *text = findChild<ClampedText *>(QStringLiteral("goal.text"));
    text->setText(goal->text);
    text->setColor(paused ? ColorRole::textTertiary : ColorRole::textPrimary);
    findChild<Pill *>(QStringLiteral("goal.paused"))->setVisible(paused);
    // The icon and its label name what a click will do, not the present state: a paused goal shows
    // play and "Resume goal".
    findChild<SymbolButton *>(QStringLiteral("goal.toggle"))
        ->setSymbol(paused ? QStringLiteral("play.fill") : QStringLiteral("pause.fill"),
                    paused ? QStringLiteral("Resume goal") : QStringLiteral("Pause goal"));
    // The calls above concern the children only. The tint behind them depends on the paused state
    // too, so the strip itself has to be repainted.
    update();
}

void GoalBanner::paintEvent(QPaintEvent *)
{
    // A missing goal counts as not paused, so a paint that comes without one does not read an
    // empty optional.
    const bool paused = m_session->goal() && m_session->goal()->isPaused;
    QPainter(this).fillRect(rect(), Theme::color(paused ? ColorRole::textTertiary : ColorRole::accent,
                                                 goalTintOpacity));
}

QueueBar::QueueBar(ChatView &view, QWidget *parent) : QWidget(parent), m_view(view)
{
    setObjectName(QStringLiteral("queue-bar"));
    m_rows = new QVBoxLayout(this);
    m_rows->setContentsMargins(ChatView::stripInset, 0, ChatView::stripInset, queueBottom);
    m_rows->setSpacing(queueRowSpacing);
    ChatSession *session = &m_view.session();
    connect(session, &ChatSession::queueChanged, this, &QueueBar::rebuild);
    // The status matters because the steer button exists only while a turn is running; the rows
    // have to be made again when that changes.
    connect(session, &ChatSession::statusChanged, this, &QueueBar::rebuild);
    rebuild();
}

// Discards all rows and builds them anew in queue order. Nothing kept in a row, such as keyboard
// focus, survives this.
void QueueBar::rebuild()
{
    clearRows(m_rows);
    ChatSession &session = m_view.session();
    setVisible(!session.queue().isEmpty());
    const bool canSteer = session.status() == SessionStatus::running;
    for (const QueuedMessage &message : session.queue()) {
        AppModel &app = m_view.app();
        // The message is captured by value, because the loop's reference points into a queue that
        // may have changed by the time of the click. The key and runtime path are fetched only
        // then, so ones added after the row was drawn count; with either missing the click does
        // nothing.
        auto onSteer = [&session, &app, message] {
            const std::optional<QString> key = app.apiKey();
            const std::optional<QString> agent = app.resolvedCodexPath();
            if (key && agent)
                session.steer(message, *key, *agent);
        };
        // Removal goes by the message's id, so it does not depend on the row's position in the
        // queue.
        auto onRemove = [&session, id = message.id] { session.removeFromQueue(id); };
        m_rows->addWidget(new QueuedMessageRow(message, canSteer, onSteer, onRemove, this));
    }
}

StarterPromptBar::StarterPromptBar(ChatSession *session, QWidget *parent) : QWidget(parent), m_session(session)
{
    setObjectName(QStringLiteral("starter-prompts"));
    setAccessibleName(QStringLiteral("Starter prompts"));
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(ChatView::stripInset, starterTop, ChatView::stripInset, 0);
    row->setSpacing(starterSpacing);
    row->addWidget(new ThemedLabel(QStringLiteral("Start with"), ColorRole::textTertiary,
                                   Fonts::style(TextStyle::caption, QFont::Medium), this));
    for (const StarterPrompt &prompt : StarterPrompt::suggestions()) {
        auto *button = new QPushButton(prompt.name, this);
        button->setObjectName(QStringLiteral("starter.") + prompt.id);
        button->setFont(Fonts::style(TextStyle::callout));
        button->setIcon(Symbols::tintedIcon(prompt.systemImage, starterIconSize, ColorRole::textSecondary));
        button->setIconSize({starterIconSize, starterIconSize});
        // Inside a dialog an auto-default push button could be triggered by Enter, which would
        // fill the draft unasked.
        button->setAutoDefault(false);
        button->setToolTip(RichText::toolTipText(QStringLiteral("Fill the composer with a ") + prompt.name.toLower()
                                                  + QStringLiteral(" prompt")));
        connect(button, &QPushButton::clicked, this, [this, prompt] {
            // The draft is set last, so it ends up as the prompt's text whatever applying the
            // prompt did to it. A draft with text in it then hides this bar through draftChanged.
            applyStarterPrompt(prompt, *m_session);
            m_session->setDraft(prompt.prompt);
        });
        row->addWidget(button);
    }
    row->addStretch(1);
    // The braced list needs one common type, so the loop works only for signals of the same
    // signature; one with other parameters needs a connect() of its own.
    for (auto signal : {&ChatSession::entriesChanged, &ChatSession::draftChanged,
                        &ChatSession::draftAttachmentsChanged})
        connect(m_session, signal, this, &StarterPromptBar::refresh);
    refresh();
}

void StarterPromptBar::refresh()
{
    // All three must be empty, so an attachment without text is enough to hide the bar. Deleting a
    // typed draft brings it back as long as the session has no entries.
    setVisible(m_session->entries().isEmpty() && m_session->draft().isEmpty()
               && m_session->draftAttachments().isEmpty());
}

ChatStrips::ChatStrips(ChatView &view, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("chat.strips"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    // The banner gets a layout of its own, which holds its place at the top of the column whatever
    // is put into it or taken out.
    m_bannerSlot = new QVBoxLayout;
    m_bannerSlot->setSpacing(0);
    layout->addLayout(m_bannerSlot);
    m_banners = new ChatBanners(view, this);
    m_bannerSlot->addWidget(m_banners);
    // The order of the addWidget() calls is the order on the screen. Each strip has this widget as
    // its parent, so Qt deletes them with it and the members do not own them.
    m_goal = new GoalBanner(&view.session(), this);
    layout->addWidget(m_goal);
    m_questions = new QuestionStrip(&view.session(), this);
    layout->addWidget(m_questions);
    m_queue = new QueueBar(view, this);
    layout->addWidget(m_queue);
    m_starters = new StarterPromptBar(&view.session(), this);
    layout->addWidget(m_starters);
}

} // namespace quelvar
