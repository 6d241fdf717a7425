#pragma once

#include <QByteArray>
#include <QString>
#include <QThreadPool>

#include <functional>
#include <memory>
#include <optional>

namespace quelvar {

// Whole-file reads and crash-safe replacement of small files (the session
// files and the spilled command output).
class DurableFile {
public:
    DurableFile() = delete;

    // Replaces `path` with `bytes` so that a reader, and the disk after a
    // crash or power loss, sees either the complete old or the complete new
    // content: the bytes go into a new temporary file (mode 0600) beside the
    // target, which is flushed to disk, renamed over the target, and the
    // folder is flushed too. On failure the target is untouched, no temporary
    // file remains and `error` (when given) says why.
    static bool write(const QString &path, const QByteArray &bytes, QString *error = nullptr);

    // The file's whole content; no value when it is missing, is not a regular
    // file or cannot be read.
    static std::optional<QByteArray> read(const QString &path);

    // Whether anything (file, folder or link) exists at `path`.
    static bool exists(const QString &path);

    // Removes the file at `path`. True when it is gone afterwards, also when
    // there was nothing to remove.
    static bool remove(const QString &path);

    // Makes `target` a second name of the existing file `existing`, replacing
    // `target` in one step; flushes the folder. False where the file system
    // has no hard links, or on any other failure (then `target` is untouched).
    static bool linkReplacing(const QString &existing, const QString &target);

    // Renames `from` to `to` (replacing `to`) and flushes the folder.
    static bool rename(const QString &from, const QString &to);

    // True when `name` is a temporary file name that write() uses.
    static bool isTemporaryName(const QString &name);

    // Makes write() fail for every path the predicate accepts (tests of
    // failing disks; the process runs as a user no permission stops). An
    // empty function ends it.
    static void setWriteFailureForTesting(std::function<bool(const QString &path)> fails);
};

// One worker thread that runs jobs one at a time in submission order. A job
// that throws ends with a diagnostics line, and the queue goes on.
class SerialQueue {
public:
    explicit SerialQueue(const QString &label);
    ~SerialQueue(); // waits for the queued jobs
    SerialQueue(const SerialQueue &) = delete;
    SerialQueue &operator=(const SerialQueue &) = delete;

    // Queues `job` and returns at once.
    void async(std::function<void()> job);
    // Queues `job` and blocks the caller until it, and so everything queued
    // before it, has run. Must not be called from the queue's own thread.
    void sync(std::function<void()> job);
    // Blocks until every job queued so far has run.
    void waitUntilIdle();

    const QString &label() const { return m_label; }

private:
    QString m_label;
    std::unique_ptr<QThreadPool> m_pool;
};

} // namespace quelvar
