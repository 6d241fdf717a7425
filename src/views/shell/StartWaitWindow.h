#pragma once

#include <QDialog>

class QPushButton;

namespace quelvar {

// The small window a start shows while it waits for the instance that is
// quitting to end, before any other window exists: a line that says so, a
// turning arc and the Quit button, which has the keyboard. Quit, Escape
// and the window's close button all ask to end the start (quitRequested);
// the window stays as it is until its owner deletes it. Modeless, of its
// own; it takes the scheme in effect (Theme::scheme()) when made.
class StartWaitWindow : public QDialog {
    Q_OBJECT
public:
    static constexpr const char *message = "Quelvar is finishing its last quit…";

    explicit StartWaitWindow(QWidget *parent = nullptr);

    QPushButton *quitButton() const { return m_quit; }

signals:
    void quitRequested();

public slots:
    // Escape and the close button end here: the start ends, not the window.
    void reject() override;

private:
    QPushButton *m_quit;
};

} // namespace quelvar
