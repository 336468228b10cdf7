// Console event loops for the tests of TalvekUI's wx base code (workers,
// watchers) without a display: wx started for the whole program, a pump of
// the queued events, and at the end a wait for the detached wx threads,
// which still run wx's own exit path after they reported their end.
#pragma once

#include <gtest/gtest.h>

#include <wx/app.h>
#include <wx/init.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "thread_count.h"

namespace VP_UI::testing {

class WxConsoleEnvironment : public ::testing::Environment {
  public:
    void SetUp() override
    {
        m_init = std::make_unique<wxInitializer>();
        // A first thread starts ThreadSanitizer's own, which stays.
        std::thread([] {}).join();
        m_threads = talvek::testing::ThreadCount();
    }
    void TearDown() override
    {
        EXPECT_TRUE(talvek::testing::WaitUntilThreadsAtMost(m_threads));
        m_init.reset();
    }

  private:
    std::unique_ptr<wxInitializer> m_init;
    std::size_t m_threads = 0;
};

// Handles queued events until `done`, for at most `limit`.
inline bool PumpEventsUntil(const std::function<bool()>& done,
                            std::chrono::milliseconds limit = std::chrono::seconds(20))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        wxAppConsole::GetInstance()->ProcessPendingEvents();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace VP_UI::testing
