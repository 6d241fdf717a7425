#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <QCoroTask>

class QThreadPool;

#include <cstdint>
#include <cstdio>
#include <optional>

namespace quelvar {

// The one place that starts short-lived child processes and waits for them:
// every Git, GitHub CLI and agent-probe command line goes through here.
//
// Children run without a shell and without a search-path lookup. Each starts
// in its own process group, with the default signal dispositions and an empty
// signal mask, with the limit on open files the application was started with
// (DescriptorLimit), and with /dev/null as standard input unless input is
// given.
// Both output streams and the input are serviced together, so any amount of
// input and output passes without deadlock. Every wait is bounded: a child or
// a descendant that keeps the pipes open never holds a run past its limit
// plus the termination grace.
class Shell {
public:
    // Environment overlay: entries replace inherited variables of the same name.
    using Environment = QMap<QString, QString>;

    // Every caller passes this limit, in seconds.
    static constexpr double defaultTimeout = 90.0;

    struct Result {
        // The exit status; the signal's number for a child ended by a signal;
        // -1 when the executable is not executable or the launch failed; -2
        // when the time limit ran out.
        std::int32_t status = -1;
        // Standard output and error, UTF-8 with invalid sequences replaced.
        // `stderr` holds the runner's own failure text when nothing ran.
        QString stdout;
        QString stderr;
        bool timedOut = false;

        bool operator==(const Result &) const = default;
    };

    // Runs `executable` (an absolute path) with `arguments` on a worker
    // thread and resumes the awaiting coroutine on its own thread with the
    // result. Never blocks the calling thread.
    //  - cwd: the child's working directory; the application's when absent.
    //  - env: an overlay on the user's environment (ChildEnvironment),
    //    which children start from whether or not it is given.
    //  - input: written to the child's standard input as UTF-8, which then
    //    ends; /dev/null when absent.
    //  - timeout: seconds from the launch. When it runs out the child's
    //    process group gets SIGTERM, then SIGKILL five seconds later.
    static QCoro::Task<Result> run(QString executable, QStringList arguments,
                                   std::optional<QString> cwd = std::nullopt,
                                   std::optional<Environment> env = std::nullopt,
                                   std::optional<QString> input = std::nullopt,
                                   double timeout = defaultTimeout);

    // The same, blocking the calling thread until the child is done. For code
    // that already runs on a worker thread; never call it on the GUI thread.
    static Result runBlocking(const QString &executable, const QStringList &arguments,
                              const std::optional<QString> &cwd = std::nullopt,
                              const std::optional<Environment> &env = std::nullopt,
                              const std::optional<QString> &input = std::nullopt,
                              double timeout = defaultTimeout);

    // The result of runBlockingRaw(): standard output as the child wrote it,
    // for output that names files (whose names need not be UTF-8).
    struct RawResult {
        std::int32_t status = -1;
        QByteArray stdout;
        QString stderr;
        bool timedOut = false;
    };

    // runBlocking() with the arguments passed as they are, byte for byte,
    // and standard output kept as bytes.
    static RawResult runBlockingRaw(const QString &executable, const QList<QByteArray> &arguments,
                                    const std::optional<QString> &cwd = std::nullopt,
                                    const std::optional<Environment> &env = std::nullopt,
                                    const std::optional<QString> &input = std::nullopt,
                                    double timeout = defaultTimeout);

    // The worker pool that blocking runs use: many threads, since they wait
    // on children rather than compute. For code that probes or waits on
    // children in a row off the GUI thread.
    static QThreadPool *workerPool();

    // The outcome of a Git or GitHub operation that changes something: the
    // first of `texts` that is non-empty after trimming, trimmed, else
    // `fallback`.
    static QString detail(std::initializer_list<QString> texts, const QString &fallback);

    // `text` as one word of a POSIX shell's command line, for a command the
    // user is told to type: as it is when it holds only characters no shell
    // reads specially, else single-quoted (each ' inside becomes '\'').
    static QString word(const QString &text);
};

} // namespace quelvar
