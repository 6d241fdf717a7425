#pragma once

#include "theme/Theme.h"

#include <QString>
#include <QToolButton>
#include <QWidget>

namespace quelvar {

// The way to show a symbol: drawn in a theme colour (a role, or a fixed
// colour) each time it paints, so it follows a scheme change. `SymbolIcon`
// shows the symbol; `SymbolButton` is a flat button of it. Both draw through
// `Symbols::tintedIcon`, which is also what a text button, a menu action or a
// tab takes for its icon.
class SymbolIcon : public QWidget {
    Q_OBJECT
public:
    // `size` in device-independent pixels; the widget is that size plus its
    // contents margins unless the caller widens it, and the symbol stays
    // centred in its contents.
    SymbolIcon(const QString &symbol, int size, ThemeColor color, QWidget *parent = nullptr);

    void setSymbol(const QString &symbol, ThemeColor color);
    void setSymbol(const QString &symbol) { setSymbol(symbol, m_color); }
    void setColor(ThemeColor color) { setSymbol(m_symbol, color); }
    QString symbol() const { return m_symbol; }
    // The colour the symbol is drawn in now.
    QColor color() const { return m_color.resolve(); }
    QSize sizeHint() const override;

protected:
    bool event(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    int m_size;
    ThemeColor m_color;
};

// A flat button showing a symbol, with a tooltip that is also its accessible
// name.
class SymbolButton : public QToolButton {
    Q_OBJECT
public:
    SymbolButton(const QString &symbol, int size, ThemeColor color, const QString &tip, QWidget *parent = nullptr);

    void setSymbol(const QString &symbol, const QString &tip);
    void setColor(ThemeColor color);
    QString symbol() const { return m_symbol; }
    // The colour the symbol is drawn in now.
    QColor color() const { return m_color.resolve(); }

private:
    void showSymbol();

    QString m_symbol;
    int m_size;
    ThemeColor m_color;
};

} // namespace quelvar
