#pragma once

#include "theme/Theme.h"

#include <QEvent>
#include <QWidget>

#include <functional>

class QLabel;

namespace quelvar {

class DisclosureChevron;
class ElidedLabel;
class Spinner;
class SymbolIcon;

// Opens or closes `content` by easing its height over the disclosure time:
// shown at once and grown to its full height, or shrunk to nothing and then
// `closed` is run. Without motion both happen at once.
void animateDisclosure(QWidget *content, bool open, const std::function<void()> &closed);

// How a header draws its items. The defaults are the task card's.
struct DisclosureLook {
    // Between the items.
    int spacing = 6;
    int chevronSize = 9;
    ThemeColor text = ColorRole::textTertiary;
};

// The event a header sends to the widgets holding it, nearest first, when
// the user opens or closes it, before its content moves; the first holder
// that accepts it ends the climb.
QEvent::Type disclosureToggledEvent();

// A header line that toggles a disclosure: its chevron leading or trailing
// the optional symbol, the text (losing its middle when it does not fit) and
// an optional spinner. The chevron points right while closed and turns to
// point down, over the disclosure time, as the header opens.
class DisclosureHeader : public QWidget {
    Q_OBJECT
public:
    enum class Chevron { leading, trailing };

    DisclosureHeader(const QString &symbol, const QFont &font, QWidget *parent = nullptr,
                     Chevron chevron = Chevron::trailing, const DisclosureLook &look = {});

    void setText(const QString &text);
    QString text() const;
    void setOpen(bool open);
    bool isOpen() const { return m_open; }
    // The chevron's colour; the tertiary text colour unless set.
    void setChevronColor(const ThemeColor &color);
    // How far the chevron is turned from pointing right, in degrees: 90 open.
    qreal chevronAngle() const;
    void setBusy(bool busy);
    bool isBusy() const;

signals:
    // The user clicked the header or pressed Space or Return on it.
    void clicked();

protected:
    void mousePressEvent(QMouseEvent *event) override;
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;

private:
    void clickedByUser();

    DisclosureChevron *m_chevron;
    SymbolIcon *m_symbol = nullptr;
    ElidedLabel *m_text;
    Spinner *m_spinner;
    bool m_open = false;
    bool m_pressed = false;
};

} // namespace quelvar
