#pragma once

#include "theme/Theme.h"

#include <QAbstractButton>
#include <QFrame>
#include <QString>

#include <optional>

namespace quelvar {

// The compact label button of the composer's controls row: a leading symbol
// (11 px), a text (12 px, medium) and a small trailing symbol (7 px,
// semibold, tertiary), 4 apart, tinted as a whole and inset 7 by 4; the whole
// inset rectangle takes clicks. The model button and the composer menus use it.
class ControlLabel : public QAbstractButton {
    Q_OBJECT
public:
    explicit ControlLabel(QWidget *parent = nullptr);

    void setContent(const QString &symbol, const QString &text, const QString &trailingSymbol, ColorRole tint);
    // A fixed tint (the accent) instead of a role.
    void setContent(const QString &symbol, const QString &text, const QString &trailingSymbol, const QColor &tint);

    QString symbol() const { return m_symbol; }
    QString trailingSymbol() const { return m_trailing; }
    // The tint in effect, resolved for the current scheme.
    QColor tint() const { return m_tint.resolve(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    QString m_trailing;
    ThemeColor m_tint = ColorRole::textSecondary;
};

// A round symbol button of the controls row: a circle of `diameter` filled
// in a colour, optionally outlined, the symbol centred in it.
class CircleSymbolButton final : public QAbstractButton {
    Q_OBJECT
public:
    struct Look {
        QString symbol;
        int symbolSize = 13;
        ThemeColor symbolColor = ColorRole::textSecondary;
        ThemeColor fill = ColorRole::surfaceInset;
        qreal fillOpacity = 1.0;
        std::optional<ThemeColor> border;
        int diameter = 26;
    };

    explicit CircleSymbolButton(Look look, QWidget *parent = nullptr);
    void setLook(Look look);
    const Look &look() const { return m_look; }

    QSize sizeHint() const override { return {m_look.diameter, m_look.diameter}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    Look m_look;
};

// A popup of the controls row: a rounded surface with a hairline border that
// deletes itself on closing and closes on Escape or a click outside.
class ControlPopup : public QFrame {
    Q_OBJECT
public:
    ControlPopup(const QString &objectName, QWidget *parent);

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
};

} // namespace quelvar
