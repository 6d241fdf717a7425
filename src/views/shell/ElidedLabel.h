#pragma once

#include "views/shell/ThemedLabel.h"

namespace quelvar {

// One line in a theme colour that loses its middle (a path) or, with
// `Qt::ElideRight`, its end when it does not fit; the text (up to a few
// lines' worth) is its tooltip and its accessible name.
class ElidedLabel final : public ThemedLabel {
    Q_OBJECT
public:
    ElidedLabel(const QString &text, ThemeColor color, const QFont &font, QWidget *parent = nullptr);

    void setElideMode(Qt::TextElideMode mode);
    void setFullText(const QString &text);
    const QString &fullText() const { return m_full; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void elide();

    QString m_full;
    QString m_shown;
    Qt::TextElideMode m_mode = Qt::ElideMiddle;
};

} // namespace quelvar
