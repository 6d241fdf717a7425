#pragma once

#include "theme/Theme.h"

#include <QString>
#include <QWidget>

class QHBoxLayout;

namespace quelvar {

class SymbolIcon;
class ThemedLabel;

// A symbol beside a short plain text, both in one theme colour and both
// following the scheme: status values, footer figures, warning lines.
class SymbolLabel : public QWidget {
    Q_OBJECT
public:
    // `symbolSize` and the `spacing` between symbol and text in
    // device-independent pixels. The text starts empty, with no symbol.
    SymbolLabel(const QFont &font, int symbolSize, int spacing, QWidget *parent = nullptr);

    void set(const QString &text, const QString &symbol, ThemeColor color);
    void setText(const QString &text);
    void setColor(ThemeColor color);
    // Lets the text run on over more lines, the symbol level with the first.
    void setWordWrap(bool wrap);

    QString text() const;
    QString symbol() const;
    ThemeColor color() const { return m_color; }

private:
    ThemeColor m_color = ColorRole::textSecondary;
    QHBoxLayout *m_row;
    SymbolIcon *m_icon;
    ThemedLabel *m_text;
};

} // namespace quelvar
