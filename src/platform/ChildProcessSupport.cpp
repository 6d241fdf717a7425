/*
 * Clears inherited process state that would otherwise survive exec.
 */
#include "platform/ChildProcessSupport.h"

#include "platform/DescriptorLimit.h"

#include <csignal>

namespace quelvar::childprocess {

void readyForExec() noexcept
{
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    sigemptyset(&defaults.sa_mask);
    for (int sig : defaultedSignals)
        ::sigaction(sig, &defaults, nullptr);
    // Unblocked after the reset, so a signal held back until now meets its default action, not an
    // inherited handler.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    DescriptorLimit::restoreForChild();
}

} // namespace quelvar::childprocess
