#include "platform/ProcFiles.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <new>

#include <pthread.h>
#include <sched.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace quelvar::childprocess {

namespace {

// Descriptors held in reserve: with the descriptor limit reached (a tool
// that leaks them, or a runaway one), a scan gives one back for each file
// it must open, so it still finds and signals what it must.
class DescriptorReserve {
public:
    int make(int (*open)(const void *), const void *context)
    {
        int fd = open(context);
        if (fd >= 0 || (errno != EMFILE && errno != ENFILE))
            return fd;
        std::lock_guard guard(m_lock);
        if (m_count == 0) {
            errno = EMFILE;
            return -1;
        }
        // Given back and taken again under the lock, so no other reader of
        // this process takes the number meanwhile.
        ::close(m_spare[--m_count]);
        m_filled.store(false, std::memory_order_relaxed);
        fd = open(context);
        const int saved = errno;
        if (fd < 0)
            refillLocked();
        errno = saved;
        return fd;
    }

    void refill()
    {
        if (m_filled.load(std::memory_order_relaxed))
            return;
        std::lock_guard guard(m_lock);
        refillLocked();
    }

private:
    static constexpr int size = 4;

    void refillLocked()
    {
        while (m_count < size) {
            const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            m_spare[m_count++] = fd;
        }
        m_filled.store(m_count == size, std::memory_order_relaxed);
    }

    std::mutex m_lock;
    int m_spare[size] = {};
    int m_count = 0;
    std::atomic<bool> m_filled{false};
};

// Whether the reserve in `storage` below is this process's: 0 until it is
// made (and again in a forked child), -1 while it is being made, 1 once made.
std::atomic<int> reserveState{0};

// In a forked child, right after the fork: what the parent made is not the
// child's. A plain store, as the child may only make async-signal-safe calls.
void reserveForgottenInChild()
{
    reserveState.store(0, std::memory_order_relaxed);
}

// Registered when the program starts, before any thread can be making the
// reserve, so no fork can leave a child waiting on a reserve half made by
// a thread it does not have.
[[maybe_unused]] const int forgottenInChildRegistered = ::pthread_atfork(nullptr, nullptr, reserveForgottenInChild);

// This process's reserve. Its storage is static and it is made in place on
// first use in each process: a forked child makes a new, empty one over
// what it inherited (whose lock some thread of the parent may have held at
// the fork, and whose numbers the child does not own), never closing what
// the parent's reserve held. No allocation, so the watcher can do it right
// after its fork.
DescriptorReserve &reserve()
{
    alignas(DescriptorReserve) static unsigned char storage[sizeof(DescriptorReserve)];
    auto *made = reinterpret_cast<DescriptorReserve *>(storage);
    int state = reserveState.load(std::memory_order_acquire);
    if (state == 1)
        return *std::launder(made);
    if (state == 0 && reserveState.compare_exchange_strong(state, -1, std::memory_order_acq_rel)) {
        // What the parent made is left as it is: its lock and its numbers
        // are not this process's to touch.
        new (storage) DescriptorReserve;
        reserveState.store(1, std::memory_order_release);
        return *std::launder(made);
    }
    while (reserveState.load(std::memory_order_acquire) != 1)
        ::sched_yield();
    return *std::launder(made);
}

struct OpenRequest {
    const char *path;
    int flags;
};

int openFile(const void *context)
{
    const auto *request = static_cast<const OpenRequest *>(context);
    return ::open(request->path, request->flags | O_CLOEXEC);
}

} // namespace

void fillDescriptorReserve()
{
    reserve().refill();
}

void refillDescriptorReserve()
{
    reserve().refill();
}

int openWithReserve(int (*make)(const void *context), const void *context)
{
    return reserve().make(make, context);
}

int openReserved(const char *path, int flags)
{
    const OpenRequest request{path, flags};
    return reserve().make(openFile, &request);
}

void closeReserved(int fd)
{
    if (fd >= 0)
        ::close(fd);
    reserve().refill();
}

ssize_t readProcFile(const char *path, char *buffer, size_t size)
{
    if (size == 0)
        return -1;
    const int fd = openReserved(path, O_RDONLY);
    if (fd < 0) {
        buffer[0] = '\0';
        return -1;
    }
    size_t got = 0;
    while (got < size - 1) {
        const ssize_t n = ::read(fd, buffer + got, size - 1 - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    closeReserved(fd);
    buffer[got] = '\0';
    return static_cast<ssize_t>(got);
}

bool readWholeProcFile(const char *path, std::string &out)
{
    out.clear();
    const int fd = openReserved(path, O_RDONLY);
    if (fd < 0)
        return false;
    char chunk[4096];
    bool failed = false;
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        failed = n < 0;
        if (n <= 0)
            break;
        out.append(chunk, static_cast<size_t>(n));
    }
    const int saved = errno;
    closeReserved(fd);
    errno = saved;
    return !failed;
}

bool forEachEntryOf(const char *path, void (*each)(const char *name, void *context), void *context)
{
    const int fd = openReserved(path, O_RDONLY | O_DIRECTORY);
    DIR *folder = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!folder) {
        const int saved = errno;
        if (fd >= 0)
            closeReserved(fd);
        errno = saved;
        return false;
    }
    while (const dirent *entry = ::readdir(folder)) {
        const char *name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        each(name, context);
    }
    ::closedir(folder);
    refillDescriptorReserve();
    return true;
}

} // namespace quelvar::childprocess
