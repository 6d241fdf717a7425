#include "platform/DescriptorLimit.h"

#include <cerrno>
#include <dirent.h>
#include <sys/resource.h>

#include <algorithm>
#include <limits>

namespace quelvar::DescriptorLimit {

namespace {
constexpr rlim_t raisedCap = 8192;
}

long raiseSoftLimit()
{
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0)
        return -1;
    const rlim_t wanted = files.rlim_max == RLIM_INFINITY ? raisedCap : std::min(files.rlim_max, raisedCap);
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < wanted) {
        rlimit raised = files;
        raised.rlim_cur = wanted;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0)
            files = raised;
    }
    return softLimit();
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
