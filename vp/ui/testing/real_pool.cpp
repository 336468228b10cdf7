// The real pool of the explorer's tests.
#include "vpui_testing/real_pool.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "qx/qx_result.h"
#include "vplib/vp_client.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_settings.h"
#include "vpui_testing/private_namespace.h"

namespace VP_UI::testing {
namespace {

bool g_namespace = false;
std::string g_scratch;

// Once for the test program: its mounts stay in its own namespace.
void EnterNamespaceOnce()
{
    static const bool entered = EnterPrivateNamespace(g_scratch);
    g_namespace = entered;
}

} // namespace

const char* const RealPool::kMemberNames[3] = {"m1", "m2", "m3"};

void RealPool::SetUpTestSuite()
{
    EnterNamespaceOnce();
}

bool HiddenOnDesktop(const std::string& path)
{
    const char* utab = std::getenv("LIBMOUNT_UTAB");
    std::ifstream table(utab != nullptr ? utab : "/run/mount/utab");
    for (std::string line; std::getline(table, line);)
        if (line.find(" TARGET=" + path + " ") != std::string::npos &&
            line.find("x-gvfs-hide") != std::string::npos)
            return true;
    return VP::FileIsHidden(VP::PathFromBytes(path));
}

void MakeRealPool(const std::string& root, const unsigned (&priorities)[3], RealPoolParts& parts)
{
    std::filesystem::create_directories(root + "/etc/talvek");
    for (int i = 0; i < 3; ++i) {
        const std::string path = root + "/m" + std::to_string(i + 1);
        std::filesystem::create_directories(path);
        ASSERT_EQ(mount("tmpfs", path.c_str(), "tmpfs", 0, "size=8m"), 0) << path;
        parts.volumes.push_back(path);
    }
    parts.service = std::make_unique<RealService>(root);
    ASSERT_TRUE(parts.service->Start()) << parts.service->Output();
    unsigned result = 0;
    ASSERT_TRUE(VP::svc_CreatePool(&parts.pool, &result));
    ASSERT_TRUE(VP::svc_SetPoolName(parts.pool, wxS("P"), &result));
    // Mounted only when a test says so, with the setting it chose.
    ASSERT_TRUE(VP::svc_SetPoolAutomountPreferenceForCurrentMachine(parts.pool, false));
    for (int i = 0; i < 3; ++i) {
        void* m = nullptr;
        ASSERT_TRUE(VP::svc_AddVolumeToPool(parts.pool, VP::PathFromBytes(parts.volumes[i]), 1, &m, &result))
            << i;
        ASSERT_TRUE(VP::svc_SetVolumePriority(m, priorities[i]));
        parts.members.push_back(m);
    }
}

void RealPool::SetUp()
{
    ASSERT_TRUE(g_namespace) << "the private mount namespace could not be made (needs root)";
    // Priorities 2, 2, 1: the pool's order is m3, m2, m1, so a tie between
    // m1 and m2 goes to m2 although m1 was added first.
    RealPoolParts parts;
    MakeRealPool(root_.path(), {2, 2, 1}, parts);
    service_ = std::move(parts.service);
    pool_ = parts.pool;
    members_ = std::move(parts.members);
    volumes_ = std::move(parts.volumes);
}

void RealPool::TearDown()
{
    SetOpener(0);
    if (service_) {
        Unmount();
        service_.reset();
    }
    for (const std::string& v : volumes_)
        umount2(v.c_str(), MNT_DETACH);
    GuiTest::TearDown();
}

std::string RealPool::on(int i, const std::string& relative) const
{
    return volumes_.at(static_cast<std::size_t>(i)) + "/" + relative;
}

std::string RealPool::in_pool(const std::string& relative) const
{
    return root_.join("Volumes/P") + (relative.empty() ? "" : "/" + relative);
}

wxString RealPool::pool_path(const std::string& relative) const
{
    return VP::PathFromBytes(in_pool(relative));
}

void RealPool::Mount(unsigned rule)
{
    Unmount();
    ASSERT_TRUE(VP::svc_SetAmbiguityResolutionSetting(rule));
    unsigned result = 0;
    bool done = VP::svc_MountPool(pool_, 0, &result);
    if (!done && qx_is_code(result, QX_CODE_POOL_IS_MOUNTED)) {
        // Mounted by the service already (members arriving): again with this setting.
        ASSERT_TRUE(VP::svc_UnmountPool(pool_, 0, &result)) << std::hex << result;
        done = VP::svc_MountPool(pool_, 0, &result);
    }
    ASSERT_TRUE(done) << std::hex << result << service_->Output();
    mounted_ = true;
}

bool UnmountWhenFree(void* pool, unsigned& result)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        result = 0;
        if (VP::svc_UnmountPool(pool, 0, &result))
            return true;
        if (!qx_is_code(result, QX_CODE_BUSY) || std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

void RealPool::Unmount()
{
    if (!mounted_)
        return;
    unsigned result = 0;
    EXPECT_TRUE(UnmountWhenFree(pool_, result)) << std::hex << result;
    mounted_ = false;
}

void ConsoleRealPool::SetUpTestSuite()
{
    EnterNamespaceOnce();
}

void ConsoleRealPool::SetUp()
{
    ASSERT_TRUE(g_namespace) << "the private mount namespace could not be made (needs root)";
    MakeRealPool(root_.path(), {3, 2, 1}, parts_);
}

void ConsoleRealPool::TearDown()
{
    if (parts_.service) {
        unsigned result = 0;
        if (mounted_) {
            EXPECT_TRUE(UnmountWhenFree(parts_.pool, result)) << std::hex << result;
        }
        parts_.service.reset();
    }
    for (const std::string& v : parts_.volumes)
        umount2(v.c_str(), MNT_DETACH);
}

void ConsoleRealPool::Mount()
{
    unsigned result = 0;
    bool done = VP::svc_MountPool(pool_, 0, &result);
    if (!done && qx_is_code(result, QX_CODE_POOL_IS_MOUNTED))
        done = true;
    ASSERT_TRUE(done) << std::hex << result << parts_.service->Output();
    mounted_ = true;
}

std::string ConsoleRealPool::on(int i, const std::string& relative) const
{
    return parts_.volumes.at(static_cast<std::size_t>(i)) + "/" + relative;
}

void RealPool::SetOpener(int code, bool held)
{
    if (g_scratch.empty())
        return;
    if (code != 0)
        std::ofstream(g_scratch + "/exit") << code;
    else
        std::filesystem::remove(g_scratch + "/exit");
    if (held)
        std::ofstream(g_scratch + "/hold").flush();
    else
        std::filesystem::remove(g_scratch + "/hold");
}

std::string RealPool::Opened()
{
    const std::string path = g_scratch + "/opened";
    std::string text;
    if (PumpUntil([&] { return std::filesystem::exists(path); }, 20s)) {
        std::ifstream in(path, std::ios::binary);
        std::getline(in, text, '\0');
        std::filesystem::remove(path);
    }
    return text;
}

void RealPool::Write(const std::string& path, const std::string& text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

void RealPool::NextSecond()
{
    const std::time_t now = std::time(nullptr);
    while (std::time(nullptr) == now)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

} // namespace VP_UI::testing
