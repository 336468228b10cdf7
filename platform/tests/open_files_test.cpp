/*
 * Checks that the soft limit on open files is raised to the hard one, and that a second call
 * succeeds too.
 */
#include "platform/open_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace {

TEST(OpenFiles, SoftLimitRisesToTheHardLimit)
{
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max <= 64)
        GTEST_SKIP() << "hard limit too low to lower the soft one";
    // The hard limit stays as it was, since an unprivileged process could not raise it again.
    rlimit lowered{64, saved.rlim_max};
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);

    EXPECT_EQ(talvek::raise_open_file_limit(), 0);
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, saved.rlim_max);
    EXPECT_EQ(talvek::raise_open_file_limit(), 0); // already there

    setrlimit(RLIMIT_NOFILE, &saved);
}

} // namespace
