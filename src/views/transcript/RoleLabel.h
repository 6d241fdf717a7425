#pragma once

#include "theme/Fonts.h"
#include "theme/Theme.h"

#include <QLabel>

namespace quelvar {

// A plain-text label in one colour role that follows a scheme change.
class RoleLabel : public QLabel {
    Q_OBJECT
public:
    RoleLabel(const QString &text, const QFont &font, ColorRole role, QWidget *parent = nullptr);

    void setRole(ColorRole role);
    ColorRole role() const { return m_role; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void recolour();

    ColorRole m_role;
    bool m_recolouring = false;
};

} // namespace quelvar
