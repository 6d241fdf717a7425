#pragma once

#include "theme/Theme.h"

#include <QString>
#include <QWidget>

namespace quelvar {

// A symbol drawn in a theme colour at paint time, so it follows the scheme.
class SymbolIcon : public QWidget {
    Q_OBJECT
public:
    SymbolIcon(const QString &symbol, int size, ThemeColor color, QWidget *parent = nullptr);

    void setSymbol(const QString &symbol, ThemeColor color);
    QString symbol() const { return m_symbol; }
    QColor color() const { return m_color.resolve(); }
    QSize sizeHint() const override { return {m_size, m_size}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    QString m_symbol;
    int m_size;
    ThemeColor m_color;
};

} // namespace quelvar
