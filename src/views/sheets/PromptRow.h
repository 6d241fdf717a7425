#pragma once

#include "theme/Theme.h"
#include "views/components/RoleFill.h"

#include <QMargins>
#include <QPlainTextEdit>
#include <QString>

#include <functional>

class QToolButton;

namespace quelvar {

// A sheet's prompt field: grows from one to six lines, then scrolls. Return
// without Shift submits and is always consumed; Shift+Return breaks the line.
class PromptField : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int maxLines = 6;

    explicit PromptField(QWidget *parent = nullptr);

    std::function<void()> onSubmit;
    // The lines the field is tall enough for now.
    int shownLines() const { return m_lines; }

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void fit();

    int m_lines = 1;
};

// The prompt row under a sheet's conversation, on the surface colour: the
// field, then the stop button while an agent runs, else the send button.
class PromptRow : public RoleFill {
    Q_OBJECT
public:
    struct Names {
        // The object names are "<prefix>.composer-row", "<prefix>.composer",
        // "<prefix>.stop" and "<prefix>.send".
        QString prefix;
        QString fieldName;
        QString placeholder;
        QString stop;
        QString send;
    };
    static constexpr int sendIconSize = 22;
    static constexpr int stopIconSize = 16;

    PromptRow(const Names &names, QMargins padding, QWidget *parent);

    PromptField *field() const { return m_field; }
    QToolButton *stopButton() const { return m_stop; }
    QToolButton *sendButton() const { return m_send; }
    // The send button's tint: the accent while a turn can start.
    ColorRole sendRole() const { return m_ready ? ColorRole::accent : ColorRole::textTertiary; }

    // `running`: an agent of the sheet runs, so stop shows instead of send.
    // `ready`: a turn could start; send is enabled when it can and the field
    // holds more than blanks.
    void setState(bool running, bool ready);

private:
    void refresh();
    void retint();

    PromptField *m_field;
    QToolButton *m_stop;
    QToolButton *m_send;
    bool m_running = false;
    bool m_ready = false;
};

} // namespace quelvar
