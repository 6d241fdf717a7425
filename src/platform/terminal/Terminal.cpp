/*
 * Couples a child process in a pseudo-terminal to an emulated screen and guards the input side.
 * The constructor wires both directions: process output feeds the emulator, and bytes the emulator
 * produces are written to the process. Input calls pass through the emulator first, and are
 * dropped when no process runs.
 */
#include "platform/terminal/Terminal.h"

namespace quelvar {

Terminal::Terminal(QObject *parent, Clock *clock)
    : QObject(parent), m_pty(nullptr, clock), m_emulator(TerminalSize{}.rows, TerminalSize{}.columns)
{
    m_emulator.setOutput([this](const char *bytes, size_t length) {
        m_pty.write(QByteArray(bytes, static_cast<qsizetype>(length)));
    });
    connect(&m_pty, &PseudoTerminal::output, this, [this](const QByteArray &bytes) { m_emulator.write(bytes); });
    connect(&m_pty, &PseudoTerminal::finished, this, &Terminal::finished);
    connect(&m_emulator, &TerminalEmulator::changed, this, &Terminal::changed);
    connect(&m_emulator, &TerminalEmulator::bell, this, &Terminal::bell);
}

Terminal::~Terminal()
{
    // Members are destroyed in reverse order, so the emulator goes before the pseudo-terminal;
    // both paths between them are cut first.
    m_emulator.setOutput({});
    disconnect(&m_pty, nullptr, this, nullptr);
}

bool Terminal::start(const TerminalLaunch &launch, TerminalSize size)
{
    m_size = size;
    // The screen takes its size before the launch, so the first output is already laid out for it.
    m_emulator.resize(size.rows, size.columns);
    return m_pty.start(launch, size);
}

void Terminal::resize(TerminalSize size)
{
    if (size == m_size)
        return;
    m_size = size;
    m_emulator.resize(size.rows, size.columns);
    m_pty.resize(size);
}

void Terminal::stop()
{
    m_pty.terminate();
}

bool Terminal::key(int qtKey, Qt::KeyboardModifiers modifiers, const QString &text)
{
    if (!isRunning())
        return false;
    return m_emulator.key(qtKey, modifiers, text);
}

void Terminal::paste(const QString &text)
{
    if (isRunning())
        m_emulator.paste(text);
}

void Terminal::type(const QString &text)
{
    if (isRunning())
        m_emulator.type(text);
}

void Terminal::mouse(int row, int column, int button, bool pressed, Qt::KeyboardModifiers modifiers)
{
    if (isRunning())
        m_emulator.mouse(row, column, button, pressed, modifiers);
}

} // namespace quelvar
