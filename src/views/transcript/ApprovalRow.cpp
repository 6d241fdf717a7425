/*
 * Shows one approval request in the transcript as a title, a badge, the detail text, an optional
 * reason and a row of answer buttons. The constructor builds the widgets once from the shared
 * entry; after that only the badge and the button row change. A click goes through answer() to the
 * session, and the entry's resolution, not the click, decides what refresh() shows. An answer
 * given elsewhere reaches the row through the entry's resolutionChanged signal.
 */
#include "views/transcript/ApprovalRow.h"

#include "state/ChatSession.h"
#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "views/components/Pill.h"
#include "views/components/RoleFill.h"
#include "views/shell/Controls.h"
#include "views/shell/ThemedLabel.h"
#include "views/transcript/LineBox.h"
#include "views/transcript/StepRowParts.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

namespace quelvar {

using namespace steprow;

// Spells out control, direction-changing and zero-width characters, so they can't reorder or hide
// part of the text someone is about to approve. Newlines and tabs stay as they are. The loop works
// on UTF-16 units; both halves of a surrogate pair fall through to the last branch, so characters
// such as emoji come out whole.
QString ApprovalRow::visibleDetail(const QString &detail)
{
    QString out;
    out.reserve(detail.size());
    for (const QChar c : detail) {
        const char16_t u = c.unicode();
        if (u == u'\n' || u == u'\t') {
            out += c;
        } else if (u == u'\r') {
            // A "\r\n" line end therefore shows the mark and then still breaks the line.
            out += QStringLiteral("⟨CR⟩");
        } else if (u < 0x20 || (u >= 0x7f && u < 0xa0) || (u >= 0x202a && u <= 0x202e) ||
                   (u >= 0x2066 && u <= 0x2069) || u == 0x200e || u == 0x200f || u == 0x061c ||
                   (u >= 0x200b && u <= 0x200d) || u == 0x2060 || u == 0xfeff) {
            // Pads the hex to four digits: 0x1b gives "1B", then "001B", and shows as ⟨U+001B⟩.
            out += QStringLiteral("⟨U+") + QString::number(u, 16).toUpper().rightJustified(4, u'0') + u'⟩';
        } else {
            out += c;
        }
    }
    return out;
}

ApprovalRow::ApprovalRow(std::shared_ptr<ApprovalEntry> entry, TranscriptContext *context, QWidget *parent)
    : QWidget(parent), m_entry(std::move(entry)), m_context(context)
{
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(10, 9, 10, 9);
    column->setSpacing(8);

    auto *header = new QHBoxLayout;
    header->setSpacing(7);
    header->addWidget(rowSymbol(m_entry->systemImage(), 13, ColorRole::accent, this));
    header->addWidget(new ThemedLabel(m_entry->title(), ColorRole::textPrimary,
                                      Fonts::style(TextStyle::callout, QFont::DemiBold), this));
    header->addStretch(1);
    m_badge = new Pill(QString(), QString(), ColorRole::accent, this);
    header->addWidget(m_badge);
    column->addLayout(header);

    if (!m_entry->detail().isEmpty()) {
        m_detail = new QLabel(this);
        // With QLabel's default automatic format, a detail that looks like HTML would be rendered
        // as markup instead of shown literally.
        m_detail->setTextFormat(Qt::PlainText);
        m_detail->setFont(Fonts::monospacedStyle(TextStyle::callout));
        m_detail->setTextInteractionFlags(Qt::TextSelectableByMouse);
        m_detail->setContentsMargins(8, 6, 8, 6);
        m_detail->setText(visibleDetail(m_entry->detail()));
        auto *fill = new RoleFill(ColorRole::surfaceInset, this);
        fill->setObjectName(QStringLiteral("approval.detail"));
        auto *fillLayout = new QVBoxLayout(fill);
        fillLayout->setContentsMargins(0, 0, 0, 0);
        fillLayout->addWidget(m_detail);
        // Scrolls both ways, so all of what is approved can be read.
        auto *box = new LineBox(fill, this, detailMaxHeight);
        box->fit();
        m_detailBox = box;
        column->addWidget(m_detailBox);
    }
    if (m_entry->reason() && !m_entry->reason()->isEmpty()) {
        m_reason =
            new ThemedLabel(*m_entry->reason(), ColorRole::textSecondary, Fonts::style(TextStyle::caption), this);
        m_reason->setWordWrap(true);
        column->addWidget(m_reason);
    }

    m_buttonRow = new QWidget(this);
    auto *buttons = new QHBoxLayout(m_buttonRow);
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    auto add = [&](const QString &label, const QString &symbol, ThemeColor tint, ApprovalDecision decision) {
        auto *button = new QPushButton(label, m_buttonRow);
        if (!symbol.isEmpty())
            button->setIcon(Symbols::tintedIcon(symbol, button->iconSize().width(), tint));
        button->setAccessibleName(label);
        button->setFocusPolicy(Qt::StrongFocus);
        // The decision is captured by value because the click comes long after add() has returned.
        connect(button, &QPushButton::clicked, this, [this, decision] { answer(decision); });
        m_buttons << button;
        return button;
    };
    // Filled in the success colour, white on it in both schemes; "Deny" is
    // bordered, in the danger colour.
    QPushButton *approve =
        add(QStringLiteral("Approve"), QStringLiteral("checkmark"), QColor(Qt::white), ApprovalDecision::accept);
    makeProminent(approve, Brand::success());
    buttons->addWidget(approve);
    buttons->addWidget(
        add(QStringLiteral("Always allow"), QString(), ColorRole::textPrimary, ApprovalDecision::acceptForSession));
    buttons->addStretch(1);
    QPushButton *deny =
        add(QStringLiteral("Deny"), QStringLiteral("xmark"), ColorRole::danger, ApprovalDecision::decline);
    markDestructive(deny);
    buttons->addWidget(deny);
    column->addWidget(m_buttonRow);

    connect(m_entry.get(), &ApprovalEntry::resolutionChanged, this, &ApprovalRow::refresh);
    // Fills the badge, which was created empty, and hides the buttons at once if the entry was
    // already resolved when the row was built.
    refresh();
}

void ApprovalRow::answer(ApprovalDecision decision)
{
    // A decision is passed on only while the entry is pending and its buttons are still there, so
    // a late second click does nothing.
    if (!isPending() || !m_context || !m_context->session || m_buttonRow->isHidden())
        return;
    // The buttons go once the session took the answer (the entry is
    // resolved); an answer it could not take leaves them.
    m_context->session->respond(m_entry->id(), decision);
    // May repeat a refresh the signal has already caused; that is harmless, as refresh() only sets
    // state from the entry.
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
    // One-way: nothing here shows the buttons again, so a row that has left the pending state
    // stays without them.
    if (!isPending())
        m_buttonRow->hide();
    update();
    // Hiding the buttons changes the height the row needs, so the parent layout has to ask again.
    updateGeometry();
}

QString ApprovalRow::badgeText() const { return m_badge->text(); }

QString ApprovalRow::badgeSymbol() const { return m_badge->systemImage(); }

QList<QPushButton *> ApprovalRow::buttons() const
{
    // isHidden() is about an explicit hide, so the buttons are still listed while the row itself
    // is not yet on screen.
    return m_buttonRow->isHidden() ? QList<QPushButton *>{} : m_buttons;
}

QString ApprovalRow::detailText() const { return m_detail ? m_detail->text() : QString(); }

QString ApprovalRow::reasonText() const { return m_reason ? m_reason->text() : QString(); }

void ApprovalRow::paintEvent(QPaintEvent *)
{
    // Only a pending row gets the tinted card; a resolved one is left without background or
    // border.
    if (!isPending())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The half-pixel inset puts the 1-wide border on whole pixels: at width 100 the path runs from
    // 0.5 to 99.5, so the left stroke covers 0 to 1 and isn't clipped.
    path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    p.fillPath(path, Theme::color(ColorRole::accent, 0.05));
    p.setPen(QPen(Theme::color(ColorRole::accent, 0.30), 1));
    p.drawPath(path);
}

} // namespace quelvar
