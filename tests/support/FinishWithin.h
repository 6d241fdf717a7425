#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace quelvar::test {

// Runs `work` on a thread of its own and waits up to `timeoutMs` for it.
// Work that has not finished by then fails the test, saying `what` was
// stuck, and ends the process at once: a stuck thread would otherwise hold
// up its exit (and every later test of the process) until the test runner's
// own limit.
inline void finishWithin(int timeoutMs, const std::string &what, std::function<void()> work)
{
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done, work = std::move(work)] {
        work();
        done->set_value();
    }).detach();
    if (finished.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready)
        return;
    ADD_FAILURE() << what << " had not finished after " << timeoutMs << " ms";
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(1);
}

} // namespace quelvar::test
