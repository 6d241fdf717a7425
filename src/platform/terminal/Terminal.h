#pragma once

#include "platform/terminal/PseudoTerminal.h"
#include "platform/terminal/TerminalEmulator.h"
#include "platform/terminal/TerminalLaunch.h"

#include <QObject>

namespace quelvar {

// A shell in a pseudo-terminal with its emulated screen: what a terminal view
// draws and types into. Output of the process goes through the emulator in
// the slices it is read in; the emulator's replies and the user's input go
// to the process.
class Terminal : public QObject {
    Q_OBJECT
public:
    explicit Terminal(QObject *parent = nullptr, Clock *clock = nullptr);
    ~Terminal() override;

    // Starts the launch at the given size. False when no terminal could be
    // made (errorString() tells why).
    bool start(const TerminalLaunch &launch, TerminalSize size);
    // Resizes the screen and the pseudo-terminal, only when the size changes.
    void resize(TerminalSize size);
    // Hangs up the shell's process group, killing it 1.5 s later if needed.
    void stop();

    TerminalEmulator &screen() { return m_emulator; }
    const TerminalEmulator &screen() const { return m_emulator; }
    PseudoTerminal &process() { return m_pty; }
    const PseudoTerminal &process() const { return m_pty; }
    TerminalSize size() const { return m_size; }
    bool isRunning() const { return m_pty.isRunning(); }
    std::optional<TerminalExit> exitStatus() const { return m_pty.exitStatus(); }
    QString errorString() const { return m_pty.errorString(); }

    // Input, ignored once the process has ended.
    bool key(int qtKey, Qt::KeyboardModifiers modifiers, const QString &text);
    void paste(const QString &text);
    void type(const QString &text);
    void mouse(int row, int column, int button, bool pressed, Qt::KeyboardModifiers modifiers);

signals:
    // The screen changed (damage in screen().takeDamage()).
    void changed();
    void bell();
    void finished(quelvar::TerminalExit exit);

private:
    PseudoTerminal m_pty;
    TerminalEmulator m_emulator;
    TerminalSize m_size;
};

} // namespace quelvar
