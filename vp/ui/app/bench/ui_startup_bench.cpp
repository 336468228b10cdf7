// Start-up of TalvekUI: from exec until its window is mapped, with talvekd
// holding 20 pools of 16 members, against a minimal wx program (frame,
// toolbar, data view) started the same way in the same run. The window is
// found by polling xdotool's search of visible windows by title. Runs on
// the harness's own Xvfb in a mount namespace of its own.
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "child_program.h"
#include "vplib/vp_client.h"
#include "vplib/vp_gui_connection.h"
#include "vplib/vp_service_contract.h"
#include "vpui_testing/gui_test.h"
#include "vpui_testing/private_namespace.h"
#include "vpui_testing/real_service.h"

extern char** environ;

namespace VP_UI::testing {
namespace {

using Clock = std::chrono::steady_clock;

bool WindowShown(const char* title)
{
    const std::string command =
        std::string("xdotool search --onlyvisible --name '^") + title + "$' >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Exec to mapped window, in milliseconds; the program is killed afterwards.
double StartUp(const char* program, const char* title)
{
    const auto start = Clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        char* argv[] = {const_cast<char*>(program), nullptr};
        execve(program, argv, environ);
        _exit(127);
    }
    while (!WindowShown(title) && Clock::now() - start < std::chrono::seconds(60))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return ms;
}

double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

class UiStartup : public GuiTest {};

TEST_F(UiStartup, TalvekUIAgainstAMinimalProgram)
{
    std::string scratch;
    ASSERT_TRUE(EnterPrivateNamespace(scratch));
    RealService service(root_.path());
    ASSERT_TRUE(service.Start()) << service.Output();
    std::vector<std::string> mounts;
    for (int p = 0; p < 20; ++p) {
        void* pool = nullptr;
        unsigned result = 0;
        ASSERT_TRUE(VP::svc_CreatePool(&pool, &result));
        ASSERT_TRUE(VP::svc_SetPoolName(pool, "P" + std::to_string(p), &result));
        for (int m = 0; m < 16; ++m) {
            const std::string path = root_.join("Volumes/p" + std::to_string(p) + "m" + std::to_string(m));
            std::filesystem::create_directories(path);
            ASSERT_EQ(mount("bench", path.c_str(), "tmpfs", 0, "size=1m"), 0);
            mounts.push_back(path);
            void* member = nullptr;
            ASSERT_TRUE(VP::svc_AddVolumeToPool(pool, path, VP_MEMBER_TYPE_LOCAL, &member, &result));
        }
    }
    std::vector<double> talvek, baseline;
    for (int run = 0; run < 7; ++run) {
        baseline.push_back(StartUp(UI_STARTUP_BASELINE, "Baseline"));
        talvek.push_back(StartUp(TALVEKUI_PROGRAM, "Talvek"));
        // The killed instance's name is free again once its process is gone.
    }
    const double ratio = Median(talvek) / Median(baseline);
    std::printf("ui_startup: TalvekUI %.1f ms, minimal wx program %.1f ms (medians of 7), ratio %.2f\n",
                Median(talvek), Median(baseline), ratio);
    // Where a start spends its time: the log's first and last start-up lines.
    const std::string log = talvek::testing::read_whole_file(root_.join("var/log/vpui.log"));
    const std::size_t started = log.rfind("UI started"), shown = log.rfind("version");
    if (started != std::string::npos && shown != std::string::npos)
        std::printf("last start: %s\n%s\n", log.substr(log.rfind('\n', started) + 1, 40).c_str(),
                    log.substr(log.rfind('\n', shown) + 1, 40).c_str());
    EXPECT_LE(ratio, 2.0);
    service.Stop();
    for (const std::string& path : mounts)
        umount2(path.c_str(), MNT_DETACH);
}

} // namespace
} // namespace VP_UI::testing
