/*
 * Implements the picker button and the popup of options it opens. The button works with option
 * indices only, through optionCount(), isSelected() and write(), and so needs no knowledge of the
 * value type. A click opens the popup with one row per option; a row's click leads to pick(),
 * which writes the choice, closes the popup and refreshes the button from the stored value.
 */
#include "views/chat/controls/ComposerMenu.h"

#include "theme/Fonts.h"
#include "theme/Symbols.h"
#include "views/components/PopupPlacement.h"

#include <QApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

namespace quelvar {

namespace {

constexpr int popupInset = 6;
constexpr int rowSpacing = 1;
constexpr int rowInsetH = 10;
constexpr int rowInsetV = 6;
constexpr int rowItemSpacing = 9;
constexpr int iconFrame = 16;
constexpr int minimumGap = 22;
constexpr int popupGap = 4;
constexpr qreal rowRadius = 6;

// One option of the open popup: symbol, label, space and the check mark,
// which keeps its room when hidden.
class MenuRow final : public QAbstractButton {
public:
    MenuRow(const QString &symbol, const QString &label, bool checked, QWidget *parent)
        : QAbstractButton(parent), m_symbol(symbol)
    {
        setObjectName(QStringLiteral("composer.menu.row"));
        setText(label);
        setAccessibleName(label);
        setCheckable(true);
        setChecked(checked);
        setFocusPolicy(Qt::StrongFocus);
        // Makes the row repaint when the mouse enters or leaves, which the highlight in
        // paintEvent() depends on.
        setAttribute(Qt::WA_Hover);
    }

    // Adds up the same pieces that paintEvent() lays out, so the two must change together. For a
    // text 60 px wide and a 14 px check mark the width is 85 + 60 + 14 = 159; a font height of 18
    // gives 18 + 12 = 30.
    QSize sizeHint() const override
    {
        const QFontMetrics fm(Fonts::style(TextStyle::callout));
        const QFontMetrics check(Fonts::style(TextStyle::caption, QFont::DemiBold));
        const int width = rowInsetH * 2 + iconFrame + rowItemSpacing + fm.horizontalAdvance(text()) + rowItemSpacing
                          + minimumGap + rowItemSpacing + check.height();
        return {width, std::max(fm.height(), iconFrame) + rowInsetV * 2};
    }

protected:
    // Checking is the menu's business: a click only reports.
    void nextCheckState() override {}

    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Mouse and keyboard share one highlight, so two rows can be lit at once if the pointer
        // and the focus are on different ones.
        if (underMouse() || hasFocus()) {
            p.setPen(Qt::NoPen);
            p.setBrush(Theme::color(ColorRole::accent, 0.12));
            p.drawRoundedRect(QRectF(rect()), rowRadius, rowRadius);
        }
        const QColor color = Theme::color(ColorRole::textPrimary);
        const qreal dpr = devicePixelRatioF();
        const QFont font = Fonts::style(TextStyle::callout);
        const int iconSize = qRound(Fonts::size(TextStyle::callout));
        int x = rowInsetH;
        p.drawPixmap(QPoint(x + (iconFrame - iconSize) / 2, (height() - iconSize) / 2),
                     Symbols::pixmap(m_symbol, iconSize, color, dpr));
        x += iconFrame + rowItemSpacing;
        p.setFont(font);
        p.setPen(color);
        const QFontMetrics check(Fonts::style(TextStyle::caption, QFont::DemiBold));
        const int checkSize = check.height();
        const int checkX = width() - rowInsetH - checkSize;
        // The text ends before the check mark's place even when no mark is drawn. At a width of
        // 159 with a 14 px mark, x is 35 and checkX is 135, leaving 135 - 9 - 35 = 91 px.
        p.drawText(QRect(x, 0, checkX - rowItemSpacing - x, height()), Qt::AlignVCenter | Qt::AlignLeft, text());
        if (isChecked())
            p.drawPixmap(QPoint(checkX, (height() - checkSize) / 2),
                         Symbols::pixmap(QStringLiteral("checkmark"), checkSize, color, dpr));
    }

private:
    QString m_symbol;
};

// The popup: the arrows move the focus between rows, Return picks one.
class MenuPopup final : public ControlPopup {
public:
    explicit MenuPopup(QWidget *parent) : ControlPopup(QStringLiteral("composer.menu.popup"), parent) {}

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        switch (event->key()) {
        case Qt::Key_Down:
        case Qt::Key_Up:
            focusNextPrevChild(event->key() == Qt::Key_Down);
            return;
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // The cast gives null when nothing, or something other than a button, has the focus;
            // Return then does nothing. Otherwise click() takes the same path as the mouse.
            if (auto *row = qobject_cast<QAbstractButton *>(focusWidget()))
                row->click();
            return;
        default:
            ControlPopup::keyPressEvent(event);
        }
    }
};

} // namespace

ComposerMenuButton::ComposerMenuButton(QWidget *parent) : ControlLabel(parent)
{
    connect(this, &QAbstractButton::clicked, this, [this] { isOpen() ? close() : open(); });
}

ComposerMenuButton::~ComposerMenuButton()
{
    delete m_popup;
}

QFrame *ComposerMenuButton::popup() const
{
    return m_popup;
}

// Returns the first selected index, or -1 if no option is selected or there are none.
int ComposerMenuButton::current() const
{
    for (int i = 0; i < optionCount(); ++i)
        if (isSelected(i))
            return i;
    return -1;
}

void ComposerMenuButton::refresh()
{
    // Without a selected option the button falls back to a plain circle and an empty label.
    const int index = current();
    const QString label = index >= 0 ? optionLabel(index) : QString();
    setContent(index >= 0 ? optionSymbol(index) : QStringLiteral("circle"), label, QStringLiteral("chevron.up"),
               ColorRole::textSecondary);
    setAccessibleDescription(label);
}

void ComposerMenuButton::open()
{
    if (isOpen())
        return;
    // A popup closed by a click outside is deleted later; it goes now.
    delete m_popup;
    auto *popup = new MenuPopup(this);
    auto *column = new QVBoxLayout(popup);
    column->setContentsMargins(popupInset, popupInset, popupInset, popupInset);
    column->setSpacing(rowSpacing);
    QAbstractButton *focus = nullptr;
    for (int i = 0; i < optionCount(); ++i) {
        auto *row = new MenuRow(optionSymbol(i), optionLabel(i), isSelected(i), popup);
        connect(row, &QAbstractButton::clicked, this, [this, i] { pick(i); });
        column->addWidget(row);
        // Starts with the first row and moves to the first checked one, then stays. With four rows
        // and the third checked, the focus goes from row 0 to row 2.
        if (!focus || (row->isChecked() && !focus->isChecked()))
            focus = row;
    }
    popup->setMinimumWidth(popupMinimumWidth);
    popup->adjustSize();
    // Enforces the minimum width before placing, because the position is computed from the final
    // size.
    popup->resize(std::max(popup->width(), popupMinimumWidth), popup->height());
    // Above the button where there is room, else below it.
    const QRect button(mapToGlobal(QPoint(0, 0)), size());
    popup->move(PopupPlacement::aboveOrBelow(button, popup->size(), popupGap, button.left(),
                                             PopupPlacement::usableArea(this)));
    m_popup = popup;
    popup->show();
    // Without any rows the popup takes the focus itself, so that it still receives key presses.
    if (focus)
        focus->setFocus(Qt::PopupFocusReason);
    else
        popup->setFocus(Qt::PopupFocusReason);
}

void ComposerMenuButton::close()
{
    if (m_popup)
        m_popup->close();
}

void ComposerMenuButton::pick(int index)
{
    // The index was fixed when the row was built; one that no longer fits the options is dropped.
    if (index < 0 || index >= optionCount())
        return;
    // Written first, because refresh() reads the selection back to update the label. close() runs
    // inside the clicked signal of a row in that same popup, so the popup must not be deleted
    // directly here.
    write(index);
    close();
    refresh();
}

} // namespace quelvar
