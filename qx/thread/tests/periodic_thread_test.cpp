// The update dispatcher: its pace divisor, the step of every cycle and of
// every divisor-th one, and its stops.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "qx/qx_periodic_thread.h"

namespace {

using talvek::qx::threads::UpdateDispatcher;

TEST(UpdateDispatcher, DivisorGivesAboutOneStepASecond)
{
    struct Case {
        std::uint32_t periodMs;
        std::uint32_t divisor;
    };
    for (const Case c : {Case{120, 8}, Case{160, 6}, Case{1000, 1}, Case{1001, 1}, Case{0, 1}})
        EXPECT_EQ(UpdateDispatcher::DivisorForPeriod(c.periodMs), c.divisor) << c.periodMs;
}

TEST(UpdateDispatcher, NthStepFollowsOnlyMultiplesOfTheDivisor)
{
    std::mutex mutex;
    std::vector<char> steps; // 'c' each cycle, 'n' each nth step, in order
    std::atomic<int> cycles{0};
    UpdateDispatcher dispatcher(1, 3,
                                {[&] {
                                     std::lock_guard lock(mutex);
                                     steps.push_back('c');
                                     ++cycles;
                                 },
                                 [&] {
                                     std::lock_guard lock(mutex);
                                     steps.push_back('n');
                                 },
                                 {}});
    ASSERT_EQ(dispatcher.Start(), 0);
    while (cycles.load() < 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    dispatcher.Stop();
    std::lock_guard lock(mutex);
    int cycle = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (steps[i] == 'c') {
            ++cycle;
            // the nth step comes right after cycles 3, 6, 9, ... and only then
            const bool nthFollows = i + 1 < steps.size() && steps[i + 1] == 'n';
            if (i + 1 < steps.size()) {
                EXPECT_EQ(nthFollows, cycle % 3 == 0) << "cycle " << cycle;
            }
        }
    }
    EXPECT_GE(cycle, 10);
}

TEST(UpdateDispatcher, StopAndOwnerStopEndALongSleepAtOnce)
{
    // A day-long period: the test only ends if the sleep is cut short.
    constexpr std::uint32_t kDay = 24 * 3600 * 1000;
    std::atomic<int> cycles{0};
    {
        UpdateDispatcher dispatcher(kDay, 1, {[&] { ++cycles; }, {}, {}});
        ASSERT_EQ(dispatcher.Start(), 0);
        dispatcher.Stop();
    }
    EXPECT_EQ(cycles.load(), 1); // the first cycle runs at once

    // An owner that has stopped ends the loop after the sleep a wake cut
    // short, without another cycle.
    cycles = 0;
    std::atomic<int> asked{0};
    UpdateDispatcher dispatcher(kDay, 1, {[&] { ++cycles; }, {}, [&] { return ++asked > 0; }});
    ASSERT_EQ(dispatcher.Start(), 0);
    while (cycles.load() < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    dispatcher.Wake();
    while (asked.load() < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    dispatcher.Stop();
    EXPECT_EQ(cycles.load(), 1);
    EXPECT_EQ(asked.load(), 1);
}

} // namespace
