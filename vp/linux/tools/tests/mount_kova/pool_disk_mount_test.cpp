// The pool disk's mount through mount(8): the mount point folder, the
// command and its environment, and what the helper's statuses mean, against
// a fake mount program that records what it was given.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>

#include "../tools_test_util.h"
#include "temp_root.h"
#include "tools/pool_disk_mount.h"

namespace {

using namespace std::chrono_literals;
using namespace talvek::tools;
using tools_test::contains;
using tools_test::slurp;

TEST(PoolMountFolderName, Rules)
{
    const std::string long_ascii(300, 'a');
    // 254 ASCII bytes then a two-byte character: it may not be split.
    const std::string split = std::string(254, 'b') + "\xC3\xBC" + "c";
    const struct {
        std::string name, folder;
    } cases[] = {
        {"Media", "Media"},
        {"a/b/", "a:b:"},
        {"", "Untitled"},
        {".", "Untitled"},
        {"..", "Untitled"},
        {"...", "..."},
        {"/", ":"},
        {long_ascii, std::string(255, 'a')},
        {split, std::string(254, 'b')},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pool_mount_folder_name(c.name), c.folder) << c.name;
}

class PoolMountPoint : public ::testing::Test {
  protected:
    std::string volumes() const { return temp_.join("Volumes"); }
    std::string make(std::string_view name)
    {
        std::string out;
        const qx_result r = make_pool_mount_point(volumes(), name, &out);
        EXPECT_TRUE(qx_succeeded(r)) << std::hex << r;
        return out;
    }
    talvek::testing::TempRoot temp_;
};

TEST_F(PoolMountPoint, TakenPlacesGetSuffixes)
{
    EXPECT_EQ(make("Media"), volumes() + "/Media");
    // An empty folder left behind is used again.
    EXPECT_EQ(make("Media"), volumes() + "/Media");
    // A mount point, a folder with content and a file are passed over.
    ASSERT_EQ(mount("tmpfs", (volumes() + "/Media").c_str(), "tmpfs", 0, "size=1m"), 0) << errno;
    ASSERT_EQ(mkdir((volumes() + "/Media-1").c_str(), 0755), 0);
    std::ofstream(volumes() + "/Media-1/file").close();
    std::ofstream(volumes() + "/Media-2").close();
    const std::string chosen = make("Media");
    umount2((volumes() + "/Media").c_str(), MNT_DETACH);
    EXPECT_EQ(chosen, volumes() + "/Media-3");
    struct stat status {};
    EXPECT_EQ(stat(chosen.c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode));
}

TEST_F(PoolMountPoint, SuffixKeepsTheNameWithinTheLimit)
{
    const std::string name(255, 'n');
    ASSERT_EQ(mkdir(volumes().c_str(), 0755), 0);
    ASSERT_EQ(mkdir((volumes() + "/" + name).c_str(), 0755), 0);
    std::ofstream(volumes() + "/" + name + "/file").close();
    EXPECT_EQ(make(name), volumes() + "/" + std::string(253, 'n') + "-1");
}

TEST_F(PoolMountPoint, NinetyNineTakenIsAFailure)
{
    ASSERT_EQ(mkdir(volumes().c_str(), 0755), 0);
    std::ofstream(volumes() + "/P").close();
    for (int n = 1; n <= 99; ++n)
        std::ofstream(volumes() + "/P-" + std::to_string(n)).close();
    std::string out;
    EXPECT_TRUE(qx_is_code(make_pool_mount_point(volumes(), "P", &out), QX_CODE_ALREADY_EXISTS));
}

TEST(PoolDiskMountCommand, ArgvIsFixed)
{
    PoolDiskMount request;
    request.bsd_name = "kovabd2";
    request.mount_point = "/V/a b;$(x)";
    EXPECT_EQ(pool_disk_mount_argv(request),
              (std::vector<std::string>{"/usr/bin/mount", "-t", "kova", "/dev/kovabd2", "/V/a b;$(x)"}));
    request.force = true;
    EXPECT_EQ(pool_disk_mount_argv(request),
              (std::vector<std::string>{"/usr/bin/mount", "-t", "kova", "-o", "force", "/dev/kovabd2",
                                        "/V/a b;$(x)"}));
}

// A mount program that records its arguments and environment, then ends
// with the status in <root>/status (or hangs on "hang").
class FakeMount : public ::testing::Test {
  protected:
    void SetUp() override
    {
        program_ = temp_.join("fake-mount");
        std::ofstream(program_)
            << "#!/bin/sh\n"
               "for a in \"$@\"; do echo \"[$a]\"; done > \"$TALVEK_ROOT/args\"\n"
               "env | sort > \"$TALVEK_ROOT/env\"\n"
               "s=$(cat \"$TALVEK_ROOT/status\")\n"
               "if [ \"$s\" = hang ]; then sleep 30; echo late > \"$TALVEK_ROOT/late\"; fi\n"
               "exit $s\n";
        chmod(program_.c_str(), 0755);
        setenv("TALVEK_PORT_OFFSET", "17", 1);
        setenv("SOMETHING_ELSE", "leak", 1);
    }
    void TearDown() override
    {
        unsetenv("TALVEK_PORT_OFFSET");
        unsetenv("SOMETHING_ELSE");
    }
    qx_result run(const std::string& status, std::chrono::milliseconds limit = 20s,
                  std::string* note = nullptr)
    {
        std::ofstream(temp_.join("status")) << status;
        PoolDiskMount request{program_, "kovabd0", temp_.join("Volumes/Pool"), true, limit};
        return run_pool_disk_mount(request, note);
    }
    talvek::testing::TempRoot temp_;
    std::string program_;
};

TEST_F(FakeMount, GetsTheCommandAndAFixedEnvironment)
{
    EXPECT_TRUE(qx_succeeded(run("0")));
    EXPECT_EQ(slurp(temp_.join("args")),
              "[-t]\n[kova]\n[-o]\n[force]\n[/dev/kovabd0]\n[" + temp_.join("Volumes/Pool") + "]\n");
    const std::string env = slurp(temp_.join("env"));
    EXPECT_TRUE(contains(env, "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n")) << env;
    EXPECT_TRUE(contains(env, std::string("TALVEK_ROOT=") + getenv("TALVEK_ROOT") + "\n")) << env;
    EXPECT_TRUE(contains(env, "TALVEK_PORT_OFFSET=17\n")) << env;
    EXPECT_FALSE(contains(env, "SOMETHING_ELSE")) << env;
}

TEST_F(FakeMount, StatusesBecomeResults)
{
    EXPECT_EQ(run("1"), qx_errno_failure(EPERM));
    EXPECT_EQ(run("16"), qx_errno_failure(EBUSY));
    EXPECT_EQ(run("22"), qx_errno_failure(EINVAL));
    EXPECT_TRUE(qx_failed(run("80")) && qx_is_code(run("80"), QX_CODE_WRONG_CREDENTIALS));
    std::string note;
    const qx_result other = run("32", 20s, &note);
    EXPECT_TRUE(qx_failed(other) && qx_is_code(other, QX_CODE_UNEXPECTED));
    EXPECT_TRUE(contains(note, "/sbin/mount.kova")) << note;
}

TEST_F(FakeMount, HungHelperIsKilledWithItsGroup)
{
    const auto start = std::chrono::steady_clock::now();
    const qx_result r = run("hang", 300ms);
    EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_WAIT_TIMED_OUT));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

} // namespace
