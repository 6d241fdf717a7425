#pragma once

#include "theme/Theme.h"

#include <QWidget>

namespace quelvar {

// Text in a theme colour, wrapped to at most `maxLines` lines at the widget's
// width, each of its own lines starting a new one and its blank or
// white-space-only lines left out (a one-line text shows its line feeds as
// spaces); CR-LF ends a line as a line feed does. The last line shown ends
// in "…" when text remains.
// No more lines are shown than the widget's height holds. The whole text is
// the tooltip.
class ClampedText : public QWidget {
    Q_OBJECT
public:
    ClampedText(const QString &text, const QFont &font, ThemeColor color, int maxLines, QWidget *parent = nullptr);

    QString text() const { return m_text; }
    void setText(const QString &text);
    void setColor(ThemeColor color);
    QColor color() const { return m_color.resolve(); }
    // The lines shown at the current size.
    QStringList shownLines() const;
    bool isCut() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    struct Layout {
        QStringList lines;
        bool cut = false;
    };
    Layout layoutAt(int width, int maxLines) const;
    int linesThatFit() const;
    void updateTip();
    void adoptText(const QString &text);

    QString m_text;
    // What is laid out and shown: a bounded prefix of the text.
    QString m_shown;
    ThemeColor m_color;
    int m_maxLines;
};

} // namespace quelvar
