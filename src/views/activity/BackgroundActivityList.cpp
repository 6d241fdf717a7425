/*
 * Shows running work as a scrolling column of rows and lets the user jump to a session or stop a
 * piece of work. The changed signal of BackgroundActivity leads to refresh(), which builds the
 * wanted entries, matches them to existing rows by object address and hands each row its new
 * content. A row's callbacks are fixed when it is made, and clicks on its two buttons travel
 * through them to reveal() or to the stop() of the session or run. m_rows finds rows by identity
 * while m_order holds the order on screen; refresh() replaces both together.
 */
#include "views/activity/BackgroundActivityList.h"

#include "protocol/TextLimits.h"
#include "state/AppModel.h"
#include "state/BackgroundActivity.h"
#include "state/ChatSession.h"
#include "state/SubagentRun.h"
#include "theme/Fonts.h"
#include "theme/Metrics.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/components/Divider.h"
#include "views/components/Pill.h"
#include "views/shell/ThemedLabel.h"
#include "views/transcript/Spinner.h"
#include "views/components/RichText.h"
#include "views/components/SymbolIcon.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QToolButton>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int listPadding = 12;
constexpr int headerSpacing = 6;
constexpr int rowSpacing = 8;
constexpr qreal rowRadius = 10;
constexpr int rowPaddingH = 10;
constexpr int rowPaddingV = 8;
constexpr int slotWidth = 18;
constexpr int slotIconSize = 14;
constexpr int lineIconSize = 11;
constexpr int stopIconSize = 18;
constexpr int spinnerSize = 12;
constexpr int minimumTrailingSpace = 4;
constexpr int emptyIconSize = 26;
constexpr int emptyPaddingV = 18;
// A long badge is cut so the title keeps most of the line.
constexpr qreal maximumBadgeWidth = 96;

// Drops one character at a time from the end and measures again with the ellipsis until the pill
// is at most 96 wide. If not even one character fits, the result is the ellipsis alone. The final
// trim keeps a space from standing before the ellipsis: "fix " becomes "fix…".
QString fittedBadge(const QString &badge)
{
    if (Pill::measure(badge, QString()).width() <= maximumBadgeWidth)
        return badge;
    QString cut = badge;
    while (!cut.isEmpty() && Pill::measure(cut + QStringLiteral("…"), QString()).width() > maximumBadgeWidth)
        cut.chop(1);
    return cut.trimmed() + QStringLiteral("…");
}

} // namespace

// One line of plain text in a theme colour, cut with an ellipsis at the end
// when the width is short.
class ActivityLine final : public QWidget {
public:
    ActivityLine(const QFont &font, ColorRole color, QWidget *parent) : QWidget(parent), m_color(color)
    {
        setFont(font);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    }
    QString text() const { return m_text; }
    void setText(const QString &text)
    {
        if (text == m_text)
            return;
        m_text = text;
        updateGeometry();
        update();
    }
    QSize sizeHint() const override
    {
        const QFontMetrics metrics(font());
        return {metrics.horizontalAdvance(m_text), metrics.height()};
    }
    // Lets a layout squeeze the line down to the width of a lone ellipsis; the full text width is
    // just the preferred size, so a long title does not force the row wider.
    QSize minimumSizeHint() const override
    {
        const QFontMetrics metrics(font());
        return {metrics.horizontalAdvance(QStringLiteral("…")), metrics.height()};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setPen(Theme::color(m_color));
        const QFontMetrics metrics(font());
        // The name before :: is looked up among namespaces and types, so the member function
        // text() does not get in the way here. The call applies to the painted string alone;
        // text() still returns what was set.
        p.drawText(rect(), Qt::AlignLeft | Qt::AlignVCenter, metrics.elidedText(text::displayText(m_text), Qt::ElideRight, width()));
    }

private:
    ColorRole m_color;
    QString m_text;
};

namespace {

// The reveal action over the whole row, blank space included. It paints
// only its focus ring: the row's content is its children.
class RevealButton final : public QAbstractButton {
public:
    explicit RevealButton(QWidget *parent) : QAbstractButton(parent)
    {
        setFocusPolicy(Qt::StrongFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(); }
    QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QSize(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        if (!hasFocus())
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(Theme::color(ColorRole::accent), 2));
        p.setBrush(Qt::NoBrush);
        // The pen is 2 wide and centred on the path, so an inset of 1 keeps the whole ring inside
        // the widget.
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), rowRadius - 4, rowRadius - 4);
    }
};

// The list's header, divider and empty state are fixed texts.
QWidget *emptyState(QWidget *parent)
{
    auto *box = new QWidget(parent);
    box->setObjectName(QStringLiteral("background-activity.empty"));
    auto *column = new QVBoxLayout(box);
    column->setContentsMargins(0, emptyPaddingV, 0, emptyPaddingV);
    column->setSpacing(headerSpacing);
    auto *icon = new SymbolIcon(QStringLiteral("checkmark.circle"), emptyIconSize, ColorRole::textTertiary, box);
    column->addWidget(icon, 0, Qt::AlignHCenter);
    auto *title = new ThemedLabel(QStringLiteral("Nothing running"), ColorRole::textSecondary,
                                  Fonts::style(TextStyle::callout, QFont::Medium), box);
    title->setAlignment(Qt::AlignHCenter);
    column->addWidget(title);
    auto *detail = new ThemedLabel(
        QStringLiteral("Turns in other sessions and delegated subagents (/agent) show up here while they work."),
        ColorRole::textTertiary, Fonts::style(TextStyle::caption), box);
    detail->setAlignment(Qt::AlignHCenter);
    detail->setWordWrap(true);
    column->addWidget(detail);
    return box;
}

} // namespace

// Members are initialised in the order the header declares them, so m_reveal must stay declared
// before the widgets that take it as their parent. Both callbacks are called without a check; an
// empty std::function would throw on the click.
ActivityRow::ActivityRow(std::function<void()> onStop, std::function<void()> onReveal, QWidget *parent)
    : QWidget(parent),
      m_reveal(new RevealButton(this)),
      m_stop(new QToolButton(this)),
      m_spinner(new Spinner(spinnerSize, m_reveal)),
      m_slotIcon(new SymbolIcon(QString(), slotIconSize, ColorRole::calm, m_reveal)),
      m_lineIcon(new SymbolIcon(QString(), lineIconSize, ColorRole::calm, m_reveal)),
      m_title(new ActivityLine(Fonts::style(TextStyle::callout, QFont::Medium), ColorRole::textPrimary, m_reveal)),
      m_badge(new Pill(QString(), QString(), ColorRole::textTertiary, m_reveal)),
      m_subtitle(new ActivityLine(Fonts::style(TextStyle::caption), ColorRole::textSecondary, m_reveal))
{
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(rowPaddingH, rowPaddingV, rowPaddingH, rowPaddingV);
    row->setSpacing(headerSpacing);
    row->addWidget(m_reveal, 1);
    row->addWidget(m_stop, 0, Qt::AlignVCenter);

    auto *label = new QHBoxLayout(m_reveal);
    label->setContentsMargins(0, 0, 0, 0);
    label->setSpacing(headerSpacing);
    auto *slot = new QWidget(m_reveal);
    slot->setFixedWidth(slotWidth);
    auto *slotLayout = new QHBoxLayout(slot);
    slotLayout->setContentsMargins(0, 0, 0, 0);
    m_spinner->setParent(slot);
    m_slotIcon->setParent(slot);
    slotLayout->addWidget(m_spinner, 0, Qt::AlignCenter);
    slotLayout->addWidget(m_slotIcon, 0, Qt::AlignCenter);
    label->addWidget(slot);

    auto *column = new QVBoxLayout;
    column->setSpacing(2);
    auto *line = new QHBoxLayout;
    line->setSpacing(Metrics::pillSpacing);
    line->addWidget(m_lineIcon, 0, Qt::AlignVCenter);
    line->addWidget(m_title, 1, Qt::AlignVCenter);
    line->addWidget(m_badge, 0, Qt::AlignVCenter);
    column->addLayout(line);
    column->addWidget(m_subtitle);
    label->addLayout(column, 1);
    label->addSpacing(minimumTrailingSpace);
    // Runs after the whole label is built, because findChildren() sees just what exists now,
    // nested widgets included. A child added later without this attribute would take clicks meant
    // for the reveal button.
    for (QWidget *child : m_reveal->findChildren<QWidget *>())
        child->setAttribute(Qt::WA_TransparentForMouseEvents);

    auto *stop = static_cast<QToolButton *>(m_stop);
    stop->setAutoRaise(true);
    stop->setFocusPolicy(Qt::StrongFocus);
    stop->setToolTip(QStringLiteral("Stop"));
    stop->setIconSize(QSize(stopIconSize, stopIconSize));
    connect(m_reveal, &QAbstractButton::clicked, this, [onReveal = std::move(onReveal)] { onReveal(); });
    connect(m_stop, &QAbstractButton::clicked, this, [onStop = std::move(onStop)] { onStop(); });
    stop->setIcon(Symbols::tintedIcon(QStringLiteral("stop.circle"), stopIconSize, ColorRole::textTertiary));
    setContent({});
}

// Writes one content into the row's widgets. An empty badge or subtitle is hidden, not left blank,
// so the layout gives its space to the rest. m_content keeps the full badge although the pill
// shows the shortened one.
void ActivityRow::setContent(const Content &content)
{
    m_content = content;
    m_spinner->setVisible(content.running);
    m_slotIcon->setVisible(!content.running);
    m_slotIcon->setSymbol(content.icon);
    m_lineIcon->setSymbol(content.icon);
    m_title->setText(content.title);
    m_badge->setText(fittedBadge(content.badge));
    m_badge->setToolTip(RichText::toolTipText(content.badge));
    m_badge->setVisible(!content.badge.isEmpty());
    m_subtitle->setText(content.subtitle);
    m_subtitle->setVisible(!content.subtitle.isEmpty());
    m_reveal->setAccessibleName(content.title);
    m_reveal->setToolTip(RichText::toolTipText(content.title));
    m_stop->setAccessibleName(QStringLiteral("Stop ") + content.title);
}

// isHidden() tells whether the widget itself was hidden, so these answers hold even while the row
// or the window around it is not on screen; isVisible() would be false then.
bool ActivityRow::showsSpinner() const { return !m_spinner->isHidden(); }
bool ActivityRow::showsBadge() const { return !m_badge->isHidden(); }
bool ActivityRow::showsSubtitle() const { return !m_subtitle->isHidden(); }

void ActivityRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal inset = Metrics::hairline / 2;
    const QRectF shape = QRectF(rect()).adjusted(inset, inset, -inset, -inset);
    p.setPen(QPen(Theme::color(ColorRole::border), Metrics::hairline));
    p.setBrush(Theme::color(ColorRole::surface));
    p.drawRoundedRect(shape, rowRadius, rowRadius);
}

// refresh() uses m_emptyState and m_column, which are null until the body fills them, so the first
// call stands at the end.
BackgroundActivityList::BackgroundActivityList(AppModel &app, std::function<void()> onClose, QWidget *parent)
    : QWidget(parent),
      m_app(app),
      m_activity(new BackgroundActivity(app, this)),
      m_onClose(std::move(onClose)),
      m_emptyState(nullptr),
      m_scroll(new QScrollArea(this)),
      m_column(nullptr)
{
    setObjectName(QStringLiteral("background-activity.detail"));
    setAccessibleName(QStringLiteral("Background activity"));
    setFixedWidth(listWidth);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(listPadding, listPadding, listPadding, listPadding);
    layout->setSpacing(rowSpacing);
    auto *header = new QHBoxLayout;
    header->setSpacing(headerSpacing);
    auto *headerIcon =
        new SymbolIcon(QStringLiteral("circle.dotted"), int(Fonts::size(TextStyle::caption)), ColorRole::textSecondary, this);
    header->addWidget(headerIcon, 0, Qt::AlignVCenter);
    header->addWidget(new ThemedLabel(QStringLiteral("Background activity"), ColorRole::textPrimary,
                                      Fonts::style(TextStyle::body, QFont::DemiBold), this),
                      1, Qt::AlignVCenter);
    layout->addLayout(header);
    layout->addWidget(new Divider(this));

    m_emptyState = emptyState(this);
    layout->addWidget(m_emptyState);

    m_scroll->setObjectName(QStringLiteral("background-activity.rows"));
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    auto *canvas = new QWidget(m_scroll);
    canvas->setAutoFillBackground(false);
    m_column = new QVBoxLayout(canvas);
    m_column->setContentsMargins(0, 0, 0, 0);
    m_column->setSpacing(rowSpacing);
    // Rows are inserted ahead of this stretch, which takes up spare height and keeps them at the
    // top.
    m_column->addStretch(1);
    m_scroll->setWidget(canvas);
    layout->addWidget(m_scroll);

    connect(m_activity, &BackgroundActivity::changed, this, &BackgroundActivityList::refresh);
    refresh();
}

BackgroundActivityList::~BackgroundActivityList() = default;

QList<ActivityRow *> BackgroundActivityList::rows() const { return m_order; }

bool BackgroundActivityList::showsEmptyState() const { return !m_emptyState->isHidden(); }

void BackgroundActivityList::reveal(const QUuid &sessionID)
{
    m_app.setSelectedSessionID(sessionID);
    if (m_onClose)
        m_onClose();
}

// Rebuilds the order without rebuilding the rows. take() moves each row still wanted out of
// m_rows, so what is left there afterwards belongs to work no longer listed. The scheme needs each
// session and run to occur once in the source lists: a second entry with the same key would find
// its row already taken.
void BackgroundActivityList::refresh()
{
    struct Wanted {
        QObject *key;
        ActivityRow::Content content;
        std::function<void()> stop;
        QUuid session;
    };
    QList<Wanted> wanted;
    for (const auto &session : m_activity->runningSessions()) {
        // The stop callback lives as long as its row; a weak pointer keeps it from holding the
        // session alive, and a stop after the session is gone does nothing.
        std::weak_ptr<ChatSession> weak = session;
        wanted.append({session.get(),
                       {QStringLiteral("bubble.left.and.text.bubble.right"), session->title(),
                        QStringLiteral("Working…"), session->branch().value_or(QString()), true},
                       [weak] {
                           if (auto s = weak.lock())
                               s->stop();
                       },
                       session->id()});
    }
    for (const BackgroundActivity::SubagentRow &row : m_activity->subagentRows()) {
        std::weak_ptr<SubagentRun> weak = row.run;
        // Here the badge carries the session's title. A run with any status other than running
        // shows the icon in the slot instead of the spinner.
        wanted.append({row.run.get(),
                       {QStringLiteral("person.2.badge.gearshape"),
                        QStringLiteral("Subagent · ") + row.run->profileName(), row.run->task(),
                        row.session->title(), row.run->status() == SubagentStatus::running},
                       [weak] {
                           if (auto r = weak.lock())
                               r->stop();
                       },
                       row.session->id()});
    }

    QHash<QObject *, ActivityRow *> kept;
    QList<ActivityRow *> order;
    for (const Wanted &w : std::as_const(wanted)) {
        ActivityRow *row = m_rows.take(w.key);
        if (!row) {
            // Copied because w ends with this call while the row's callback lives on.
            const QUuid session = w.session;
            row = new ActivityRow(w.stop, [this, session] { reveal(session); }, m_scroll->widget());
        }
        row->setContent(w.content);
        kept.insert(w.key, row);
        order.append(row);
    }
    // deleteLater() lets a row outlive the click being handled: if stopping its work sends changed
    // at once, this runs inside the signal of that row's own button.
    for (ActivityRow *gone : std::as_const(m_rows))
        gone->deleteLater();
    // Deletion waits for the event loop; hiding now takes the row out of the layout's size, which
    // is measured below.
    for (ActivityRow *gone : std::as_const(m_rows))
        gone->hide();
    m_rows = std::move(kept);
    m_order = order;
    for (int i = 0; i < order.size(); ++i) {
        // Moves the row to its index without reparenting it, so focus stays. With A, B, C and the
        // stretch, where B has ended, A goes to 0 and C to 1, and the hidden B follows C until it
        // is deleted. For a new row the removal does nothing.
        m_column->removeWidget(order[i]);
        m_column->insertWidget(i, order[i]);
        order[i]->show();
    }

    const bool empty = order.isEmpty();
    m_emptyState->setVisible(empty);
    m_scroll->setVisible(!empty);
    if (!empty) {
        m_scroll->widget()->adjustSize();
        const int content = m_column->sizeHint().height();
        // Three rows of 48 with two gaps of 8 need 160 and get just that; content of 500 is held
        // to 320 and scrolls.
        m_scroll->setFixedHeight(std::min(content, maximumContentHeight));
    }
    // The width is fixed, so this fits the height alone to the rows or the empty state.
    adjustSize();
}

} // namespace quelvar
