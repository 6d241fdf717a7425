#pragma once

#include "core/Clock.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <optional>

#include <sys/types.h>

class QSocketNotifier;

namespace quelvar {

struct TerminalLaunch;

// How the process in a terminal ended: its exit status, or the signal that
// ended it.
struct TerminalExit {
    bool signaled = false;
    int code = 0; // exit status, or the signal number when signaled

    // "[Process exited with status N]" or "[Process ended by signal NAME]".
    QString description() const;
    bool operator==(const TerminalExit &) const = default;
};

// The size of a terminal: cells, and the pixels they cover (0 when unknown).
struct TerminalSize {
    int rows = 24;
    int columns = 80;
    int pixelWidth = 0;
    int pixelHeight = 0;
    bool operator==(const TerminalSize &) const = default;
};

// A child process in a new pseudo-terminal, driven from the thread that owns
// this object.
//
// Output is read through a socket notifier, at most 64 KiB per wake-up, so a
// flood never holds the event loop; writes are queued and finished when the
// terminal takes them, never blocking. The end of the process is seen through
// a pidfd and reaped with waitpid(), so Qt's own child handling is left
// alone; a shell whose session still holds processes (jobs it left running)
// is reaped only with the terminal. terminate() hangs up the shell's group
// and the foreground job as a closing terminal does, and kills the shell and
// the rest of its session 1.5 s later (on the clock) if the shell is still
// there; the destructor hangs up likewise and leaves the rest to a
// process-wide reaper, which kills what is left of the session after the
// same grace, or at once when the application object goes (after giving the
// shells a moment to pass the hang-up on). Processes that ignore the hang-up
// (`nohup`) and those in a session of their own (`setsid`) are left alone.
class PseudoTerminal : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype readLimit = 64 * 1024;
    static constexpr double killGrace = 1.5;

    explicit PseudoTerminal(QObject *parent = nullptr, Clock *clock = nullptr);
    ~PseudoTerminal() override;

    // Starts the launch's shell at the given size. False (with errorString())
    // when no terminal could be made; a shell that cannot be executed instead
    // ends with status 127.
    bool start(const TerminalLaunch &launch, TerminalSize size);

    void write(const QByteArray &bytes);
    // Sets the terminal's size; the kernel tells the foreground group.
    void resize(TerminalSize size);
    void terminate();

    pid_t pid() const { return m_pid; }
    bool isRunning() const { return m_pid > 0 && !m_exit; }
    std::optional<TerminalExit> exitStatus() const { return m_exit; }
    QString errorString() const { return m_error; }
    TerminalSize size() const { return m_size; }
    // Bytes waiting for the terminal to take them.
    qsizetype pendingInput() const { return m_pending.size(); }

signals:
    // A slice of the child's output, at most readLimit bytes.
    void output(const QByteArray &bytes);
    // The child has ended and has been reaped; output it wrote before has been
    // delivered.
    void finished(quelvar::TerminalExit exit);

private:
    void readSome();
    void flushPending();
    void childEnded();
    void closeMaster();

    Clock *m_clock;
    int m_master = -1;
    int m_pidfd = -1;
    pid_t m_pid = 0;
    TerminalSize m_size;
    QByteArray m_pending;
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QSocketNotifier *m_exitNotifier = nullptr;
    Clock::TimerId m_killTimer = 0;
    std::optional<TerminalExit> m_exit;
    bool m_unreaped = false; // ended, left a zombie while its session holds processes
    QString m_error;
};

} // namespace quelvar
