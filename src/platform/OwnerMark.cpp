/*
 * Makes and matches the marks that tell which running copy, and which owner within it, a process
 * belongs to. The first instanceMark call fixes this copy's mark and records its process and
 * session; newOwnerMark appends a number to that mark. A stop pulls a process's mark out of its
 * environment block with environmentValue and tests it with isMarkOrBelow.
 */
#include "platform/OwnerMark.h"

#include "platform/ProcFiles.h"
#include "platform/SharedServerRule.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/random.h>
#include <unistd.h>

namespace quelvar::childprocess {

namespace {

std::atomic<pid_t> applicationPid{0};
std::atomic<pid_t> applicationSid{0};
std::atomic<unsigned long> nextOwner{1};

} // namespace

const std::string &instanceMark()
{
    // Runs once, at the first call; until then applicationProcess and applicationSession return 0.
    static const std::string mark = [] {
        applicationPid.store(::getpid());
        applicationSid.store(::getsid(0));
        SharedServerRule::forThisProcess();
        fillDescriptorReserve();
        unsigned long long random = 0;
        // Fails at once instead of waiting for the kernel's random pool; the clock then stands in.
        if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random) {
            timespec now{};
            ::clock_gettime(CLOCK_MONOTONIC, &now);
            random = static_cast<unsigned long long>(now.tv_nsec) ^ (static_cast<unsigned long long>(now.tv_sec) << 20);
        }
        char text[64];
        std::snprintf(text, sizeof text, "%ld-%016llx", static_cast<long>(::getpid()), random);
        // Started under another copy's mark: this copy's marks go below it.
        // Anything but a mark's characters, or one absurdly long, is not a
        // mark and is not kept.
        const char *inherited = std::getenv(ownerVariable);
        const std::string_view outer = inherited ? inherited : "";
        const bool usable = !outer.empty() && outer.size() <= 2048 &&
                            outer.find_first_not_of("0123456789abcdef-/") == std::string_view::npos;
        return usable ? std::string(outer) + '/' + text : std::string(text);
    }();
    return mark;
}

std::string newOwnerMark()
{
    // The atomic counter gives concurrent callers different numbers.
    return instanceMark() + '/' + std::to_string(nextOwner.fetch_add(1));
}

bool isMarkOrBelow(std::string_view value, std::string_view mark)
{
    // The slash keeps siblings apart: 7-ab/1 covers itself and 7-ab/1/9-cd, but not 7-ab/10.
    return !mark.empty() && value.size() >= mark.size() && value.substr(0, mark.size()) == mark &&
           (value.size() == mark.size() || value[mark.size()] == '/');
}

// The result points into `block` and must not outlive it. The first match wins; a missing name and
// an empty value both give an empty view.
std::string_view environmentValue(std::string_view block, std::string_view name)
{
    size_t start = 0;
    while (start < block.size()) {
        size_t end = block.find('\0', start);
        if (end == std::string_view::npos)
            end = block.size();
        const std::string_view entry = block.substr(start, end - start);
        start = end + 1;
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=')
            return entry.substr(name.size() + 1);
    }
    return {};
}

pid_t applicationProcess()
{
    return applicationPid.load();
}

pid_t applicationSession()
{
    return applicationSid.load();
}

} // namespace quelvar::childprocess
