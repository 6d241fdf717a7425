#pragma once

#include "core/CodexEvent.h"
#include "services/agent/AsyncStream.h"
#include "services/agent/CodexConfig.h"

#include <QPointer>
#include <QString>

#include <mutex>

namespace quelvar {

// The events of one agent run, in the order its readers produced them. The
// stream ends when the agent has exited (or at once after a failed launch);
// neither engine reports the exit as an event.
using CodexEventStream = AsyncStream<CodexEvent>;

namespace detail {
class ExecRun;
}

// Runs one turn as one `codex exec --json` process: the prompt goes to the
// agent's standard input, which is then closed; every standard-output line
// becomes events through CodexEventParser, every non-empty standard-error
// line a stderr event. No approvals, questions, interrupts or compaction.
//
// GUI-thread object: stream() and cancel() are called on the thread that
// owns the processes (the agent is started there); reading and parsing run
// on a worker. A run outlives the engine: releasing the engine does not stop
// it, ending its stream does.
class CodexExecEngine {
public:
    // The most bytes of one unfinished output line a reader holds (8 MiB).
    static constexpr qsizetype maxLineBytes = 8388608;
    // Grace between the termination request and the forced kill, seconds.
    static constexpr double stopGrace = 1.5;

    CodexExecEngine();
    ~CodexExecEngine();
    CodexExecEngine(const CodexExecEngine &) = delete;
    CodexExecEngine &operator=(const CodexExecEngine &) = delete;

    // Starts the agent for one turn and returns its events. A failed launch
    // (or a configuration refused for the command line) gives exactly one
    // error event starting "Failed to launch codex: ", then the end. Ending
    // the stream early (cancel() on it, or dropping it) stops the process.
    CodexEventStream stream(const QString &prompt, const CodexLaunchConfig &config);

    // Stops the latest run, if it still runs: SIGTERM to the agent's process
    // group at once, SIGKILL after the grace when it is still there. Its
    // stream then ends without a completion event.
    void cancel();

    // The process id of the latest run while it runs, else 0.
    qint64 processId() const;

private:
    mutable std::mutex m_processLock;
    QPointer<detail::ExecRun> m_process;
};

} // namespace quelvar
