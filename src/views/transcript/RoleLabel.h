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

// One line in a colour role that loses its middle when it does not fit; the
// whole text is its tooltip and its accessible name.
class MiddleElidedLabel final : public RoleLabel {
    Q_OBJECT
public:
    MiddleElidedLabel(const QString &text, const QFont &font, ColorRole role, QWidget *parent = nullptr);

    void setFullText(const QString &text);
    const QString &fullText() const { return m_full; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void elide();

    QString m_full;
};

} // namespace quelvar
