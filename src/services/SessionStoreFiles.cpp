/*
 * Replaces, links, renames and removes files so that a change survives a crash, and runs jobs one
 * at a time on a worker thread. New content goes to a hidden temporary file in the target's own
 * folder, is flushed, and is then renamed over the target, so a reader finds either the old
 * content or the new. After a change of names the folder is flushed too. The queue keeps a pool of
 * one thread, catches what its jobs throw, and builds its blocking calls on the same first-in,
 * first-out order.
 */
#include "services/SessionStoreFiles.h"

#include "services/Diagnostics.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QRunnable>
#include <QThread>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace quelvar {

namespace {

const QLatin1String temporarySuffix(".qvtmp");

QString systemError(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

// A write may take fewer bytes than asked: with 10 bytes left and 4 taken, the next round starts 4
// bytes further with 6 left. An interrupted call is repeated; on any other error errno is left for
// the caller to report.
bool writeAll(int fd, const char *data, qsizetype size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// Flushes a folder's entries (a rename inside it) to disk. Best effort: some
// file systems refuse fsync on folders.
void syncFolder(const QString &folder)
{
    const QByteArray native = QFile::encodeName(folder);
    const int fd = ::open(native.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

struct FailureHook {
    std::mutex lock;
    std::function<bool(const QString &)> fails;
};

FailureHook &failureHook()
{
    static FailureHook hook;
    return hook;
}

// The predicate runs with the hook's lock held, so it must not itself set the hook or write
// through DurableFile: the mutex is not recursive.
bool injectedFailure(const QString &path)
{
    FailureHook &hook = failureHook();
    std::lock_guard guard(hook.lock);
    return hook.fails && hook.fails(path);
}

void setError(QString *error, const QString &text)
{
    if (error)
        *error = text;
}

} // namespace

// On false the temporary file, if one was created, is unlinked and the target keeps its former
// content. `error` is set only on failure.
bool DurableFile::write(const QString &path, const QByteArray &bytes, QString *error)
{
    if (injectedFailure(path)) {
        setError(error, QStringLiteral("write refused (test)"));
        return false;
    }
    const QFileInfo target(path);
    const QString folder = target.absolutePath();
    int fd = -1;
    QByteArray temporary;
    // Only a name that is already taken is worth another random one; any other error, such as a
    // missing folder, ends the loop at once.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        const QString name = QLatin1Char('.') + target.fileName() + QLatin1Char('.') +
                             QString::number(QRandomGenerator::global()->generate64(), 36) + temporarySuffix;
        temporary = QFile::encodeName(QDir(folder).filePath(name));
        // O_EXCL refuses an existing file rather than sharing it. The rename puts this new file in
        // the target's place, so the target ends up with these owner-only permissions whatever it
        // had before.
        fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        setError(error, QStringLiteral("cannot create a temporary file: ") + systemError(errno));
        return false;
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an incomplete file.
    if (!writeAll(fd, bytes.constData(), bytes.size()) || ::fsync(fd) != 0) {
        // Kept now because close and unlink may overwrite errno.
        const int err = errno;
        ::close(fd);
        ::unlink(temporary.constData());
        setError(error, QStringLiteral("cannot write: ") + systemError(err));
        return false;
    }
    // Some file systems report a failed write only at close, so the target is not replaced until
    // this succeeds.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(temporary.constData());
        setError(error, QStringLiteral("cannot write: ") + systemError(err));
        return false;
    }
    const QByteArray native = QFile::encodeName(target.absoluteFilePath());
    if (::rename(temporary.constData(), native.constData()) != 0) {
        const int err = errno;
        ::unlink(temporary.constData());
        setError(error, QStringLiteral("cannot replace the file: ") + systemError(err));
        return false;
    }
    syncFolder(folder);
    return true;
}

// No value for a missing path, a folder or a failed read; an empty file gives an empty array
// instead.
std::optional<QByteArray> DurableFile::read(const QString &path)
{
    QFile file(path);
    const QFileInfo info(path);
    if (!info.isFile())
        return std::nullopt;
    // Unbuffered: the whole file is read at once into one array of its size,
    // not through QIODevice's buffer in pieces.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return std::nullopt;
    // readAll() returns what it got before an error, so only the error state tells a partial read
    // from a whole one.
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return std::nullopt;
    return bytes;
}

// lstat does not follow links, so a symbolic link counts as existing even when its destination is
// gone.
bool DurableFile::exists(const QString &path)
{
    struct stat st;
    const QByteArray native = QFile::encodeName(path);
    return ::lstat(native.constData(), &st) == 0;
}

// True means the name is gone, so a file that was already missing counts as success.
bool DurableFile::remove(const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::unlink(native.constData()) == 0) {
        syncFolder(QFileInfo(path).absolutePath());
        return true;
    }
    return errno == ENOENT;
}

// Makes `target` a second name for the same file data, without copying. A later write() to either
// name puts a new file there and leaves the other name's content alone. Both must be on one file
// system, as hard links cannot cross.
bool DurableFile::linkReplacing(const QString &existing, const QString &target)
{
    if (injectedFailure(target))
        return false;
    const QFileInfo info(target);
    const QByteArray source = QFile::encodeName(existing);
    const QByteArray temporary =
        QFile::encodeName(QDir(info.absolutePath())
                              .filePath(QLatin1Char('.') + info.fileName() + QLatin1Char('.') +
                                        QString::number(QRandomGenerator::global()->generate64(), 36) +
                                        temporarySuffix));
    // link() refuses a name that exists, so the link is made under a temporary name and renamed
    // over the target.
    if (::link(source.constData(), temporary.constData()) != 0)
        return false;
    const QByteArray native = QFile::encodeName(info.absoluteFilePath());
    if (::rename(temporary.constData(), native.constData()) != 0) {
        ::unlink(temporary.constData());
        return false;
    }
    syncFolder(info.absolutePath());
    return true;
}

bool DurableFile::rename(const QString &from, const QString &to)
{
    const QByteArray a = QFile::encodeName(from);
    const QByteArray b = QFile::encodeName(to);
    if (::rename(a.constData(), b.constData()) != 0)
        return false;
    syncFolder(QFileInfo(to).absolutePath());
    return true;
}

// Takes a bare file name, without folder. It must keep matching the names built in write() and
// linkReplacing(), which a crash can leave behind.
bool DurableFile::isTemporaryName(const QString &name)
{
    return name.startsWith(QLatin1Char('.')) && name.endsWith(temporarySuffix);
}

// Affects write() and linkReplacing() only; an empty function ends it.
void DurableFile::setWriteFailureForTesting(std::function<bool(const QString &path)> fails)
{
    FailureHook &hook = failureHook();
    std::lock_guard guard(hook.lock);
    hook.fails = std::move(fails);
}

// ---- SerialQueue -------------------------------------------------------------

SerialQueue::SerialQueue(const QString &label) : m_label(label), m_pool(std::make_unique<QThreadPool>())
{
    m_pool->setMaxThreadCount(1);
    // A negative timeout keeps the worker thread alive between jobs.
    m_pool->setExpiryTimeout(-1);
    m_pool->setObjectName(label);
}

SerialQueue::~SerialQueue()
{
    m_pool->waitForDone();
}

namespace {

// Runs one job of a queue. A job that throws (memory ran out) ends there
// with a diagnostics line; the queue and anyone waiting on it go on.
void runGuarded(const QString &label, const std::function<void()> &job)
{
    try {
        job();
    } catch (const std::exception &e) {
        Diagnostics::record(label + QStringLiteral(": a job failed: ") + QString::fromLocal8Bit(e.what()));
    } catch (...) {
        Diagnostics::record(label + QStringLiteral(": a job failed"));
    }
}

} // namespace

void SerialQueue::async(std::function<void()> job)
{
    // One thread and equal priorities: the pool runs jobs first in, first out.
    m_pool->start([label = m_label, job = std::move(job)] { runGuarded(label, job); });
}

// Must not be called from a job of the same queue: the only thread would wait for itself.
void SerialQueue::sync(std::function<void()> job)
{
    std::promise<void> done;
    std::future<void> finished = done.get_future();
    // The references stay valid because the caller waits below. runGuarded() swallows exceptions,
    // so the promise is fulfilled even when the job fails.
    m_pool->start([this, &job, &done] {
        runGuarded(m_label, job);
        done.set_value();
    });
    finished.wait();
}

// An empty job finishes only after all those queued before it; jobs that other threads add later
// are not waited for.
void SerialQueue::waitUntilIdle()
{
    sync([] {});
}

} // namespace quelvar
