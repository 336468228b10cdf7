// The last CPU this process may run on: ring tests pin callers and ring
// thread stand-ins there.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>

namespace talvek::vfs2cp::test {

inline unsigned last_cpu()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
    unsigned last = 0;
    for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            last = cpu;
    return last;
}

} // namespace talvek::vfs2cp::test
