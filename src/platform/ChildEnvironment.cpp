/*
 * Builds copies of the process environment with five variables left out. entries() returns the
 * copy taken by capture(), or reads the live environment when there is none; list() and
 * processEnvironment() both convert its result.
 */
#include "platform/ChildEnvironment.h"

#include <QString>

#include <mutex>
#include <optional>

extern char **environ;

namespace quelvar::ChildEnvironment {

namespace {

std::mutex snapshotLock;
std::optional<std::vector<QByteArray>> snapshot;

bool meantForThisProcess(const char *entry)
{
    // Each name ends in '=', so a match covers the whole name: the FILE= item does not match a
    // FILE_PID= entry, which needs its own.
    for (const char *name : {"XDG_ACTIVATION_TOKEN=", "DESKTOP_STARTUP_ID=", "WAYLAND_SOCKET=",
                             "GIO_LAUNCHED_DESKTOP_FILE=", "GIO_LAUNCHED_DESKTOP_FILE_PID="}) {
        if (qstrncmp(entry, name, qstrlen(name)) == 0)
            return true;
    }
    return false;
}

std::vector<QByteArray> readEnvironment()
{
    std::vector<QByteArray> out;
    for (char **entry = environ; entry && *entry; ++entry) {
        if (!meantForThisProcess(*entry))
            out.emplace_back(*entry);
    }
    return out;
}

} // namespace

void capture()
{
    // Read before locking, so the mutex is held only while the snapshot is replaced.
    std::vector<QByteArray> taken = readEnvironment();
    const std::lock_guard lock(snapshotLock);
    snapshot = std::move(taken);
}

void discard()
{
    const std::lock_guard lock(snapshotLock);
    snapshot.reset();
}

std::vector<QByteArray> entries()
{
    {
        const std::lock_guard lock(snapshotLock);
        if (snapshot)
            return *snapshot;
    }
    return readEnvironment();
}

QStringList list()
{
    QStringList out;
    for (const QByteArray &entry : entries())
        out.append(QString::fromLocal8Bit(entry));
    return out;
}

QProcessEnvironment processEnvironment()
{
    QProcessEnvironment out;
    for (const QByteArray &entry : entries()) {
        // Splits at the first '=', so a value may hold more of them: A=b=c gives A and b=c.
        const qsizetype equals = entry.indexOf('=');
        // An entry without a name (a leading '=') is no variable.
        if (equals > 0)
            out.insert(QString::fromLocal8Bit(entry.first(equals)), QString::fromLocal8Bit(entry.sliced(equals + 1)));
    }
    return out;
}

} // namespace quelvar::ChildEnvironment
