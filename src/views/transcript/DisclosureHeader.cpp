/*
 * Draws a header line with a turning chevron and eases the height of the content that such a
 * header opens. A click or key press ends in clickedByUser(), which first sends an event up the
 * chain of parent widgets and then emits clicked(). The header does not change its own state
 * there: that takes a call to setOpen(), which also turns the chevron. animateDisclosure() works
 * on the content widget alone, with the chevron's duration and curve. Both keep a running
 * animation as a named child of the widget it changes, so that a new toggle can find and replace
 * it.
 */
#include "views/transcript/DisclosureHeader.h"

#include "theme/Fonts.h"
#include "theme/Motion.h"
#include "theme/Symbols.h"
#include "theme/Theme.h"
#include "views/shell/ElidedLabel.h"
#include "views/transcript/Spinner.h"
#include "views/transcript/StepRowParts.h"
#include "views/components/SymbolIcon.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QVariantAnimation>

namespace quelvar {

using namespace steprow;

// "chevron.right" when closed, "chevron.down" when open, and in between
// "chevron.right" turned by an angle that eases from one to the other.
class DisclosureChevron final : public SymbolIcon {
public:
    static constexpr qreal openAngle = 90;

    DisclosureChevron(int size, const ThemeColor &color, QWidget *parent)
        : SymbolIcon(QStringLiteral("chevron.right"), size, color, parent), m_size(size)
    {
        setFixedWidth(iconBox);
    }

    qreal angle() const { return m_angle; }

    void turn(bool open)
    {
        const qreal target = open ? openAngle : 0;
        // Turned again while it moves, it goes on from where it is.
        delete findChild<QVariantAnimation *>(QStringLiteral("disclosure.turn"), Qt::FindDirectChildrenOnly);
        // With motion off, while hidden, or when already at the target, the angle is set directly
        // and no animation is made.
        if (!Motion::enabled() || !isVisible() || m_angle == target) {
            setAngle(target);
            return;
        }
        auto *animation = new QVariantAnimation(this);
        animation->setObjectName(QStringLiteral("disclosure.turn"));
        animation->setDuration(int(Motion::disclosure.count()));
        animation->setEasingCurve(Motion::disclosureCurve);
        // Starting from the present angle avoids a jump: closed again at 40 degrees on the way to
        // 90, the chevron eases from 40 to 0.
        animation->setStartValue(m_angle);
        animation->setEndValue(target);
        QObject::connect(animation, &QVariantAnimation::valueChanged, this,
                         [this](const QVariant &value) { setAngle(value.toReal()); });
        animation->start(QAbstractAnimation::DeleteWhenStopped);
    }

protected:
    void paintEvent(QPaintEvent *event) override
    {
        // At rest the base class paints the symbol that setAngle() chose; only the angles in
        // between need the rotated drawing below.
        if (m_angle == 0 || m_angle == openAngle) {
            SymbolIcon::paintEvent(event);
            return;
        }
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        const QRect inside = contentsRect();
        const QRect square(inside.x() + (inside.width() - m_size) / 2, inside.y() + (inside.height() - m_size) / 2,
                           m_size, m_size);
        // The painter turns about its origin, so the centre is moved there and back. QRectF keeps
        // the half pixel: a square of 9 has its centre at 4.5, where QRect would give 4. Positive
        // angles turn clockwise, so 90 points the chevron down.
        const QPointF centre = QRectF(square).center();
        p.translate(centre);
        p.rotate(m_angle);
        p.translate(-centre);
        Symbols::tintedIcon(QStringLiteral("chevron.right"), m_size, color()).paint(&p, square);
    }

private:
    void setAngle(qreal angle)
    {
        m_angle = angle;
        setSymbol(angle == openAngle ? QStringLiteral("chevron.down") : QStringLiteral("chevron.right"));
    }

    int m_size;
    qreal m_angle = 0;
};

void animateDisclosure(QWidget *content, bool open, const std::function<void()> &closed)
{
    // Toggled again while it moves, it goes on from the height it has.
    auto *moving = content->findChild<QVariantAnimation *>(QStringLiteral("disclosure"), Qt::FindDirectChildrenOnly);
    const bool wasMoving = moving != nullptr;
    // Deleting a running animation emits no finished signal, so a close that is interrupted by a
    // new toggle does not run its `closed`.
    delete moving;
    const QWidget *parent = content->parentWidget();
    // Nothing would be seen moving in these cases, so the end state is set at once. The height
    // limit is lifted first because a deleted animation may have left it at a partial height.
    if (!Motion::enabled() || !parent || !parent->isVisible() || (!open && content->isHidden())) {
        content->setMaximumHeight(QWIDGETSIZE_MAX);
        if (open)
            content->show();
        else
            closed();
        return;
    }
    // Opening from rest starts at 0; closing, or toggling midway, starts at the present height.
    // Opened towards 200 and toggled at 80, the content shrinks from 80 to 0.
    const int from = wasMoving || !open ? content->height() : 0;
    int to = 0;
    if (open) {
        // Hidden content may not have been laid out yet, so its height is worked out for the
        // parent's width instead of its own.
        const int width = content->isHidden() ? parent->width() : content->width();
        to = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
    }
    // The limit is set before show(), or the content could appear at full height before the first
    // step.
    content->setMaximumHeight(from);
    content->show();
    auto *animation = new QVariantAnimation(content);
    animation->setObjectName(QStringLiteral("disclosure"));
    animation->setDuration(int(Motion::disclosure.count()));
    animation->setEasingCurve(Motion::disclosureCurve);
    animation->setStartValue(from);
    // A size hint can be negative when a widget has none, hence the lower bound of 0.
    animation->setEndValue(std::max(to, 0));
    QObject::connect(animation, &QVariantAnimation::valueChanged, content,
                     [content](const QVariant &value) { content->setMaximumHeight(value.toInt()); });
    // Lifting the limit lets open content grow later instead of staying cut at the height measured
    // here. `closed` is captured by value because the caller's function may be gone by the time
    // the animation ends.
    QObject::connect(animation, &QVariantAnimation::finished, content, [content, open, closed] {
        content->setMaximumHeight(QWIDGETSIZE_MAX);
        if (!open)
            closed();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

QEvent::Type disclosureToggledEvent()
{
    // Registered once, on the first call, so senders and receivers compare against the same type.
    static const auto type = QEvent::Type(QEvent::registerEventType());
    return type;
}

DisclosureHeader::DisclosureHeader(const QString &symbol, const QFont &font, QWidget *parent, Chevron chevron,
                                   const DisclosureLook &look)
    : QWidget(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 1, 0, 1);
    row->setSpacing(look.spacing);
    // Created before the row is filled, since either end of it may take the chevron.
    m_chevron = new DisclosureChevron(look.chevronSize, ColorRole::textTertiary, this);
    m_chevron->setObjectName(QStringLiteral("disclosure.chevron"));
    if (chevron == Chevron::leading)
        row->addWidget(m_chevron);
    if (!symbol.isEmpty()) {
        m_symbol = rowSymbol(symbol, 11, ColorRole::textTertiary, this);
        row->addWidget(m_symbol);
    }
    m_text = new ElidedLabel(QString(), look.text, font, this);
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

void DisclosureHeader::setText(const QString &text)
{
    m_text->setFullText(text);
    setAccessibleName(text);
}

QString DisclosureHeader::text() const { return m_text->fullText(); }

void DisclosureHeader::setOpen(bool open)
{
    // Setting the same state again leaves a running turn undisturbed.
    if (open == m_open)
        return;
    m_open = open;
    m_chevron->turn(open);
}

void DisclosureHeader::setChevronColor(const ThemeColor &color) { m_chevron->setColor(color); }

qreal DisclosureHeader::chevronAngle() const { return m_chevron->angle(); }

void DisclosureHeader::setBusy(bool busy) { m_spinner->setVisible(busy); }

// Asks isHidden() and not isVisible(), so a busy header stays busy while a parent is hidden.
bool DisclosureHeader::isBusy() const { return !m_spinner->isHidden(); }

void DisclosureHeader::mousePressEvent(QMouseEvent *event)
{
    QWidget::mousePressEvent(event);
    // Pressing another button while the left one is held clears this, which cancels the click.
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
    if (click && rect().contains(event->position().toPoint()))
        clickedByUser();
}

void DisclosureHeader::keyPressEvent(QKeyEvent *event)
{
    // Returning without the base call leaves the event accepted, so the key does not go on to the
    // parents, where Space could scroll.
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        clickedByUser();
        return;
    }
    QWidget::keyPressEvent(event);
}

void DisclosureHeader::clickedByUser()
{
    // sendEvent() delivers to one widget only, so the loop climbs by hand. A new event starts out
    // accepted, so the flag is cleared before each holder; otherwise the climb would end at the
    // first one. The holders hear of the toggle before the slots of clicked() can change any
    // height.
    QEvent toggled(disclosureToggledEvent());
    for (QWidget *holder = parentWidget(); holder; holder = holder->parentWidget()) {
        toggled.setAccepted(false);
        QCoreApplication::sendEvent(holder, &toggled);
        if (toggled.isAccepted())
            break;
    }
    emit clicked();
}

void DisclosureHeader::paintEvent(QPaintEvent *)
{
    if (!hasFocus())
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Theme::color(ColorRole::accent, 0.6), 1));
    // The inset of half a pixel keeps the line, 1 wide, inside the widget on each side.
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
}

// The ring in paintEvent() depends on the focus alone, so gaining and losing it both ask for a
// repaint.
void DisclosureHeader::focusInEvent(QFocusEvent *event)
{
    QWidget::focusInEvent(event);
    update();
}

void DisclosureHeader::focusOutEvent(QFocusEvent *event)
{
    QWidget::focusOutEvent(event);
    update();
}

} // namespace quelvar
