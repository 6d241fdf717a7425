#include "platform/DescriptorLimit.h"

#include <cerrno>
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <limits>

namespace quelvar::DescriptorLimit {

namespace {
constexpr rlim_t raisedCap = 8192;

// The soft limit before the raise and the one it was raised to; read in
// children after fork, so lock-free.
std::atomic<rlim_t> foundSoft{0};
std::atomic<rlim_t> raisedSoft{0};
static_assert(std::atomic<rlim_t>::is_always_lock_free);
} // namespace

long raiseSoftLimit()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return -1;
    const rlim_t wanted = files.rlim_max == RLIM_INFINITY ? raisedCap : std::min(files.rlim_max, raisedCap);
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
        rlimit raised = files;
        raised.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
            foundSoft.store(files.rlim_cur, std::memory_order_relaxed);
            raisedSoft.store(wanted, std::memory_order_relaxed);
            files = raised;
        }
    }
    return softLimit();
}

void restoreForChild() noexcept
{
    const rlim_t raised = raisedSoft.load(std::memory_order_relaxed);
    if (raised == 0)
        return;
    const int saved = errno;
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur == raised) {
        files.rlim_cur = foundSoft.load(std::memory_order_relaxed);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    errno = saved;
}

long softLimit()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY)
        return -1;
    return files.rlim_cur > rlim_t(std::numeric_limits<long>::max()) ? -1 : long(files.rlim_cur);
}

long openCount()
{
    // Each entry of the process's descriptor folder is one open file; the
    // folder's own descriptor is among them while it is read.
    DIR *folder = ::opendir("/proc/self/fd");
    if (!folder)
        return errno == EMFILE || errno == ENFILE ? std::max(softLimit(), 0L) : -1;
    long count = 0;
    while (const dirent *entry = ::readdir(folder)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    ::closedir(folder);
    return count - 1;
}

long room()
{
    const long limit = softLimit();
    const long open = openCount();
    if (limit < 0 || open < 0)
        return std::numeric_limits<long>::max();
    return limit - open;
}

} // namespace quelvar::DescriptorLimit
