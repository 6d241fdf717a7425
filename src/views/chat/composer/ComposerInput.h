#pragma once

#include <QPlainTextEdit>

#include <functional>

class QMimeData;

namespace quelvar {

// The composer's text field: plain text that grows from one to ten lines and
// scrolls beyond. Its keys go first to `keyHandler` (which answers whether it
// took the key); Tab moves the focus on, so the field never holds a tab.
// Every clipboard paste (the standard paste keys, Ctrl+Shift+V and the
// context menu) first asks `imagePaste`, and pastes text only when it
// declines.
class ComposerInput final : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int minimumLines = 1;
    static constexpr int maximumLines = 10;

    explicit ComposerInput(QWidget *parent = nullptr);

    std::function<bool(QKeyEvent *)> keyHandler;
    // Whether the handler wants a key before the application's shortcuts.
    std::function<bool(QKeyEvent *)> wantsKey;
    std::function<bool(const QMimeData *)> imagePaste;

    // The text as the user wrote it: line breaks as line feeds, nothing
    // else changed (no-break spaces stay).
    QString text() const;
    // Replaces the whole text, caret at the end.
    void replaceText(const QString &text);

    // Lines the text takes at the field's width, and the lines shown.
    int contentLines() const;
    int visibleLines() const;

    // The first line's baseline, from the field's top.
    int firstBaseline() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void focusChanged(bool focused);

protected:
    bool event(QEvent *e) override;
    void keyPressEvent(QKeyEvent *e) override;
    void insertFromMimeData(const QMimeData *source) override;
    void dropEvent(QDropEvent *e) override;
    void focusInEvent(QFocusEvent *e) override;
    void focusOutEvent(QFocusEvent *e) override;
    void resizeEvent(QResizeEvent *e) override;

private:
    int textHeight(int lines) const;
    int heightForLines(int lines) const;
    void updateHeight();

    bool m_dropping = false;
};

} // namespace quelvar
