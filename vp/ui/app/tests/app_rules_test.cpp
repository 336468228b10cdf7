// The options' parse and order, the undoing of each start-up status and the
// exit's wait for the workers, without a display.
#include <gtest/gtest.h>

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "private/app_libraries.h"
#include "private/command_line_options.h"
#include "private/worker_threads.h"

namespace VP_UI {
namespace {

std::vector<std::int32_t> Bits(const OptionList& list)
{
    std::vector<std::int32_t> bits;
    for (const auto& entry : list)
        bits.push_back(entry.first);
    return bits;
}

bool Parse(std::vector<std::string> words, OptionList& options)
{
    // The first entry takes the program name's place. The others point into `words`, a copy that
    // lives until the parse returns.
    std::vector<char*> argv{const_cast<char*>("TalvekUI")};
    for (std::string& w : words)
        argv.push_back(w.data());
    return ParseCommandLine(static_cast<int>(argv.size()), argv.data(), options);
}

TEST(CommandLine, WordsAreMatchedWholeInAnyCase)
{
    OptionList options;
    EXPECT_TRUE(Parse({"/SHUTDOWN", "/DeleteAllPools", "/clear_optimizations_list", "/Uninstall"}, options));
    // The numbers follow the words as typed: 8 shutdown, 1 delete all pools, 4 clear the list, 2
    // uninstall. Sorting them is left to OrderOptionsToRun.
    EXPECT_EQ(Bits(options), (std::vector<std::int32_t>{8, 1, 4, 2}));
    for (const char* wrong : {"/shutdown2", "-shutdown", "shutdown", "/shut", "/ＳHUTDOWN", ""}) {
        OptionList kept;
        EXPECT_FALSE(Parse({"/shutdown", wrong, "/uninstall"}, kept)) << wrong;
        // A failed parse still leaves the options read before the bad word, here 8, so callers
        // have to look at the result and not at whether the list is empty.
        EXPECT_EQ(Bits(kept), (std::vector<std::int32_t>{8})) << "the parse stops at " << wrong;
    }
}

TEST(CommandLine, DeletionRunsFirstThenShutdownEachOnce)
{
    // For example {4, 8, 1} runs as 1, 8, 4: deletion, shutdown, then the rest. Repeats collapse
    // to one, as {8, 8, 4, 4} gives 8, 4.
    const struct {
        std::vector<std::int32_t> given, run;
    } cases[] = {
        {{8, 1}, {1, 8}},       {{8, 2}, {2, 8}}, {{4, 8, 1}, {1, 8, 4}},
        {{8, 8, 4, 4}, {8, 4}}, {{4}, {4}},       {{1, 1}, {1}},
    };
    for (const auto& c : cases) {
        OptionList given;
        for (std::int32_t bit : c.given)
            given.emplace_back(bit, wxString());
        EXPECT_EQ(Bits(OrderOptionsToRun(given)), c.run);
    }
}

TEST(CommandLine, RefusedListsRunNothing)
{
    // Neither list reaches the client API (no service here): refused first.
    EXPECT_FALSE(ProcessCommandLineOptions({{1, wxString()}, {2, wxString()}}));
    // 16 is not among the numbers the four words give, and one such entry refuses the whole list
    // although 8 is valid.
    EXPECT_FALSE(ProcessCommandLineOptions({{8, wxString()}, {16, wxString()}}));
}

// Start-up with a failure at each step: exactly the steps done are undone,
// in reverse, and a second undoing does nothing.
TEST(AppLibraries, EachInitStatusUnwindsItsOwnSteps)
{
    const std::vector<std::string> kSteps = {"init", "userlog", "context", "fast", "port", "gui"};
    // Indexed by the failing step, with a last row for no failure. Rows 1 and 2 are equal because
    // the user log has no undoing of its own, so its success does not raise the status.
    const struct {
        int initStatus;
        std::vector<std::string> undone;
    } table[] = {
        {0, {}},
        {1, {"cleanup"}},
        {1, {"cleanup"}},
        {2, {"close context", "cleanup"}},
        {3, {"close fast", "close context", "cleanup"}},
        {4, {"disable port", "close fast", "close context", "cleanup"}},
        {5, {"disconnect gui", "disable port", "close fast", "close context", "cleanup"}},
    };
    for (std::size_t failing = 0; failing <= kSteps.size(); ++failing) {
        std::vector<std::string> calls;
        auto step = [&](std::size_t index) {
            // `index` is copied because it ends with the call to step, while the log and `failing`
            // outlive the steps. A failing step records itself before it returns the error.
            return [&, index] {
                calls.push_back(kSteps[index]);
                return index == failing ? qx_error(QX_CODE_GENERIC) : qx_success();
            };
        };
        auto undo = [&](const char* name) { return [&calls, name] { calls.push_back(name); }; };
        // The fields go by position: six starts, then five undoings listed in start order, the
        // reverse of the order in which they are expected to run.
        LibrarySteps steps{step(0),
                           step(1),
                           step(2),
                           step(3),
                           step(4),
                           step(5),
                           undo("cleanup"),
                           undo("close context"),
                           undo("close fast"),
                           undo("disable port"),
                           undo("disconnect gui")};
        AppLibraries libraries(steps);
        EXPECT_EQ(libraries.InitializeLibraries(), failing == kSteps.size());
        const auto& expected = table[failing];
        EXPECT_EQ(libraries.InitStatus(), expected.initStatus) << "failing step " << failing;
        // The failing step counts as called: failing at 2 gives 3 calls, while the round without a
        // failure is capped at 6.
        EXPECT_EQ(calls.size(), std::min(failing + 1, kSteps.size())) << "no step after a failure";
        calls.clear();
        libraries.UninitializeLibraries();
        EXPECT_EQ(calls, expected.undone) << "failing step " << failing;
        EXPECT_EQ(libraries.InitStatus(), 0);
        calls.clear();
        libraries.UninitializeLibraries();
        EXPECT_TRUE(calls.empty());
    }
    std::vector<std::string> calls;
    AppLibraries odd(
        LibrarySteps{{}, {}, {}, {}, {}, {}, [&] { calls.push_back("cleanup"); }, {}, {}, {}, {}});
    // One above the 5 of a complete start. Cleanup is the step that each non-zero status in the
    // table ends with, so a check written as "at least" would show up here.
    odd.SetInitStatus(6);
    odd.UninitializeLibraries();
    EXPECT_TRUE(calls.empty()) << "an unknown status undoes nothing";
}

// The exit waits for the detached workers, which keep the name threads
// inherit, and not for threads that named themselves: the toolkit's helper
// threads idle for many seconds before they end.
TEST(ExitWait, WaitsForUnnamedThreadsOnly)
{
    const std::size_t before = CountUnnamedThreads();
    std::mutex mutex;
    std::condition_variable changed;
    bool release = false;
    // The name is copied, but the mutex, condition and flag are shared by reference, so both
    // threads must be joined before this case ends.
    const auto parked = [&](const char* name) {
        return std::thread([&, name] {
            if (name != nullptr)
                pthread_setname_np(pthread_self(), name);
            std::unique_lock<std::mutex> lock(mutex);
            changed.wait(lock, [&] { return release; });
        });
    };
    std::thread helper = parked("pool-helper");
    // The helper names itself only once it runs and may count as unnamed until then, hence a wait
    // and not an immediate count.
    EXPECT_TRUE(WaitForUnnamedThreadsAtMost(before, std::chrono::seconds(30)))
        << "a named thread is not waited for";
    std::thread worker = parked(nullptr);
    EXPECT_EQ(CountUnnamedThreads(), before + 1);
    // With no time allowed this is a single look, and it must fail because the worker cannot end
    // before `release` is set.
    EXPECT_FALSE(WaitForUnnamedThreadsAtMost(before, std::chrono::milliseconds(0)));
    {
        // Set under the lock, so a thread between testing the flag and going to sleep cannot miss
        // the notification.
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    changed.notify_all();
    worker.join();
    helper.join();
    EXPECT_TRUE(WaitForUnnamedThreadsAtMost(before, std::chrono::seconds(30)));
}

} // namespace
} // namespace VP_UI
