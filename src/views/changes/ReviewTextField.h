#pragma once

#include <QPlainTextEdit>

#include <functional>

namespace quelvar {

// A multi-line plain-text field that grows from `minLines` to `maxLines`
// lines of its font and scrolls beyond. Return calls `onSubmit` (when set)
// and Shift+Return breaks the line. Pasted rich text arrives as plain text.
class ReviewTextField : public QPlainTextEdit {
    Q_OBJECT
public:
    ReviewTextField(int minLines, int maxLines, QWidget *parent = nullptr);

    void setOnSubmit(std::function<void()> handler) { m_onSubmit = std::move(handler); }
    // The text without leading and trailing white space and line breaks.
    QString trimmedText() const { return toPlainText().trimmed(); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    int heightFor(int lines) const;

    int m_minLines;
    int m_maxLines;
    std::function<void()> m_onSubmit;
};

// `text` broken into at most `maxLines` lines of at most `width` pixels in
// `font`, each of its lines that holds more than white space starting a new
// one (`TextLines::shown`), the last one ending in "…" when text was left
// out; the lines are joined with "\n". For labels that must not grow past a
// few lines.
QString elidedLines(const QString &text, const QFont &font, qreal width, int maxLines);

} // namespace quelvar
