#pragma once

#include "theme/Theme.h"

#include <QToolButton>

#include <optional>

namespace quelvar {

// An icon button that repaints its symbol when the scheme changes.
class SidebarSymbolButton : public QToolButton {
public:
    SidebarSymbolButton(const QString &symbol, int size, ColorRole role, QWidget *parent = nullptr);

    void setSymbol(const QString &symbol, const ThemeColor &tint);

protected:
    void changeEvent(QEvent *event) override;

private:
    void refresh();

    QString m_symbol;
    int m_size;
    ColorRole m_role;
    std::optional<ThemeColor> m_tint;
};

} // namespace quelvar
