// Refresh requests from another process: a child writes 200 requests into a
// pipe within one second; a reader thread queues one RefreshUIEvent per
// request to the main window, as the GUI's request server does. Measured:
// how many rebuilds of a list of 1,000 member rows they cost, and how soon
// the window then handles a posted event. Runs on the harness's own Xvfb.
#include <sys/wait.h>
#include <unistd.h>

#include <wx/frame.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "vpui/main_window/main_window_frame.h"
#include "vpui/main_window/main_window_panel.h"
#include "vpui/shell/app_events.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

using Clock = std::chrono::steady_clock;

TEST(MainWindowBench, TwoHundredRefreshRequestsInOneSecond)
{
    FakeService fake;
    ASSERT_TRUE(fake.Started());
    FakePool pool{"Big", "/Volumes/Big", 2, {}};
    for (unsigned k = 0; k < 1000; ++k)
        pool.members.push_back(FakeMember{"/V/m" + std::to_string(k), 1, k + 1});
    fake.AddPool(pool);

    auto* frame = new MainWindowFrame(MakeApplicationWindowFactory());
    frame->Show();
    ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
    PumpFor(1500ms); // past the refresh interval of the construction's rebuild
    std::size_t before = fake.Calls();
    const auto one_start = Clock::now();
    frame->Panel().RefreshPoolList();
    const auto one_rebuild = Clock::now() - one_start;
    const std::size_t per_rebuild = fake.Calls() - before;
    PumpFor(1500ms);

    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_ends[0]);
        for (int k = 0; k < 200; ++k) {
            const char request = 'R';
            if (write(pipe_ends[1], &request, 1) != 1)
                _exit(1);
            usleep(4900); // 200 within one second
        }
        _exit(0);
    }
    close(pipe_ends[1]);
    before = fake.Calls();
    std::thread reader([fd = pipe_ends[0], frame] {
        char request = 0;
        while (read(fd, &request, 1) == 1)
            wxQueueEvent(frame, new wxCommandEvent(RefreshUIEvent));
        close(fd);
    });
    const auto burst_start = Clock::now();
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0)
        PumpFor(10ms);
    reader.join();
    const auto burst = Clock::now() - burst_start;
    // The merged refresh runs one interval after the first.
    PumpFor(MainWindowFrame::kRefreshInterval + 500ms);
    const double rebuilds = static_cast<double>(fake.Calls() - before) / static_cast<double>(per_rebuild);

    bool handled = false;
    const auto post = Clock::now();
    frame->CallAfter([&] { handled = true; });
    ASSERT_TRUE(PumpUntil([&] { return handled; }));
    const auto latency = Clock::now() - post;

    using std::chrono::duration_cast;
    using ms = std::chrono::milliseconds;
    std::printf("one rebuild of 1,000 member rows: %lld ms (%zu service calls)\n",
                static_cast<long long>(duration_cast<ms>(one_rebuild).count()), per_rebuild);
    std::printf("200 requests over %lld ms cost %.2f rebuilds\n",
                static_cast<long long>(duration_cast<ms>(burst).count()), rebuilds);
    std::printf("a posted event afterwards was handled in %lld ms\n",
                static_cast<long long>(duration_cast<ms>(latency).count()));
    EXPECT_LE(rebuilds, 2.5);
    EXPECT_LT(latency, ms(100));
    frame->Destroy();
    PumpFor(100ms);
}

} // namespace
} // namespace VP_UI::testing
