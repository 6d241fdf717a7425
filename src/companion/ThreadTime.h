#pragma once

// The processor time one thread has used so far, readable from any thread:
// the accepting thread reads the GUI thread's to learn how busy it is.

#include <chrono>
#include <optional>

#include <time.h>

namespace quelvar {

class ThreadTime {
public:
    // The calling thread's.
    static ThreadTime ofThisThread();

    // None where the system does not tell.
    std::optional<std::chrono::microseconds> used() const;

private:
    clockid_t m_clock{};
    bool m_valid = false;
};

} // namespace quelvar
