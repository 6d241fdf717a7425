#pragma once

#include "theme/Theme.h"

#include <QWidget>

namespace quelvar {

// A capsule badge: an optional symbol and a short text, both in the tint, on
// the tint at 10 % opacity. The text is shown as given.
class Pill : public QWidget {
    Q_OBJECT
public:
    Pill(const QString &text, const QString &systemImage, const ThemeColor &tint, QWidget *parent = nullptr);
    explicit Pill(const QString &text, QWidget *parent = nullptr)
        : Pill(text, QString(), ColorRole::accent, parent)
    {
    }

    QString text() const { return m_text; }
    void setText(const QString &text);
    QString systemImage() const { return m_systemImage; }
    void setSystemImage(const QString &name);
    ThemeColor tint() const { return m_tint; }
    void setTint(const ThemeColor &tint);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Paints a pill into `rect` (for rows that draw their own content);
    // `rect` should have the size `measure` gives.
    static void paint(QPainter &p, const QRectF &rect, const QString &text, const QString &systemImage,
                      const ThemeColor &tint);
    static QSizeF measure(const QString &text, const QString &systemImage);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void changed();

    QString m_text;
    QString m_systemImage;
    ThemeColor m_tint;
};

} // namespace quelvar
