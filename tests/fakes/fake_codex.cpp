// fake-codex: a stand-in for the `codex` agent in tests.
//
// It speaks the two output modes the application uses: `exec --json` (prompt
// on standard input, one JSON event per output line) and `app-server`
// (JSON-RPC lines in both directions). What it prints, and when, comes from a
// scenario file; everything it receives is appended to a record file. See
// README.md next to this file for the scenario format.
//
// Deliberately free of project libraries: QtCore for JSON and the
// environment, POSIX for the streams and signals.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// Output and the record file

int g_recordFd = -1;
// One lock for both output streams, held for a whole writeStream call, so a line from an async
// answer thread and one from the main loop cannot mix halfway.
std::mutex g_outMutex;
// Guards record lines from the reader, the main loop and async answers. It is not held together
// with g_outMutex: fail() records first and writes to the stream afterwards. The signal handler
// cannot take it, because the interrupted thread may be the one holding it.
std::mutex g_recordMutex;
// The record line for SIGTERM, formatted in advance because a handler may neither allocate nor
// build JSON. Even with the widest numbers the line stays near 100 bytes, so it fits.
char g_signalLine[160];
size_t g_signalLineLen = 0;
// volatile sig_atomic_t is a type the language lets a signal handler read while normal code may
// have set it.
volatile sig_atomic_t g_ignoreSigterm = 0;
// Upper limit in milliseconds for input waits, gates, "hang" and the sleep of spawned children;
// 60000 is one minute. The "sleep" step and the pauses of "split" do not consult it.
int g_maxWaitMs = 60000;
QString g_scenarioDir;
// This process's start, in every record line: with the number it tells this
// run from a later process the system gave the same number.
qint64 g_started = 0;

// When process `pid` started, in clock ticks after boot (the 22nd field of
// /proc/<pid>/stat); 0 when it cannot be read.
qint64 startOf(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    // The fields after the name, which may hold spaces and parentheses:
    // the state is the 3rd field, the start the 22nd.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    // The list begins at field 3, so field 22 sits at index 22 - 3 = 19. For "42 (a b) S 1 ..."
    // the cut starts at "S", which is index 0.
    return fields.size() > 19 ? fields.at(19).toLongLong() : 0;
}

// Uses nothing but write() and errno, which lets onSigterm call it. An interrupted write is
// repeated; any other error drops the rest of the data without a report.
void writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // A pipe may take only part of the data: if 4096 of 10000 bytes went out, the next round
        // offers the remaining 5904.
        data += n;
        size -= static_cast<size_t>(n);
    }
}

void writeStream(int fd, const QByteArray &bytes)
{
    std::lock_guard lock(g_outMutex);
    writeAll(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
}

// Takes the entry by value, so the two members added below go into a copy. Does nothing when no
// record file is open, which lets callers record without checking. Compact JSON escapes line
// breaks inside strings, so one entry is exactly one line.
void record(QJsonObject entry)
{
    if (g_recordFd < 0)
        return;
    entry.insert(QStringLiteral("pid"), static_cast<qint64>(::getpid()));
    entry.insert(QStringLiteral("started"), g_started);
    QByteArray line = QJsonDocument(entry).toJson(QJsonDocument::Compact);
    line.append('\n');
    std::lock_guard lock(g_recordMutex);
    writeAll(g_recordFd, line.constData(), static_cast<size_t>(line.size()));
}

// Leaves through _exit, which runs no static destructors. The detached reader and answer threads
// may still be using the globals at this moment, and the reader is often blocked in read(), so it
// could not be joined. Nothing is lost in stdio buffers, as output goes straight through write().
[[noreturn]] void finish(int code)
{
    record(QJsonObject{{QStringLiteral("event"), QStringLiteral("exit")}, {QStringLiteral("code"), code}});
    ::_exit(code);
}

// Ends the fake for a scenario or command line it cannot carry out. Code 97 keeps this apart from
// 124, which the waits use when their time runs out. The reason goes to the record first and to
// standard error second.
[[noreturn]] void fail(const QString &why)
{
    record(QJsonObject{{QStringLiteral("event"), QStringLiteral("error")}, {QStringLiteral("message"), why}});
    writeStream(2, ("fake-codex: " + why + '\n').toUtf8());
    finish(97);
}

// Calls only write, signal and raise, which are allowed in a handler. Unless SIGTERM is ignored,
// the default action is restored and the signal raised again; it is blocked while the handler runs
// and takes effect on return, so the parent sees a death by signal and not an ordinary exit code.
extern "C" void onSigterm(int)
{
    if (g_recordFd >= 0 && g_signalLineLen > 0)
        writeAll(g_recordFd, g_signalLine, g_signalLineLen);
    if (!g_ignoreSigterm) {
        ::signal(SIGTERM, SIG_DFL);
        ::raise(SIGTERM);
    }
}

// Sleeps until the maximum wait runs out, with no copy of the agent's pipes,
// so the agent's end is seen when the agent exits.
[[noreturn]] void sleepAsChild()
{
    // Opened for reading and writing, so that one descriptor can replace standard input and both
    // outputs.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // Splits milliseconds into seconds and nanoseconds: 1500 gives 1 second and 500 * 1000000 =
    // 500000000 nanoseconds.
    struct timespec wait {g_maxWaitMs / 1000, (g_maxWaitMs % 1000) * 1000000L};
    // nanosleep stores the time left in its second argument, so after an interruption the loop
    // sleeps only for the rest and not from the beginning.
    while (::nanosleep(&wait, &wait) != 0 && errno == EINTR) {
    }
    ::_exit(0);
}

// Starts a child that sleeps until the maximum wait runs out, ignoring
// SIGTERM when asked, and records its pid. By default it stays in the fake's
// process group; "session" puts it in a session of its own, "doubleFork"
// makes it a daemon's grandchild: an intermediate child starts a new
// session, forks the sleeper and exits, so the sleeper is an orphan.
void spawnChild(const QJsonObject &spec)
{
    const bool ignore = spec.value(QStringLiteral("ignoreSigterm")).toBool();
    const bool session = spec.value(QStringLiteral("session")).toBool();
    const bool doubleFork = spec.value(QStringLiteral("doubleFork")).toBool();
    // The grandchild's pid comes back through a pipe; a child in a session
    // of its own writes to it once it is there, so whoever reads the record
    // finds it in its session.
    int pidPipe[2] = {-1, -1};
    // Without a pipe the two ends stay -1; the plain child below never touches them.
    if ((doubleFork || session) && ::pipe(pidPipe) != 0)
        fail(QStringLiteral("spawn: pipe failed"));
    // SIGTERM stays blocked across the fork until the child has set how it
    // takes it, so a stop right after the spawn finds the child ready.
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &term, &previous);
    // The child and the grandchild call only system functions, no Qt and no record(). A fork
    // copies just the calling thread, so a mutex held by the reader thread at this moment would
    // stay locked for good in the copy.
    const pid_t child = ::fork();
    if (child == 0) {
        ::signal(SIGTERM, ignore ? SIG_IGN : SIG_DFL);
        // A freshly forked process does not lead a process group, which setsid() requires of its
        // caller.
        if (session || doubleFork)
            ::setsid();
        if (doubleFork) {
            // A failed fork gives -1, which travels through the pipe like a pid; the parent's test
            // for a number above zero catches it.
            const pid_t grandchild = ::fork();
            // How SIGTERM is taken was set before this second fork and is inherited, so the
            // grandchild only has to lift the block.
            if (grandchild == 0) {
                ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
                sleepAsChild();
            }
            // A pid is far below the size a pipe takes in one piece, so it arrives whole and the
            // write does not need a waiting reader.
            [[maybe_unused]] const auto n = ::write(pidPipe[1], &grandchild, sizeof grandchild);
            ::_exit(0);
        }
        if (session) {
            const pid_t self = ::getpid();
            [[maybe_unused]] const auto n = ::write(pidPipe[1], &self, sizeof self);
            ::close(pidPipe[0]);
            ::close(pidPipe[1]);
        }
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        // Never returns, so the child cannot run on into the parent's code below.
        sleepAsChild();
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (child < 0)
        fail(QStringLiteral("spawn: fork failed"));
    // Right for the plain child and for "session", where the child itself leads the new session;
    // only the double fork replaces it.
    pid_t recorded = child;
    // Tested before "session", so a spec that sets both is handled as a double fork, matching the
    // order in the child.
    if (doubleFork) {
        ::close(pidPipe[1]);
        // With the parent's own write end closed, an intermediate child that dies before writing
        // makes the read return 0 instead of blocking. The read asks for one pid and not for the
        // end of the pipe, since the sleeper keeps its copy of the write end open.
        pid_t grandchild = -1;
        if (::read(pidPipe[0], &grandchild, sizeof grandchild) != sizeof grandchild || grandchild <= 0)
            fail(QStringLiteral("spawn: the double fork failed"));
        ::close(pidPipe[0]);
        ::waitpid(child, nullptr, 0);
        // The intermediate child has been reaped above; the process worth recording is the sleeper
        // it left behind.
        recorded = grandchild;
    } else if (session) {
        ::close(pidPipe[1]);
        // The number itself is already known. Its arrival is the signal that setsid() has been
        // done, so the "child" entry is not written before that.
        pid_t ready = -1;
        if (::read(pidPipe[0], &ready, sizeof ready) != sizeof ready)
            fail(QStringLiteral("spawn: the child did not start its session"));
        ::close(pidPipe[0]);
    }
    // Read while it sleeps: the child waits for the maximum wait, and a
    // grandchild's number came from its parent just now.
    record(QJsonObject{{QStringLiteral("event"), QStringLiteral("child")},
                       {QStringLiteral("child"), static_cast<qint64>(recorded)},
                       {QStringLiteral("childStarted"), startOf(recorded)}});
}

// Runs a program, as a tool of the agent does, with /dev/null as its input
// and output, and waits for it to exit.
void runProgram(const QJsonArray &command)
{
    // Owns the argument bytes. The pointers in argv lead into these arrays, so the list must be
    // complete before they are taken and must live until execv has used them.
    std::vector<QByteArray> store;
    for (const QJsonValue &v : command)
        store.push_back(v.toString().toLocal8Bit());
    if (store.empty())
        fail(QStringLiteral("run: no program"));
    // Built before the fork, so the child has nothing to allocate between fork and execv.
    std::vector<char *> argv;
    for (QByteArray &a : store)
        argv.push_back(a.data());
    // execv finds the end of the arguments by this null pointer.
    argv.push_back(nullptr);
    const pid_t child = ::fork();
    // execv does no search through PATH, so the first element has to be a path to the program.
    // Standard error is left alone, and what the program complains about appears on the fake's
    // own.
    if (child == 0) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    if (child < 0)
        fail(QStringLiteral("run: fork failed"));
    int status = 0;
    ::waitpid(child, &status, 0);
    // Three outcomes land here: a non-zero exit, a death by signal, and the 127 with which the
    // child leaves when execv could not start the program. Each ends the whole fake through
    // fail().
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail(QStringLiteral("run: %1 failed").arg(QString::fromLocal8Bit(store.front())));
}

// Must run after g_started is set, because the prepared line contains it. The flag and the line
// are filled before sigaction, so the handler never meets a half-built line.
void installSignalHandler(bool ignore)
{
    g_ignoreSigterm = ignore ? 1 : 0;
    const int n = std::snprintf(g_signalLine, sizeof g_signalLine,
                                "{\"event\":\"signal\",\"signal\":15,\"ignored\":%s,\"pid\":%lld,\"started\":%lld}\n",
                                ignore ? "true" : "false", static_cast<long long>(::getpid()),
                                static_cast<long long>(g_started));
    // A failed snprintf gives a negative number; the length then stays 0 and the handler writes no
    // line.
    g_signalLineLen = n > 0 ? static_cast<size_t>(n) : 0;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = onSigterm;
    sigemptyset(&sa.sa_mask);
    // An ignored SIGTERM then restarts an interrupted read() or waitpid() instead of making it
    // fail with EINTR.
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &sa, nullptr);
}

// ---------------------------------------------------------------------------
// Standard input: a reader thread records every line and queues it

struct Input {
    // Guards all the fields below. The reader thread writes them; the main loop and async answers
    // read them.
    std::mutex mutex;
    // Signalled for each line and for the end of input. Several threads may wait for different
    // things, so all are woken and each tests its own condition.
    std::condition_variable changed;
    // Only the app-server loop takes entries out; in exec mode the lines just stay here.
    std::deque<std::optional<QByteArray>> queue; // nullopt marks end of input
    // Never shortened, so "waitFor" also counts messages that came before the step began and those
    // the main loop has already handled.
    QList<QJsonObject> seen;                     // every parsed JSON object received
    // Kept as bytes and decoded only when a text is needed, because a read can end in the middle
    // of a multi-byte character.
    QByteArray all;                              // every byte received
    // Stays true once set, so any number of waits can test it, while the end mark in the queue is
    // taken out once.
    bool eof = false;
};

Input g_input;

// Recorded before it is queued, so the "stdin" entry stands in the record ahead of whatever the
// fake does in reply. A line that is not a JSON object is still queued but does not enter seen.
void handleInputLine(const QByteArray &line)
{
    record(QJsonObject{{QStringLiteral("event"), QStringLiteral("stdin")},
                       {QStringLiteral("line"), QString::fromUtf8(line)}});
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    std::lock_guard lock(g_input.mutex);
    if (error.error == QJsonParseError::NoError && doc.isObject())
        g_input.seen.append(doc.object());
    g_input.queue.emplace_back(line);
    g_input.changed.notify_all();
}

// Runs in its own thread, so input is recorded even while the main thread sleeps or waits at a
// gate. Reads do not follow line borders: after one chunk ending in {"b" and a next one beginning
// with :2}, buffer joins the two before the line is handled.
void readInput()
{
    QByteArray buffer;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        // A read error ends the input just as a real end of file does.
        if (n <= 0)
            break;
        {
            std::lock_guard lock(g_input.mutex);
            g_input.all.append(chunk, n);
        }
        buffer.append(chunk, n);
        qsizetype start = 0;
        for (qsizetype nl = buffer.indexOf('\n', start); nl >= 0; nl = buffer.indexOf('\n', start)) {
            handleInputLine(buffer.mid(start, nl - start));
            start = nl + 1;
        }
        // Drops the finished lines and keeps the unfinished tail. Without a newline in the buffer
        // start is 0 and nothing is removed.
        buffer.remove(0, start);
    }
    // A last line without a newline still counts as a line.
    if (!buffer.isEmpty())
        handleInputLine(buffer);
    QByteArray all;
    {
        std::lock_guard lock(g_input.mutex);
        all = g_input.all;
    }
    // Written before eof is set, so the "stdinEof" entry precedes everything that a step waiting
    // for the end of input does next.
    record(QJsonObject{{QStringLiteral("event"), QStringLiteral("stdinEof")},
                       {QStringLiteral("text"), QString::fromUtf8(all)}});
    std::lock_guard lock(g_input.mutex);
    g_input.eof = true;
    // Queued behind all the lines, so the main loop answers every earlier line before it sees the
    // end.
    g_input.queue.emplace_back(std::nullopt);
    g_input.changed.notify_all();
}

// Waits (bounded by the global maximum) until `ready()` holds under the input
// lock. Exits with 124 when the wait runs out, so no fake outlives a test.
template<typename Pred>
void waitInput(Pred ready, const char *what)
{
    // The condition is evaluated with this mutex held and must read g_input without locking it
    // again, as std::mutex is not recursive.
    std::unique_lock lock(g_input.mutex);
    // The condition is tested before the first sleep, so one that already holds returns at once,
    // and again after every wake-up.
    if (!g_input.changed.wait_for(lock, std::chrono::milliseconds(g_maxWaitMs), ready)) {
        lock.unlock();
        record(QJsonObject{{QStringLiteral("event"), QStringLiteral("timeout")},
                           {QStringLiteral("waiting"), QString::fromLatin1(what)}});
        finish(124);
    }
}

// ---------------------------------------------------------------------------
// Placeholders: "${id}", "${params.a.b}", "${params.list.0}", "${n}", "${prompt}"

QJsonValue lookup(const QJsonObject &context, const QString &path)
{
    // Descends one part at a time. For "params.input.0.text" it goes from the context to params,
    // to the input array, to element 0 and to its text. A number selects an element only in an
    // array; in an object it is an ordinary key. A missing key or an index out of range gives
    // Undefined, and so does any further part.
    QJsonValue value = context;
    for (const QString &part : path.split(QLatin1Char('.'))) {
        bool isIndex = false;
        const int index = part.toInt(&isIndex);
        if (value.isArray() && isIndex)
            value = value.toArray().at(index);
        else if (value.isObject())
            value = value.toObject().value(part);
        else
            return QJsonValue(QJsonValue::Undefined);
    }
    return value;
}

QString asText(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::String:
        return value.toString();
    case QJsonValue::Double: {
        const double d = value.toDouble();
        // Whole numbers are printed as integers, since QString::number would turn 1234567.0 into
        // 1.23457e+06. A value such as 2.5 goes to the line below.
        if (d == static_cast<double>(static_cast<qint64>(d)))
            return QString::number(static_cast<qint64>(d));
        return QString::number(d);
    }
    case QJsonValue::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QJsonValue::Null:
        return QStringLiteral("null");
    case QJsonValue::Object:
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    case QJsonValue::Array:
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    case QJsonValue::Undefined:
        break;
    }
    // An unknown placeholder inside a longer text therefore disappears from it.
    return {};
}

// Works through objects and arrays recursively and returns a new value; the scenario itself is not
// changed. Object keys are copied as they stand, only values are replaced.
QJsonValue substitute(const QJsonValue &value, const QJsonObject &context)
{
    static const QRegularExpression whole(QStringLiteral("^\\$\\{([^}]+)\\}$"));
    static const QRegularExpression inner(QStringLiteral("\\$\\{([^}]+)\\}"));
    if (value.isString()) {
        const QString text = value.toString();
        if (!text.contains(QStringLiteral("${")))
            return value;
        // A string that is nothing but one placeholder takes the JSON type of what it names: with
        // id 7, "${id}" becomes the number 7, whereas "turn-${id}" becomes the string "turn-7".
        const auto m = whole.match(text);
        if (m.hasMatch()) {
            const QJsonValue found = lookup(context, m.captured(1));
            // An Undefined value inserted into an object would remove the key, so the empty string
            // takes its place and the member stays visible.
            return found.isUndefined() ? QJsonValue(QString()) : found;
        }
        QString out;
        qsizetype last = 0;
        // The matches are found in the original text and the replacements go to out, so a "${"
        // inside an inserted value is not expanded in this pass.
        for (auto it = inner.globalMatch(text); it.hasNext();) {
            const auto im = it.next();
            out += text.mid(last, im.capturedStart() - last);
            out += asText(lookup(context, im.captured(1)));
            last = im.capturedEnd();
        }
        out += text.mid(last);
        return out;
    }
    if (value.isObject()) {
        QJsonObject out;
        const QJsonObject obj = value.toObject();
        for (auto it = obj.begin(); it != obj.end(); ++it)
            out.insert(it.key(), substitute(it.value(), context));
        return out;
    }
    if (value.isArray()) {
        QJsonArray out;
        for (const QJsonValue &v : value.toArray())
            out.append(substitute(v, context));
        return out;
    }
    return value;
}

// ---------------------------------------------------------------------------
// Steps

QString gatePath(const QString &name)
{
    // A relative name belongs to the scenario's folder and not to the working folder, so a
    // scenario finds its gates wherever the fake is started.
    if (QFileInfo(name).isAbsolute())
        return name;
    return QDir(g_scenarioDir).filePath(name);
}

// A gate is a file that something outside creates. Its existence is polled every 5 ms, up to the
// global maximum, and since nothing here deletes it, a gate once open stays open for later steps.
void waitGate(const QString &name)
{
    const QString path = gatePath(name);
    const auto deadline = Clock::now() + std::chrono::milliseconds(g_maxWaitMs);
    while (!QFileInfo::exists(path)) {
        if (Clock::now() > deadline) {
            record(QJsonObject{{QStringLiteral("event"), QStringLiteral("timeout")},
                               {QStringLiteral("waiting"), QStringLiteral("gate ") + name}});
            finish(124);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Anything but "err", including no "stream" at all, means standard output.
int streamFd(const QJsonObject &step)
{
    return step.value(QStringLiteral("stream")).toString() == QStringLiteral("err") ? 2 : 1;
}

// Lets a scenario write bytes that a JSON string cannot express, for example "e2 82", the first
// two of the three bytes of a euro sign. Spaces and line breaks may group the digits.
QByteArray fromHex(const QString &hex)
{
    QString digits = hex;
    digits.remove(QRegularExpression(QStringLiteral("\\s")));
    return QByteArray::fromHex(digits.toLatin1());
}

// A string is written as it stands, without quotes, so a line that is not JSON can be produced;
// any other value becomes compact JSON on one line.
QByteArray lineBytes(const QJsonValue &value)
{
    QByteArray bytes = value.isString() ? value.toString().toUtf8() : asText(value).toUtf8();
    bytes.append('\n');
    return bytes;
}

// Must be called with g_input.mutex held, as waitInput does. It counts from the start of the
// process: {"method": "turn/start", "count": 2} holds from the second such message on. "method"
// takes precedence over "id", and with neither of them every received object counts.
bool matchesWait(const QJsonObject &want)
{
    const int count = want.value(QStringLiteral("count")).toInt(1);
    int found = 0;
    for (const QJsonObject &msg : std::as_const(g_input.seen)) {
        if (want.contains(QStringLiteral("method"))) {
            if (msg.value(QStringLiteral("method")) != want.value(QStringLiteral("method")))
                continue;
        } else if (want.contains(QStringLiteral("id"))) {
            // A message with an id but no method is a response to a request the fake sent. The ids
            // are compared as JSON values, so 5 and "5" differ.
            if (msg.contains(QStringLiteral("method")) || msg.value(QStringLiteral("id")) != want.value(QStringLiteral("id")))
                continue;
        }
        ++found;
    }
    return found >= count;
}

void runSteps(const QJsonValue &steps, const QJsonObject &context);

// Writes a file below the working folder, as an agent edits its workspace.
// Only relative paths that stay inside the folder are written.
void writeFileStep(const QJsonObject &spec)
{
    const QString relative = spec.value(QStringLiteral("path")).toString();
    // Resolves the inner ".." parts first, so the test below sees where the path really leads:
    // "a/../b" becomes "b" and is accepted, "a/../../b" becomes "../b" and is refused.
    const QString cleaned = QDir::cleanPath(relative);
    if (relative.isEmpty() || QDir::isAbsolutePath(relative) || cleaned == QLatin1String("..") ||
        cleaned.startsWith(QLatin1String("../")))
        fail(QStringLiteral("writeFile refuses the path ") + relative);
    const QString target = QDir::current().filePath(cleaned);
    // The result is not checked here: when the folder cannot be made, opening the file fails and
    // reports it.
    QDir().mkpath(QFileInfo(target).path());
    QFile file(target);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        fail(QStringLiteral("writeFile cannot write ") + relative);
    // The file is flushed and closed when this function returns, so the next step already finds
    // the full text on disk.
    file.write(spec.value(QStringLiteral("text")).toString().toUtf8());
}

// The keys are tested in the order below and the first one present decides, so a step that holds
// both "out" and "sleep" only writes. "stream" and "pauseMs" merely modify other keys.
void runStep(const QJsonObject &rawStep, const QJsonObject &context)
{
    // Placeholders work in every value of a step, not just in output. As a whole placeholder keeps
    // its type, {"sleep": "${n}"} still yields a number.
    const QJsonObject step = substitute(rawStep, context).toObject();
    if (step.contains(QStringLiteral("out"))) {
        writeStream(1, lineBytes(step.value(QStringLiteral("out"))));
    } else if (step.contains(QStringLiteral("err"))) {
        writeStream(2, lineBytes(step.value(QStringLiteral("err"))));
    } else if (step.contains(QStringLiteral("raw"))) {
        writeStream(streamFd(step), step.value(QStringLiteral("raw")).toString().toUtf8());
    } else if (step.contains(QStringLiteral("hex"))) {
        writeStream(streamFd(step), fromHex(step.value(QStringLiteral("hex")).toString()));
    } else if (step.contains(QStringLiteral("fill"))) {
        const QJsonObject fill = step.value(QStringLiteral("fill")).toObject();
        const QByteArray unit = fill.value(QStringLiteral("text")).toString(QStringLiteral("x")).toUtf8();
        qint64 remaining = static_cast<qint64>(fill.value(QStringLiteral("count")).toDouble());
        // The stream is named inside the "fill" object here, not beside it as for "raw" and "hex".
        const int fd = streamFd(fill);
        QByteArray block;
        while (block.size() < 65536)
            block.append(unit);
        while (remaining > 0) {
            // "count" is in units of the text, not in bytes. With the text "ab" and a count of
            // 100000, the block holds 32768 units, and the writes carry 32768, 32768, 32768 and
            // 1696 units, 200000 bytes together.
            const qint64 units = std::min<qint64>(remaining, block.size() / unit.size());
            writeStream(fd, block.left(units * unit.size()));
            remaining -= units;
        }
    } else if (step.contains(QStringLiteral("split"))) {
        const int pause = step.value(QStringLiteral("pauseMs")).toInt(30);
        const QJsonArray parts = step.value(QStringLiteral("split")).toArray();
        for (qsizetype i = 0; i < parts.size(); ++i) {
            // Pauses between the parts but not before the first, so a reader gets one line in
            // several pieces. The output lock is not held during the pause.
            if (i > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(pause));
            writeStream(streamFd(step), parts.at(i).toString().toUtf8());
        }
    } else if (step.contains(QStringLiteral("gate"))) {
        waitGate(step.value(QStringLiteral("gate")).toString());
    } else if (step.contains(QStringLiteral("sleep"))) {
        std::this_thread::sleep_for(std::chrono::milliseconds(step.value(QStringLiteral("sleep")).toInt()));
    } else if (step.contains(QStringLiteral("waitFor"))) {
        const QJsonObject want = step.value(QStringLiteral("waitFor")).toObject();
        // Capturing by reference is fine because waitInput returns before want goes out of scope.
        waitInput([&] { return matchesWait(want); }, "input");
    } else if (step.contains(QStringLiteral("waitStdinEof"))) {
        waitInput([] { return g_input.eof; }, "end of input");
    } else if (step.contains(QStringLiteral("closeStdout"))) {
        // Taking the output lock lets a write by another thread finish before the descriptor goes
        // away.
        std::lock_guard lock(g_outMutex);
        ::close(1);
    } else if (step.contains(QStringLiteral("spawn"))) {
        spawnChild(step.value(QStringLiteral("spawn")).toObject());
    } else if (step.contains(QStringLiteral("run"))) {
        runProgram(step.value(QStringLiteral("run")).toArray());
    } else if (step.contains(QStringLiteral("hang"))) {
        // Only the thread running the step stops here; the reader goes on recording input until
        // the time runs out.
        std::this_thread::sleep_for(std::chrono::milliseconds(g_maxWaitMs));
        record(QJsonObject{{QStringLiteral("event"), QStringLiteral("timeout")},
                           {QStringLiteral("waiting"), QStringLiteral("hang")}});
        finish(124);
    } else if (step.contains(QStringLiteral("exit"))) {
        finish(step.value(QStringLiteral("exit")).toInt());
    } else if (step.contains(QStringLiteral("writeFile"))) {
        writeFileStep(step.value(QStringLiteral("writeFile")).toObject());
    } else if (step.contains(QStringLiteral("steps"))) {
        runSteps(step.value(QStringLiteral("steps")), context);
    } else {
        // Shows the step as the scenario has it, with its placeholders, so it can be found there.
        fail(QStringLiteral("unknown step ") + asText(rawStep));
    }
}

// Steps run strictly one after another. A missing or non-array value converts to an empty array,
// so callers pass "before", "after" or "onStart" without checking that they exist.
void runSteps(const QJsonValue &steps, const QJsonObject &context)
{
    for (const QJsonValue &step : steps.toArray()) {
        if (!step.isObject())
            fail(QStringLiteral("a step must be an object: ") + asText(step));
        runStep(step.toObject(), context);
    }
}

// ---------------------------------------------------------------------------
// Built-in behaviour, used where the scenario says nothing

QJsonObject parseObject(const char *json)
{
    return QJsonDocument::fromJson(QByteArray(json)).object();
}

// The placeholders are left in the text; runStep fills them in for each run.
QJsonArray defaultExecSteps()
{
    return QJsonDocument::fromJson(R"([
        {"out": {"type": "thread.started", "thread_id": "${threadId}"}},
        {"out": {"type": "turn.started"}},
        {"out": {"type": "item.completed", "item": {"id": "item_0", "type": "agent_message", "text": "echo: ${prompt}"}}},
        {"out": {"type": "turn.completed", "usage": {"input_tokens": 10, "cached_input_tokens": 0, "output_tokens": 5}}}
    ])")
        .array();
}

QJsonObject defaultRequestRules()
{
    // Each rule has the form that answerRequest takes: the answer goes out first, then the "after"
    // steps as notifications. "${n}" counts the calls of that one method, so the second turn/start
    // yields fake-turn-2 and msg-2 throughout.
    return parseObject(R"({
        "initialize": {"result": {"userAgent": "fake-codex"}},
        "thread/start": {"result": {"thread": {"id": "fake-thread-1"}}},
        "thread/resume": {"result": {"thread": {"id": "${params.threadId}"}}},
        "turn/start": {
            "result": {"turn": {"id": "fake-turn-${n}"}},
            "after": [
                {"out": {"method": "turn/started", "params": {"threadId": "${params.threadId}", "turn": {"id": "fake-turn-${n}"}}}},
                {"out": {"method": "item/started", "params": {"item": {"id": "msg-${n}", "type": "agentMessage", "text": ""}}}},
                {"out": {"method": "item/agentMessage/delta", "params": {"itemId": "msg-${n}", "delta": "echo: ${params.input.0.text}"}}},
                {"out": {"method": "item/completed", "params": {"item": {"id": "msg-${n}", "type": "agentMessage", "text": "echo: ${params.input.0.text}"}}}},
                {"out": {"method": "turn/completed", "params": {"turn": {"id": "fake-turn-${n}"}, "usage": {"input_tokens": 10, "output_tokens": 5}}}}
            ]
        },
        "turn/interrupt": {"result": {}},
        "thread/compact/start": {"result": {}, "after": [{"out": {"method": "thread/compacted", "params": {}}}]}
    })");
}

// The same requests answered in the forms of the agent's current release:
// its initialize answer names its version, turns end with "turn/completed"
// carrying the turn's status, an interrupt needs the turn's id, and a
// compaction is answered at once and then runs as a turn of its own.
QJsonObject releaseRequestRules()
{
    // The raw string needs a delimiter of its own, because the text contains a closing parenthesis
    // followed by a quote, after "(fake-codex", which would end a plain one.
    return parseObject(R"json({
        "initialize": {"result": {"userAgent": "quelvar-fake/0.169.0 (fake-codex)", "codexHome": "/nonexistent",
                                  "platformFamily": "unix", "platformOs": "linux"}},
        "thread/start": {"result": {"thread": {"id": "fake-thread-1", "turns": []}}},
        "thread/resume": {"result": {"thread": {"id": "${params.threadId}", "turns": []}}},
        "turn/start": {
            "result": {"turn": {"id": "fake-turn-${n}", "items": [], "status": "inProgress", "error": null}},
            "after": [
                {"out": {"method": "turn/started", "params": {"threadId": "${params.threadId}", "turn": {"id": "fake-turn-${n}", "items": [], "status": "inProgress", "error": null}}}},
                {"out": {"method": "item/started", "params": {"threadId": "${params.threadId}", "turnId": "fake-turn-${n}", "item": {"id": "msg-${n}", "type": "agentMessage", "text": ""}}}},
                {"out": {"method": "item/agentMessage/delta", "params": {"threadId": "${params.threadId}", "turnId": "fake-turn-${n}", "itemId": "msg-${n}", "delta": "echo: ${params.input.0.text}"}}},
                {"out": {"method": "item/completed", "params": {"threadId": "${params.threadId}", "turnId": "fake-turn-${n}", "item": {"id": "msg-${n}", "type": "agentMessage", "text": "echo: ${params.input.0.text}"}}}},
                {"out": {"method": "thread/tokenUsage/updated", "params": {"threadId": "${params.threadId}", "turnId": "fake-turn-${n}", "tokenUsage": {
                    "total": {"totalTokens": 15, "inputTokens": 10, "cachedInputTokens": 0, "outputTokens": 5, "reasoningOutputTokens": 0},
                    "last": {"totalTokens": 15, "inputTokens": 10, "cachedInputTokens": 0, "outputTokens": 5, "reasoningOutputTokens": 0},
                    "modelContextWindow": 258400}}}},
                {"out": {"method": "turn/completed", "params": {"threadId": "${params.threadId}", "turn": {"id": "fake-turn-${n}", "items": [], "status": "completed", "error": null}}}}
            ]
        },
        "turn/interrupt": {"requireParams": ["turnId"], "result": {}},
        "thread/compact/start": {
            "result": {},
            "after": [
                {"out": {"method": "turn/started", "params": {"threadId": "${params.threadId}", "turn": {"id": "fake-compact-${n}", "items": [], "status": "inProgress", "error": null}}}},
                {"out": {"method": "item/started", "params": {"threadId": "${params.threadId}", "turnId": "fake-compact-${n}", "item": {"id": "compact-${n}", "type": "contextCompaction"}}}},
                {"out": {"method": "item/completed", "params": {"threadId": "${params.threadId}", "turnId": "fake-compact-${n}", "item": {"id": "compact-${n}", "type": "contextCompaction"}}}},
                {"out": {"method": "turn/completed", "params": {"threadId": "${params.threadId}", "turn": {"id": "fake-compact-${n}", "items": [], "status": "completed", "error": null}}}}
            ]
        }
    })json");
}

// ---------------------------------------------------------------------------
// The sandbox each turn runs under, as the agent would apply it

void recordTurnSandbox(const QString &sandbox)
{
    // A turn for which no sandbox was named is recorded with null, so the member is present in
    // every "turn" entry.
    record(QJsonObject{{QStringLiteral("event"), QStringLiteral("turn")},
                       {QStringLiteral("sandbox"), sandbox.isEmpty() ? QJsonValue() : QJsonValue(sandbox)}});
}

// An exec run's sandbox: "-s <mode>", else a `-c sandbox_mode="<mode>"`
// override; empty when it names none.
QString execSandbox(const QStringList &args)
{
    // The quotes must be part of the argument itself: sandbox_mode="read-only" gives read-only,
    // and the same without quotes does not match.
    static const QRegularExpression override(QStringLiteral("^sandbox_mode=\"([^\"]*)\"$"));
    QString sandbox;
    // Stops one short of the end, so an option always has a following argument to read. Both forms
    // set the same variable, and the one standing last on the command line wins.
    for (qsizetype i = 0; i + 1 < args.size(); ++i) {
        if (args.at(i) == QStringLiteral("-s"))
            sandbox = args.at(i + 1);
        else if (args.at(i) == QStringLiteral("-c")) {
            if (const auto m = override.match(args.at(i + 1)); m.hasMatch())
                sandbox = m.captured(1);
        }
    }
    return sandbox;
}

// The app server's thread keeps the sandbox of its start or resume; a turn
// that names a sandbox policy runs under it, and so do the later turns.
// Read and written by the input loop only.
struct ThreadSandbox {
    // Empty as long as the thread has named no sandbox.
    QString mode;

    void started(const QJsonObject &params)
    {
        // A start or resume without "sandbox" gives the empty string and so clears what an earlier
        // thread left.
        mode = params.value(QStringLiteral("sandbox")).toString();
    }
    void turn(const QJsonObject &params)
    {
        const QJsonValue policy = params.value(QStringLiteral("sandboxPolicy"));
        if (policy.isObject()) {
            // A turn's policy spells its types differently from the start parameter and the
            // command line. Translating them keeps one spelling in the record: workspaceWrite is
            // written as workspace-write.
            static const std::map<QString, QString> modes{{QStringLiteral("readOnly"), QStringLiteral("read-only")},
                                                          {QStringLiteral("workspaceWrite"), QStringLiteral("workspace-write")},
                                                          {QStringLiteral("dangerFullAccess"), QStringLiteral("danger-full-access")}};
            const QString type = policy.toObject().value(QStringLiteral("type")).toString();
            const auto known = modes.find(type);
            // An unknown type is kept as received, so it shows up in the record.
            mode = known != modes.end() ? known->second : type;
        }
        // Recorded for every turn, also for one without a policy, which runs under the mode kept
        // from before.
        recordTurnSandbox(mode);
    }
};

ThreadSandbox g_threadSandbox;

// ---------------------------------------------------------------------------
// Modes

QJsonObject g_scenario;

// Runs one prompt from start to end. The reader thread has to be started before the wait for the
// prompt, since it alone sets eof. The function leaves through finish() and does not return a
// value.
int runExec(const QStringList &args)
{
    const bool resume = args.size() > 1 && args.at(1) == QStringLiteral("resume");
    const QString resumeId = resume && args.size() > 2 ? args.at(2) : QString();
    recordTurnSandbox(execSandbox(args));
    std::thread(readInput).detach();

    QJsonValue steps = g_scenario.value(resume ? QStringLiteral("execResume") : QStringLiteral("exec"));
    // A resumed run falls back from "execResume" to "exec", and only then to the built-in steps.
    if (steps.isUndefined() && resume)
        steps = g_scenario.value(QStringLiteral("exec"));
    if (steps.isUndefined())
        steps = defaultExecSteps();

    // The prompt is complete only when the input closes. With "readPromptFirst" false the steps
    // start at once and "${prompt}" holds whatever has arrived by then, possibly nothing.
    if (g_scenario.value(QStringLiteral("readPromptFirst")).toBool(true))
        waitInput([] { return g_input.eof; }, "prompt");

    QJsonObject context;
    {
        std::lock_guard lock(g_input.mutex);
        context.insert(QStringLiteral("prompt"), QString::fromUtf8(g_input.all));
    }
    context.insert(QStringLiteral("resumeId"), resumeId);
    // A resumed run announces the id it was given, so the built-in "thread.started" names the same
    // thread again.
    context.insert(QStringLiteral("threadId"), resume ? resumeId : QStringLiteral("fake-thread-1"));
    context.insert(QStringLiteral("pid"), static_cast<qint64>(::getpid()));
    runSteps(steps, context);
    finish(g_scenario.value(QStringLiteral("exitCode")).toInt(0));
}

// The rule for the n-th call (1-based) of a method: a single rule object, or a
// list whose n-th element applies (the last one repeating).
std::optional<QJsonObject> ruleFor(const QJsonObject &rules, const QString &method, int n)
{
    const QJsonValue value = rules.value(method);
    if (value.isObject())
        return value.toObject();
    if (value.isArray()) {
        const QJsonArray list = value.toArray();
        // An empty list counts as no rule, and a request for that method is then answered with
        // "method not found".
        if (list.isEmpty())
            return std::nullopt;
        // With two elements, call 1 takes index 0, call 2 index 1, and call 5 takes min(4, 1) = 1
        // again.
        return list.at(std::min<qsizetype>(n - 1, list.size() - 1)).toObject();
    }
    return std::nullopt;
}

// The first of the rule's "requireParams" that the request's params lack.
std::optional<QString> missingParam(const QJsonObject &rule, const QJsonObject &context)
{
    const QJsonObject params = context.value(QStringLiteral("params")).toObject();
    for (const QJsonValue &name : rule.value(QStringLiteral("requireParams")).toArray()) {
        // Only presence counts: a parameter sent as null is not missing.
        if (!params.contains(name.toString()))
            return name.toString();
    }
    return std::nullopt;
}

// Carries out one rule in a fixed order: the "before" steps, the reply, the "after" steps. It runs
// in the main loop or, for an "async" rule, in a thread of its own, so it relies on nothing but
// its arguments and the locked globals.
void answerRequest(const QJsonObject &rule, const QJsonObject &context)
{
    if (const std::optional<QString> missing = missingParam(rule, context)) {
        // Refused the way the release refuses it; nothing else happens.
        const QJsonObject error{{QStringLiteral("code"), -32600},
                                {QStringLiteral("message"), QStringLiteral("Invalid request: missing field `%1`").arg(*missing)}};
        writeStream(1, lineBytes(QJsonObject{{QStringLiteral("id"), context.value(QStringLiteral("id"))},
                                             {QStringLiteral("error"), error}}));
        return;
    }
    runSteps(rule.value(QStringLiteral("before")), context);
    // Replaces the whole reply, id included; a string here is written unquoted and need not be
    // valid JSON.
    if (rule.contains(QStringLiteral("replyRaw"))) {
        writeStream(1, lineBytes(substitute(rule.value(QStringLiteral("replyRaw")), context)));
    } else if (!rule.value(QStringLiteral("noReply")).toBool(false)) {
        // The id goes back with the type it came with. "error" takes precedence over "result", and
        // a rule with neither gives an empty result object. With "noReply" this is skipped, yet
        // the "after" steps still run.
        QJsonObject reply{{QStringLiteral("id"), context.value(QStringLiteral("id"))}};
        if (rule.contains(QStringLiteral("error")))
            reply.insert(QStringLiteral("error"), substitute(rule.value(QStringLiteral("error")), context));
        else
            reply.insert(QStringLiteral("result"),
                         substitute(rule.value(QStringLiteral("result")).isUndefined() ? QJsonValue(QJsonObject())
                                                                                        : rule.value(QStringLiteral("result")),
                                    context));
        writeStream(1, lineBytes(reply));
    }
    runSteps(rule.value(QStringLiteral("after")), context);
}

int runAppServer()
{
    // Started before the "onStart" steps, so that these can already wait for input.
    std::thread(readInput).detach();
    // "onStart" and "stdinEof" belong to no message, so "${pid}" is the only placeholder they can
    // use.
    const QJsonObject base{{QStringLiteral("pid"), static_cast<qint64>(::getpid())}};
    runSteps(g_scenario.value(QStringLiteral("onStart")), base);

    QJsonObject requestRules = g_scenario.value(QStringLiteral("requests")).toObject();
    if (g_scenario.value(QStringLiteral("defaults")).toBool(true)) {
        const QJsonObject defaults = g_scenario.value(QStringLiteral("protocol")) == QLatin1String("release")
                                         ? releaseRequestRules()
                                         : defaultRequestRules();
        for (auto it = defaults.begin(); it != defaults.end(); ++it) {
            // A rule in the scenario replaces the built-in one for its method as a whole; the two
            // are not merged.
            if (!requestRules.contains(it.key()))
                requestRules.insert(it.key(), it.value());
        }
    }
    const QJsonObject notificationRules = g_scenario.value(QStringLiteral("notifications")).toObject();
    // Calls per method, requests and notifications alike; the source of "${n}" and of the choice
    // within a rule list.
    std::map<QString, int> calls;

    for (;;) {
        std::optional<QByteArray> line;
        // This loop is the only consumer of the queue, so the entry found here is still there when
        // the lock is taken again below. A client silent for the maximum wait ends the fake with
        // 124.
        waitInput([] { return !g_input.queue.empty(); }, "input");
        {
            std::lock_guard lock(g_input.mutex);
            line = std::move(g_input.queue.front());
            g_input.queue.pop_front();
        }
        if (!line) {
            const QJsonValue onEof = g_scenario.value(QStringLiteral("stdinEof"));
            runSteps(onEof, base);
            finish(g_scenario.value(QStringLiteral("exitCode")).toInt(0));
        }
        const QJsonDocument doc = QJsonDocument::fromJson(*line);
        // Already recorded by the reader; such a line gets no answer.
        if (!doc.isObject())
            continue;
        const QJsonObject msg = doc.object();
        const QJsonValue methodValue = msg.value(QStringLiteral("method"));
        if (!methodValue.isString())
            continue; // a response to one of our requests: recorded, waited on by "waitFor"
        const QString method = methodValue.toString();
        const int n = ++calls[method];
        QJsonObject context = base;
        context.insert(QStringLiteral("method"), method);
        // Missing params, or params that are not an object, become an empty object.
        context.insert(QStringLiteral("params"), msg.value(QStringLiteral("params")).toObject());
        context.insert(QStringLiteral("n"), n);
        // Done here in the loop and not in answerRequest, so the sandbox follows the order of the
        // input even when the answers run in threads.
        if (method == QStringLiteral("thread/start") || method == QStringLiteral("thread/resume"))
            g_threadSandbox.started(context.value(QStringLiteral("params")).toObject());
        else if (method == QStringLiteral("turn/start"))
            g_threadSandbox.turn(context.value(QStringLiteral("params")).toObject());
        // An id makes the message a request that gets an answer; without one it is a notification,
        // for which steps run only if the scenario has a rule.
        if (msg.contains(QStringLiteral("id"))) {
            context.insert(QStringLiteral("id"), msg.value(QStringLiteral("id")));
            std::optional<QJsonObject> rule = ruleFor(requestRules, method, n);
            if (!rule) {
                // The "${method}" in the text is filled in when answerRequest substitutes the
                // error.
                rule = parseObject(R"({"error": {"code": -32601, "message": "method not found: ${method}"}})");
            }
            // With "async" the loop goes on reading while the rule waits, so a turn held at a gate
            // can still be interrupted. The thread gets copies of the rule and the context,
            // because both end with this round of the loop.
            if (rule->value(QStringLiteral("async")).toBool(false))
                std::thread([r = *rule, context] { answerRequest(r, context); }).detach();
            else
                answerRequest(*rule, context);
        } else if (auto rule = ruleFor(notificationRules, method, n)) {
            // A notification rule without "steps" is itself taken as a single step, such as
            // {"out": ...}.
            const QJsonValue steps = rule->contains(QStringLiteral("steps")) ? rule->value(QStringLiteral("steps"))
                                                                              : QJsonValue(QJsonArray{*rule});
            runSteps(steps, context);
        }
    }
}

QJsonObject environmentObject()
{
    QJsonObject env;
    const QProcessEnvironment system = QProcessEnvironment::systemEnvironment();
    for (const QString &key : system.keys())
        env.insert(key, system.value(key));
    return env;
}

} // namespace

// The order matters: the start time comes first because every record line carries it, then the
// record file, so that a scenario that cannot be loaded is recorded. The signal handler needs the
// scenario's "ignoreSigterm", and the "start" entry follows it, so whoever sees that entry may
// send SIGTERM and find the handler in place.
int main(int argc, char **argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args.append(QString::fromLocal8Bit(argv[i]));

    g_started = startOf(::getpid());
    // Appending lets several runs share one record file, told apart by pid and start time.
    // Close-on-exec keeps the descriptor from programs started by "run".
    if (const QByteArray recordPath = qgetenv("FAKE_CODEX_RECORD"); !recordPath.isEmpty())
        g_recordFd = ::open(recordPath.constData(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (const QByteArray maxWait = qgetenv("FAKE_CODEX_MAX_WAIT_MS"); !maxWait.isEmpty())
        g_maxWaitMs = maxWait.toInt();

    const QString scenarioPath = qEnvironmentVariable("FAKE_CODEX_SCENARIO");
    if (!scenarioPath.isEmpty()) {
        g_scenarioDir = QFileInfo(scenarioPath).absolutePath();
        QFile file(scenarioPath);
        if (!file.open(QIODevice::ReadOnly))
            fail(QStringLiteral("cannot read scenario ") + scenarioPath);
        QJsonParseError error{};
        const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject())
            fail(QStringLiteral("scenario is not a JSON object: ") + error.errorString());
        g_scenario = doc.object();
    } else {
        // Without a scenario the built-in behaviour applies.
        g_scenarioDir = QDir::currentPath();
    }

    installSignalHandler(g_scenario.value(QStringLiteral("ignoreSigterm")).toBool(false));

    QJsonArray argList;
    for (const QString &a : args)
        argList.append(a);
    record(QJsonObject{{QStringLiteral("event"), QStringLiteral("start")},
                       {QStringLiteral("args"), argList},
                       {QStringLiteral("cwd"), QDir::currentPath()},
                       {QStringLiteral("env"), environmentObject()}});

    // value(0) gives an empty string when there are no arguments, so an empty command line reaches
    // fail() at the end. The version query comes after the "start" entry and is therefore recorded
    // like any other run.
    if (args.value(0) == QStringLiteral("--version")) {
        writeStream(1, g_scenario.value(QStringLiteral("version")).toString(QStringLiteral("codex-cli 0.0.0-fake")).toUtf8() + '\n');
        finish(0);
    }
    if (args.value(0) == QStringLiteral("exec"))
        return runExec(args);
    if (args.value(0) == QStringLiteral("app-server"))
        return runAppServer();
    fail(QStringLiteral("unsupported command line: ") + args.join(QLatin1Char(' ')));
}
