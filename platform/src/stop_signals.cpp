/*
 * Blocks SIGTERM and SIGINT so that they stay pending, then takes one with sigwait; blocking has
 * to come before other threads start, because a new thread inherits its creator's mask.
 */
#include "platform/stop_signals.h"

#include <pthread.h>

#include <cerrno>

namespace talvek {

sigset_t stop_signals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    return set;
}

bool block_stop_signals()
{
    // An inherited SIG_IGN could discard the signal before sigwait sees it.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    const sigset_t set = stop_signals();
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

int wait_for_stop_signal()
{
    const sigset_t set = stop_signals();
    for (;;) {
        int signal_number = 0;
        const int error = sigwait(&set, &signal_number);
        if (error == 0)
            return signal_number;
        if (error != EINTR)
            return -1;
    }
}

} // namespace talvek
