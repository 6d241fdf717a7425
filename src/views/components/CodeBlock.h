#pragma once

#include <QWidget>

#include <optional>

class QLabel;
class QPlainTextEdit;
class QToolButton;

namespace quelvar {

// A fenced code block: a header with the language (or "code") and a copy
// button, a divider, and the code verbatim in the monospaced callout font,
// unwrapped (long lines scroll sideways, without scroll bars) and
// selectable, on `Theme.surfaceInset` in a rounded, outlined frame.
class CodeBlock : public QWidget {
    Q_OBJECT
public:
    CodeBlock(const QString &code, const std::optional<QString> &language, QWidget *parent = nullptr);

    QString code() const { return m_code; }
    // What the header shows: the language, or "code" when it is absent or
    // empty.
    static QString label(const std::optional<QString> &language);

    QLabel *languageLabel() const { return m_label; }
    QToolButton *copyButton() const { return m_copy; }
    QPlainTextEdit *codeView() const { return m_view; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void recolour();
    int codeHeight() const;

    const QString m_code;
    QLabel *m_label;
    QToolButton *m_copy;
    QPlainTextEdit *m_view;
};

} // namespace quelvar
