/*
 * Stores each secret as a private file named after its account and keeps the API key in a
 * process-wide cache. Saving first makes the support folder and the credentials folder private,
 * then replaces the account's file through a synced temporary file. The API key calls sit on top
 * of the per-account ones and update the cache after the file step has succeeded. A mutex guards
 * the cache alone and is not held during file work.
 */
#include "services/Keychain.h"

#include "core/Utf8File.h"
#include "protocol/Text.h"

#include "services/Diagnostics.h"
#include "services/SupportFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quelvar {

namespace {

std::mutex g_cacheLock;
// Guarded by g_cacheLock. No value means "not known yet", which sends read() to the file; an empty
// string is a cached value like any other.
std::optional<QString> g_cachedValue;

// Works on whole code points, so a letter outside the basic plane is tested as one character, not
// as two surrogates. For example, "a/b c" becomes "a_b_c"; replacing "/" keeps the name inside the
// credentials folder.
QString sanitised(const QString &account)
{
    QString out;
    for (char32_t c : account.toUcs4()) {
        const bool keep = c == U'-' || c == U'_' || c == U'.' || text::isLetterMarkOrNumber(c);
        if (keep)
            out.append(QString::fromUcs4(&c, 1));
        else
            out.append(QLatin1Char('_'));
    }
    return out;
}

// A folder of mode 0700 owned by us, made when missing. Refuses a symbolic
// link, anything not a folder, and a folder owned by someone else.
bool ensurePrivateFolder(const QByteArray &path)
{
    // An existing entry is no failure here; the checks below decide whether it is acceptable.
    if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    // lstat() does not follow links, so a symbolic link fails the S_ISDIR test even when it points
    // to a folder.
    if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return false;
    // The mask 07777 includes the set-id and sticky bits, so a folder with mode 01700 is also
    // brought back to 0700.
    if ((st.st_mode & 07777) != 0700 && ::chmod(path.constData(), 0700) != 0)
        return false;
    return true;
}

// write() may take only part of the bytes, so the loop continues from `done`; a call interrupted
// by a signal is repeated.
bool writeAll(int fd, const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, static_cast<std::size_t>(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        done += n;
    }
    return true;
}

// Writes through a temporary file created 0600 with O_EXCL in the same
// folder, flushed to disk and renamed over the target.
bool writeAtomically(const QString &target, const QByteArray &bytes)
{
    const QByteArray targetPath = QFile::encodeName(target);
    // mkostemp() replaces the X's in place, so `temp` holds the real name afterwards. Being next
    // to the target keeps the rename within one file system, where it replaces the target in one
    // step.
    QByteArray temp = targetPath + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0)
        return false;
    // The data is synced before the rename, so the target name does not come to point at contents
    // not yet flushed.
    const bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes) && ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!ok || !closed || ::rename(temp.constData(), targetPath.constData()) != 0) {
        ::unlink(temp.constData());
        return false;
    }
    // Make the rename itself durable.
    const int dirFd = ::open(QFile::encodeName(QFileInfo(target).absolutePath()).constData(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // The new file is already in place by now, so failing to open or sync the folder does not turn
    // the save into a failure.
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

} // namespace

QString Keychain::directory()
{
    const QString support = SupportFolder::location();
    if (support.isEmpty())
        return {};
    return QDir(support).filePath(QStringLiteral("credentials"));
}

QString Keychain::url(const QString &account)
{
    const QString dir = directory();
    if (dir.isEmpty())
        return {};
    return QDir(dir).filePath(sanitised(account) + QStringLiteral(".secret"));
}

bool Keychain::saveValue(const QString &value, const QString &account)
{
    // No fallback to a shared temporary folder: without a private folder the
    // save fails.
    const QString support = SupportFolder::path();
    const QString dir = directory();
    // The && order matters: the support folder must be private before the credentials folder is
    // made inside it, and both before the secret is written.
    const bool ok = !support.isEmpty() && !dir.isEmpty() &&
                    ensurePrivateFolder(QFile::encodeName(support)) && ensurePrivateFolder(QFile::encodeName(dir)) &&
                    writeAtomically(url(account), value.toUtf8()) &&
                    ::chmod(QFile::encodeName(url(account)).constData(), 0600) == 0;
    if (!ok)
        Diagnostics::record(QStringLiteral("failed to persist local credential"));
    return ok;
}

std::optional<QString> Keychain::readValue(const QString &account)
{
    const QString path = url(account);
    if (path.isEmpty())
        return std::nullopt;
    return readUtf8File(path);
}

bool Keychain::save(const QString &key)
{
    // The file comes first, so a failed save leaves the earlier cached key as it was.
    if (!saveValue(key, QLatin1String(apiKeyAccount)))
        return false;
    std::lock_guard guard(g_cacheLock);
    g_cachedValue = key;
    return true;
}

std::optional<QString> Keychain::read()
{
    {
        std::lock_guard guard(g_cacheLock);
        if (g_cachedValue)
            return g_cachedValue;
    }
    // The file is read without the lock. A missing key is not cached, so the next call looks at
    // the file again.
    std::optional<QString> value = readValue(QLatin1String(apiKeyAccount));
    if (value) {
        std::lock_guard guard(g_cacheLock);
        g_cachedValue = value;
    }
    return value;
}

bool Keychain::exists()
{
    const QString path = url(QLatin1String(apiKeyAccount));
    struct stat st {};
    // An empty key file holds no key that could work.
    return !path.isEmpty() && ::stat(QFile::encodeName(path).constData(), &st) == 0 && st.st_size > 0;
}

bool Keychain::remove()
{
    const QString path = url(QLatin1String(apiKeyAccount));
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // lstat() makes a symbolic link itself the thing removed, not its target. When nothing is
    // found, only the cache is emptied and the call still succeeds.
    if (!path.isEmpty() && ::lstat(native.constData(), &st) == 0) {
        const int r = S_ISDIR(st.st_mode) ? ::rmdir(native.constData()) : ::unlink(native.constData());
        if (r != 0)
            return false;
    }
    std::lock_guard guard(g_cacheLock);
    g_cachedValue.reset();
    return true;
}

void Keychain::resetCacheForTesting()
{
    std::lock_guard guard(g_cacheLock);
    g_cachedValue.reset();
}

} // namespace quelvar
