#include "platform/FreeMemory.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

// Memory is given back on worker threads, and a batch of connections that
// goes at once asks for several give-backs together. In a process that
// allocates through another allocator (as under the address sanitizer), the
// first give-back also sets up the C library's own, so each try starts the
// threads together in a fresh child where no give-back has happened yet.
TEST(FreeMemory, GiveBacksFromSeveralThreadsAtOnceLeaveTheProcessRunning)
{
    constexpr int tries = 100;
    constexpr int threads = 8;
    for (int t = 0; t < tries; ++t) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::barrier together(threads);
            std::vector<std::thread> workers;
            for (int i = 0; i < threads; ++i)
                workers.emplace_back([&together] {
                    together.arrive_and_wait();
                    quelvar::FreeMemory::giveBack();
                });
            for (std::thread &worker : workers)
                worker.join();
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "try " << t + 1 << ": the child "
            << (WIFSIGNALED(status) ? std::string("was ended by ") + ::strsignal(WTERMSIG(status))
                                    : "exited with " + std::to_string(WEXITSTATUS(status)));
    }
}
