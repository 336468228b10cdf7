// The ring road over real FUSE rings, on a file system of the test's own:
// no request is left unanswered when a ring thread's io_uring_enter fails
// or the kernel refuses a commit; a call blocked in the file system leaves
// its CPU serving, for its own session and for another; the ring threads
// do not grow with sessions, give their buffers back when idle and end
// with the last session.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "last_cpu.h"
#include "ring_fs.h"
#include "temp_root.h"
#include "vfs2cp_ring_entry.h"
#include "vfs2cp_ring_hub.h"
#include "vfs2cp_ring_lane.h"

namespace talvek::vfs2cp::test {
namespace {

using namespace std::chrono_literals;
using talvek::testing::eventually;

// How long a caller may wait for its answer or its error.
constexpr auto kAnswerBound = 1s;

// The test's own hooks: enters of lanes of one CPU that carry an answer
// fail (a number of times, or for good: -1), and commits carry an unknown
// commit id (a number of times).
std::atomic<unsigned> g_cpu{0};
std::atomic<int> g_enter_error{0};
std::atomic<int> g_enter_failures{0};
std::atomic<int> g_refused_commits{0};

int failing_enter(unsigned cpu, unsigned queued)
{
    if (cpu != g_cpu.load() || queued == 0)
        return 0;
    int left = g_enter_failures.load();
    while (left != 0)
        if (left < 0 || g_enter_failures.compare_exchange_weak(left, left - 1))
            return g_enter_error.load();
    return 0;
}

bool refused_commit(unsigned cpu)
{
    if (cpu != g_cpu.load())
        return false;
    int left = g_refused_commits.load();
    while (left > 0)
        if (g_refused_commits.compare_exchange_weak(left, left - 1))
            return true;
    return false;
}

// The threads of this process named like the ring threads.
unsigned ring_threads()
{
    unsigned count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        count += name.rfind("kova-ring-", 0) == 0 ? 1 : 0;
    }
    return count;
}

// The resident memory of the ring entries' buffers: this process's
// private anonymous mappings a child does not inherit.
long entry_resident_kib()
{
    std::ifstream smaps("/proc/self/smaps");
    long total = 0;
    bool anonymous = false;
    long rss = 0;
    for (std::string line; std::getline(smaps, line);) {
        std::istringstream fields(line);
        std::string first, second, offset, device, inode, path;
        fields >> first >> second >> offset >> device >> inode >> path;
        if (first.back() != ':') {
            anonymous = second == "rw-p" && inode == "0" && path.empty();
        } else if (first == "Rss:") {
            rss = std::stol(second);
        } else if (first == "VmFlags:" && anonymous && line.find(" dc") != std::string::npos) {
            total += rss;
        }
    }
    return total;
}

class RingRoad : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!choose_ring_road())
            GTEST_SKIP() << "no FUSE over io_uring here";
        cpu_ = last_cpu();
        g_cpu = cpu_;
        // Ring threads of an earlier test in this process have ended.
        ASSERT_TRUE(eventually([] { return ring_threads() == 0; }));
        g_ring_enter_hook = failing_enter;
        g_ring_commit_hook = refused_commit;
    }
    void TearDown() override
    {
        g_enter_failures = 0;
        g_refused_commits = 0;
        g_ring_enter_hook = nullptr;
        g_ring_commit_hook = nullptr;
    }
    std::unique_ptr<RingFs> mount(const std::string& name)
    {
        auto fs = std::make_unique<RingFs>(root_.join(name));
        EXPECT_TRUE(fs->mounted());
        return fs;
    }
    // A stat on this test's CPU answers within the bound; its errno.
    std::optional<int> stat_on_cpu(const std::string& path)
    {
        calls_.push_back(std::make_unique<PinnedCall>(cpu_, [path] { return stat_errno(path); }));
        PinnedCall& call = *calls_.back();
        if (!call.came_back(kAnswerBound))
            return std::nullopt;
        return call.result();
    }

    talvek::testing::TempRoot root_;
    unsigned cpu_ = 0;
    // Calls still waiting come back when their file system is unmounted.
    std::vector<std::unique_ptr<PinnedCall>> calls_;
};

struct EnterFailure {
    const char* name;
    int error;
    int times; // -1: for good
};

void PrintTo(const EnterFailure& f, std::ostream* os)
{
    *os << f.name;
}

class RingEnterFailure : public RingRoad, public ::testing::WithParamInterface<EnterFailure> {};

TEST_P(RingEnterFailure, TheCallerGetsItsAnswerAndItsCpuGoesOnOrItsSessionEnds)
{
    auto fs = mount("pool");
    ASSERT_EQ(stat_on_cpu(fs->path("before")), std::optional<int>(0));
    g_enter_error = GetParam().error;
    g_enter_failures = GetParam().times;
    // The lane answering this fails to submit the answer: it goes on
    // through another lane (or a ring of the moment, and then the session
    // ends: the stat's next request may meet the end).
    const std::optional<int> held = stat_on_cpu(fs->path("held"));
    ASSERT_TRUE(held.has_value()) << "the call whose answer was held got neither it nor an error";
    const std::optional<int> next = stat_on_cpu(fs->path("after"));
    ASSERT_TRUE(next.has_value()) << "a later call on the CPU got neither an answer nor an error";
    if (GetParam().times > 0) {
        EXPECT_EQ(*held, 0);
        EXPECT_EQ(*next, 0) << "the CPU serves on";
    } else {
        EXPECT_NE(*next, 0) << "the session has ended: calls fail";
    }
}

INSTANTIATE_TEST_SUITE_P(Failures, RingEnterFailure,
                         ::testing::Values(EnterFailure{"MemoryShortAWhile", ENOMEM, 3},
                                           EnterFailure{"RingBroken", EBADFD, -1}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusedCommits {
    const char* name;
    int times;
};

void PrintTo(const RefusedCommits& r, std::ostream* os)
{
    *os << r.name;
}

class RingRefusedCommit : public RingRoad, public ::testing::WithParamInterface<RefusedCommits> {};

// A refused commit is sent again; one refused again leaves its request in
// the kernel, answerable by no commit: the session ends and its caller gets
// an error.
TEST_P(RingRefusedCommit, TheCallerGetsItsAnswerOrAnError)
{
    auto fs = mount("pool");
    ASSERT_EQ(stat_on_cpu(fs->path("before")), std::optional<int>(0));
    g_refused_commits = GetParam().times;
    const std::optional<int> refused = stat_on_cpu(fs->path("refused"));
    ASSERT_TRUE(refused.has_value()) << "the call whose answer was refused got neither it nor an error";
    EXPECT_EQ(g_refused_commits.load(), 0) << "no commit was refused";
    const std::optional<int> next = stat_on_cpu(fs->path("after"));
    ASSERT_TRUE(next.has_value()) << "a later call on the CPU got neither an answer nor an error";
    if (GetParam().times == 1) {
        EXPECT_EQ(*refused, 0);
        EXPECT_EQ(*next, 0);
    } else {
        EXPECT_NE(*next, 0) << "the session has ended: calls fail";
    }
}

INSTANTIATE_TEST_SUITE_P(Refusals, RingRefusedCommit,
                         ::testing::Values(RefusedCommits{"Once", 1}, RefusedCommits{"Twice", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SlowCalls {
    const char* name;
    unsigned count;     // lookups held in the file system at once
    bool other_session; // the next call goes to another session
};

void PrintTo(const SlowCalls& s, std::ostream* os)
{
    *os << s.name;
}

class RingSlowCalls : public RingRoad, public ::testing::WithParamInterface<SlowCalls> {};

TEST_P(RingSlowCalls, LeaveTheirCpuServing)
{
    auto slow = mount("slow");
    auto other = GetParam().other_session ? mount("other") : nullptr;
    RingFs& next = other != nullptr ? *other : *slow;
    ASSERT_EQ(stat_on_cpu(next.path("warm")), std::optional<int>(0));
    ASSERT_EQ(stat_on_cpu(slow->path("warm")), std::optional<int>(0));
    std::vector<PinnedCall*> held;
    for (unsigned i = 1; i <= GetParam().count; ++i) {
        const std::string name = slow->path("slow" + std::to_string(i) + "/held");
        calls_.push_back(std::make_unique<PinnedCall>(cpu_, [name] { return stat_errno(name); }));
        held.push_back(calls_.back().get());
        ASSERT_TRUE(eventually([&] { return slow->held() == i; }));
        // The CPU takes its next request where it is served.
        ASSERT_TRUE(eventually([&] { return RingHub::instance().serving_freely(cpu_); }));
    }
    EXPECT_EQ(stat_on_cpu(next.path("meanwhile")), std::optional<int>(0));
    slow->release();
    for (PinnedCall* call : held)
        EXPECT_TRUE(call->came_back(20s));
}

INSTANTIATE_TEST_SUITE_P(Blocked, RingSlowCalls,
                         ::testing::Values(SlowCalls{"OneOfTheSameSession", 1, false},
                                           SlowCalls{"FourOfTheSameSession", 4, false},
                                           SlowCalls{"OneOfAnotherSession", 1, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RingRoad, TheRingThreadsDoNotGrowWithSessionsAndEndWithTheLast)
{
    std::vector<std::unique_ptr<RingFs>> sessions;
    sessions.push_back(mount("pool1"));
    ASSERT_EQ(stat_on_cpu(sessions[0]->path("a")), std::optional<int>(0));
    const unsigned one = RingHub::instance().cpus() * RingHub::kFirstLanesPerCpu;
    EXPECT_TRUE(eventually([&] { return ring_threads() == one; })) << ring_threads();
    for (int i = 2; i <= 4; ++i) {
        sessions.push_back(mount("pool" + std::to_string(i)));
        ASSERT_EQ(stat_on_cpu(sessions.back()->path("a")), std::optional<int>(0));
    }
    EXPECT_EQ(ring_threads(), one);
    sessions.clear();
    EXPECT_TRUE(eventually([] { return ring_threads() == 0; }));
}

TEST_F(RingRoad, TheRingThreadsGiveTheirBuffersBackWhenIdle)
{
    auto fs = mount("pool");
    std::vector<char> into(RingFs::kFileSize);
    const auto read_on = [&](unsigned cpu) {
        PinnedCall call(cpu, [&] {
            const int fd = ::open(fs->path("big").c_str(), O_RDONLY);
            const ssize_t got = fd < 0 ? -1 : ::read(fd, into.data(), into.size());
            if (fd >= 0)
                ::close(fd);
            return got == static_cast<ssize_t>(into.size()) ? 0 : -1;
        });
        return call.result();
    };
    // Every CPU's lane answers a read of 1 MiB into its entry.
    unsigned cpus = 0;
    for (unsigned cpu = 0; cpu <= last_cpu(); ++cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
        if (!CPU_ISSET(cpu, &set))
            continue;
        ASSERT_EQ(read_on(cpu), 0);
        ++cpus;
    }
    const long loaded = entry_resident_kib();
    EXPECT_GE(loaded, static_cast<long>(cpus) * 1024) << "the answers are not in the entries";
    EXPECT_TRUE(eventually([&] { return entry_resident_kib() < 64; }))
        << "resident after the reads " << loaded << " KiB, now " << entry_resident_kib() << " KiB";
}

} // namespace
} // namespace talvek::vfs2cp::test
