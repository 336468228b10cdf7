// The pool disk mount through the real mount(8), in a private mount
// namespace where an overlay over /usr/sbin adds a recording mount.kova.
// It shows what the service relies on: mount(8) runs the helper though the
// disk has no device node, passes options after the positionals and
// returns the helper's status unchanged.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "../tools_test_util.h"
#include "private_mounts.h"
#include "temp_root.h"
#include "tools/pool_disk_mount.h"

namespace {

using namespace talvek::tools;
using tools_test::slurp;

// Runs in a forked child: 0 when the namespace is set up.
int enter_private_namespace(const std::string& root)
{
    if (!talvek::testing::enter_private_mount_namespace())
        return 10;
    const std::string upper = root + "/overlay/upper", work = root + "/overlay/work";
    const std::string options = "lowerdir=/usr/sbin,upperdir=" + upper + ",workdir=" + work;
    if (mount("overlay", "/usr/sbin", "overlay", 0, options.c_str()) != 0)
        return 11;
    // mount(8)'s userspace table stays private too.
    if (mount("tmpfs", "/run/mount", "tmpfs", 0, "size=1m") != 0 && errno != ENOENT)
        return 12;
    return 0;
}

class RealMount : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (access("/usr/bin/mount", X_OK) != 0)
            GTEST_SKIP() << "no mount(8)";
        for (const char* dir : {"/overlay", "/overlay/upper", "/overlay/work"})
            mkdir(temp_.join(dir).c_str(), 0755);
        const std::string helper = temp_.join("overlay/upper/mount.kova");
        std::ofstream(helper) << "#!/bin/sh\n"
                                 "for a in \"$@\"; do echo \"[$a]\"; done > \"$TALVEK_ROOT/helper-args\"\n"
                                 "exit $(cat \"$TALVEK_ROOT/status\")\n";
        chmod(helper.c_str(), 0755);
    }
    // The mount in a child with its own namespace; the child's exit status
    // is 100 + the result's errno, 0 for success, or a set-up failure.
    int mount_in_namespace(const std::string& status, bool force)
    {
        std::ofstream(temp_.join("status")) << status;
        const pid_t child = fork();
        if (child == 0) {
            const int setup = enter_private_namespace(temp_.join(""));
            if (setup != 0)
                _exit(setup);
            PoolDiskMount request{"/usr/bin/mount", "kovabd7", temp_.join("Volumes/Pool"), force};
            const qx_result r = run_pool_disk_mount(request, nullptr);
            if (qx_succeeded(r))
                _exit(0);
            _exit(qx_result_space_of(r) == QX_SPACE_ERRNO ? 100 + static_cast<int>(qx_result_code(r)) : 99);
        }
        int wait_status = 0;
        waitpid(child, &wait_status, 0);
        return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    }
    talvek::testing::TempRoot temp_;
};

TEST_F(RealMount, RunsTheHelperWithOptionsAfterThePositionals)
{
    mkdir(temp_.join("Volumes").c_str(), 0755);
    mkdir(temp_.join("Volumes/Pool").c_str(), 0755);
    ASSERT_EQ(mount_in_namespace("0", true), 0);
    EXPECT_EQ(slurp(temp_.join("helper-args")),
              "[/dev/kovabd7]\n[" + temp_.join("Volumes/Pool") + "]\n[-o]\n[rw,force]\n");
    // The helper's status comes back unchanged.
    EXPECT_EQ(mount_in_namespace("16", false), 100 + EBUSY);
    EXPECT_EQ(slurp(temp_.join("helper-args")),
              "[/dev/kovabd7]\n[" + temp_.join("Volumes/Pool") + "]\n[-o]\n[rw]\n");
    // Nothing of the namespace is left here.
    EXPECT_EQ(slurp("/proc/self/mountinfo").find(temp_.join("overlay")), std::string::npos);
}

} // namespace
