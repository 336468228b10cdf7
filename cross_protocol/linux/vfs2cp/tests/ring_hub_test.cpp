// The ring road over real FUSE rings, on a file system of the test's own:
// no request is left unanswered when a ring thread's io_uring_enter fails,
// no lane takes what it hands on, or the kernel refuses a commit; a session
// ending leaves the hub free; a call blocked in the file system leaves its
// CPU serving, for its own session and for another; the ring threads do
// not grow with sessions, give their buffers back when idle, never those
// of a request that came meanwhile, and end with the last session.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "last_cpu.h"
#include "ring_fs.h"
#include "temp_root.h"
#include "vfs2cp_ring_entry.h"
#include "vfs2cp_ring_hub.h"
#include "vfs2cp_ring_lane.h"

namespace talvek::vfs2cp {

// The tests' look inside the hub, under its lock as the lanes' hand-offs
// and the watchdog's tick take it.
struct RingHubProbe {
    // Whether a request on `cpu` now reaches a lane that can serve it (none
    // is stuck with it).
    static bool serving_freely(unsigned cpu)
    {
        RingHub& hub = RingHub::instance();
        std::lock_guard guard(hub.lock_);
        if (hub.cpu_[cpu].waiting.load(std::memory_order_relaxed) == 0)
            return false;
        for (const auto& lane : hub.cpu_[cpu].lanes)
            if (hub.stuck_locked(cpu, *lane))
                return false;
        return true;
    }
    // The lanes of `cpu`.
    static std::size_t lanes(unsigned cpu)
    {
        RingHub& hub = RingHub::instance();
        std::lock_guard guard(hub.lock_);
        return hub.cpu_[cpu].lanes.size();
    }
};

} // namespace talvek::vfs2cp

namespace talvek::vfs2cp::test {
namespace {

using namespace std::chrono_literals;
using talvek::testing::eventually;

// How long a caller may wait for its answer or its error; the first call of
// a mount waits for its entries to be registered too (threads started, 16
// of them on 8 CPUs, slow under TSan on a loaded machine).
constexpr auto kAnswerBound = 1s;
constexpr auto kFirstCallBound = 20s;

// The test's own hooks, on lanes of one CPU: enters that carry an answer
// fail a number of times, or every enter for good (-1); enters wait while
// the test holds the lanes; commits carry an unknown commit id (a number
// of times); no lane takes what one hands on; a session's end waits while
// the test holds it.
std::atomic<unsigned> g_cpu{0};
std::atomic<int> g_enter_error{0};
std::atomic<int> g_enter_failures{0};
std::atomic<int> g_refused_commits{0};
std::atomic<bool> g_no_lane_takes{false};

// A hold the hooks wait at while the test keeps it closed.
class Gate {
  public:
    void close()
    {
        std::lock_guard guard(lock_);
        closed_ = true;
    }
    void open()
    {
        std::lock_guard guard(lock_);
        closed_ = false;
        changed_.notify_all();
    }
    void pass()
    {
        std::unique_lock guard(lock_);
        if (!closed_)
            return;
        ++waiting_;
        changed_.notify_all();
        changed_.wait(guard, [&] { return !closed_; });
        --waiting_;
    }
    unsigned waiting()
    {
        std::lock_guard guard(lock_);
        return waiting_;
    }

  private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool closed_ = false;
    unsigned waiting_ = 0;
};

Gate g_lanes; // the lanes' enters
Gate g_ends;  // the sessions' ends

int failing_enter(unsigned cpu, unsigned queued)
{
    if (cpu != g_cpu.load())
        return 0;
    g_lanes.pass();
    int left = g_enter_failures.load();
    if (left < 0)
        return g_enter_error.load();
    while (left > 0 && queued > 0)
        if (g_enter_failures.compare_exchange_weak(left, left - 1))
            return g_enter_error.load();
    return 0;
}

bool no_lane_takes(unsigned cpu)
{
    return cpu == g_cpu.load() && g_no_lane_takes.load();
}

void ending_session()
{
    g_ends.pass();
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

// The threads of this process named like the ring threads (of `cpu`).
unsigned ring_threads(std::optional<unsigned> cpu = std::nullopt)
{
    const std::string prefix = "kova-ring-" + (cpu ? std::to_string(*cpu) : std::string());
    unsigned count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        count += name.rfind(prefix, 0) == 0 && (!cpu || name == prefix) ? 1 : 0;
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
        g_ring_hand_on_hook = no_lane_takes;
        g_ring_end_hook = ending_session;
    }
    void TearDown() override
    {
        g_lanes.open();
        g_ends.open();
        g_enter_failures = 0;
        g_refused_commits = 0;
        g_no_lane_takes = false;
        g_ring_enter_hook = nullptr;
        g_ring_commit_hook = nullptr;
        g_ring_hand_on_hook = nullptr;
        g_ring_end_hook = nullptr;
    }
    std::unique_ptr<RingFs> mount(const std::string& name)
    {
        auto fs = std::make_unique<RingFs>(root_.join(name));
        EXPECT_TRUE(fs->mounted());
        return fs;
    }
    // A stat on this test's CPU answers within the bound; its errno.
    std::optional<int> stat_on_cpu(const std::string& path, std::chrono::milliseconds bound = kAnswerBound)
    {
        PinnedCall& call = start_on_cpu([path] { return stat_errno(path); });
        if (!call.came_back(bound))
            return std::nullopt;
        return call.result();
    }
    PinnedCall& start_on_cpu(std::function<int()> call)
    {
        calls_.push_back(std::make_unique<PinnedCall>(cpu_, std::move(call)));
        return *calls_.back();
    }

    talvek::testing::TempRoot root_;
    unsigned cpu_ = 0;
    // Calls still waiting come back when their file system is unmounted.
    std::vector<std::unique_ptr<PinnedCall>> calls_;
};

struct EnterFailure {
    const char* name;
    int error;
    int times;        // enters that carry an answer fail so often; -1: every enter, for good
    bool no_lane;     // no lane takes what the failing lane hands on
    int held_outcome; // the errno of the call whose answer was held (0: answered)
    int held_late;    // also right for it: the errno when its next request comes after the session ended (0:
                      // none)
    int next_outcome; // and of a later call on the CPU
};

void PrintTo(const EnterFailure& f, std::ostream* os)
{
    *os << f.name;
}

class RingEnterFailure : public RingRoad, public ::testing::WithParamInterface<EnterFailure> {};

// The lane answering the held stat fails to submit the answer: it goes
// on through another lane, or through a ring of the moment, the session
// ending after it (the stat's next request gets ECONNABORTED when it is in
// flight as the session ends, ENOTCONN when it comes a moment later: an
// error either way, never ECANCELED nor a wait); where no lane takes it,
// the session ends with the stat's request in flight.
TEST_P(RingEnterFailure, TheCallerGetsItsAnswerAndItsCpuGoesOnOrItsSessionEnds)
{
    auto fs = mount("pool");
    ASSERT_EQ(stat_on_cpu(fs->path("before"), kFirstCallBound), std::optional<int>(0));
    g_no_lane_takes = GetParam().no_lane;
    g_enter_error = GetParam().error;
    g_enter_failures = GetParam().times;
    const std::optional<int> held = stat_on_cpu(fs->path("held"));
    EXPECT_TRUE(held == GetParam().held_outcome ||
                (GetParam().held_late != 0 && held == GetParam().held_late))
        << "the call whose answer was held got "
        << (held ? std::to_string(*held) : "neither an answer nor an error");
    EXPECT_EQ(stat_on_cpu(fs->path("after")), std::optional<int>(GetParam().next_outcome))
        << "a later call on the CPU (nullopt: neither an answer nor an error came)";
}

INSTANTIATE_TEST_SUITE_P(
    Failures, RingEnterFailure,
    ::testing::Values(EnterFailure{"MemoryShortAWhile", ENOMEM, 3, false, 0, 0, 0},
                      EnterFailure{"MemoryShortAndNoLaneTakesIt", ENOMEM, 3, true, ECONNABORTED, 0, ENOTCONN},
                      EnterFailure{"RingBroken", EBADFD, -1, false, ECONNABORTED, ENOTCONN, ENOTCONN}),
    [](const auto& info) { return std::string(info.param.name); });

// A session ends outside the hub's lock: while one is being ended (its
// connection aborted after reading every process's mount table) the other
// lanes' hand-offs and the watchdog go on.
TEST_F(RingRoad, TheHubIsFreeWhileASessionEnds)
{
    auto fs = mount("pool");
    ASSERT_EQ(stat_on_cpu(fs->path("before"), kFirstCallBound), std::optional<int>(0));
    g_ends.close();
    g_enter_error = EBADFD;
    g_enter_failures = -1;
    PinnedCall& held = start_on_cpu([path = fs->path("held")] { return stat_errno(path); });
    ASSERT_TRUE(eventually([] { return g_ends.waiting() > 0; })) << "no session ended";
    std::promise<std::size_t> looked;
    std::future<std::size_t> lanes = looked.get_future();
    std::thread probe([&] { looked.set_value(RingHubProbe::lanes(cpu_)); });
    EXPECT_EQ(lanes.wait_for(kAnswerBound), std::future_status::ready)
        << "the hub's lock is held while a session ends";
    g_ends.open();
    probe.join();
    EXPECT_TRUE(held.came_back(kAnswerBound));
}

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
    ASSERT_EQ(stat_on_cpu(fs->path("before"), kFirstCallBound), std::optional<int>(0));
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
    ASSERT_EQ(stat_on_cpu(next.path("warm"), kFirstCallBound), std::optional<int>(0));
    ASSERT_EQ(stat_on_cpu(slow->path("warm"), kFirstCallBound), std::optional<int>(0));
    std::vector<PinnedCall*> held;
    for (unsigned i = 1; i <= GetParam().count; ++i) {
        const std::string name = slow->path("slow" + std::to_string(i) + "/held");
        calls_.push_back(std::make_unique<PinnedCall>(cpu_, [name] { return stat_errno(name); }));
        held.push_back(calls_.back().get());
        ASSERT_TRUE(eventually([&] { return slow->held() == i; }));
        // The CPU takes its next request where it is served.
        ASSERT_TRUE(eventually([&] { return RingHubProbe::serving_freely(cpu_); }));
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

// Calls that block a few milliseconds at a time on both lanes of a CPU at
// once, as calls waiting for a lock whose holder waits for its CPU do on a
// machine with more runnable threads than CPUs: no lane is stuck, and none
// starts (it would only add to the CPU's queue, and stay until the unmount).
TEST_F(RingRoad, CallsBlockedAMomentStartNoLane)
{
    auto fs = mount("moments");
    ASSERT_EQ(stat_on_cpu(fs->path("warm"), kFirstCallBound), std::optional<int>(0));
    ASSERT_EQ(RingHubProbe::lanes(cpu_), RingHub::kFirstLanesPerCpu);
    std::vector<std::unique_ptr<PinnedCall>> callers;
    for (int c = 0; c < 2; ++c)
        callers.push_back(std::make_unique<PinnedCall>(cpu_, [&fs, c] {
            for (int i = 0; i < 40; ++i)
                if (const int error =
                        stat_errno(fs->path("brief" + std::to_string(c) + "/f" + std::to_string(i)));
                    error != 0)
                    return error;
            return 0;
        }));
    for (auto& caller : callers) {
        ASSERT_TRUE(caller->came_back(20s));
        EXPECT_EQ(caller->result(), 0);
    }
    EXPECT_EQ(RingHubProbe::lanes(cpu_), RingHub::kFirstLanesPerCpu);
}

TEST_F(RingRoad, TheRingThreadsDoNotGrowWithSessionsAndEndWithTheLast)
{
    std::vector<std::unique_ptr<RingFs>> sessions;
    sessions.push_back(mount("pool1"));
    ASSERT_EQ(stat_on_cpu(sessions[0]->path("a"), kFirstCallBound), std::optional<int>(0));
    const unsigned one = RingHub::instance().cpus() * RingHub::kFirstLanesPerCpu;
    EXPECT_TRUE(eventually([&] { return ring_threads() == one; })) << ring_threads();
    for (int i = 2; i <= 4; ++i) {
        sessions.push_back(mount("pool" + std::to_string(i)));
        ASSERT_EQ(stat_on_cpu(sessions.back()->path("a"), kFirstCallBound), std::optional<int>(0));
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

// The idle release gives back the pages of every entry of a lane with no
// request since its timer was armed; requests the kernel copied into
// entries in the same wait as the timer's expiry are served from what the
// kernel wrote, not from pages given back. The lanes of the test's CPU are
// held off their CPU (before their next wait) across the expiry while stats
// and writes arrive for them.
TEST_F(RingRoad, TheIdleReleaseSparesTheRequestsThatCameWithIt)
{
    constexpr int kStats = 4;
    constexpr int kWrites = 2;
    constexpr std::size_t kWriteSize = 8192;
    auto fs = mount("pool");
    std::vector<int> fds;
    for (int i = 0; i < kWrites; ++i) {
        fds.push_back(::open(fs->path("written" + std::to_string(i)).c_str(), O_WRONLY));
        ASSERT_GE(fds.back(), 0) << errno;
    }
    const int armer = ::open(fs->path("armer").c_str(), O_WRONLY);
    ASSERT_GE(armer, 0) << errno;
    // Every lane idle past two timer periods (2 s each: a period with a
    // request re-arms the timer) has given its pages back and armed no
    // timer: the next request arms one afresh, and comes last before it
    // expires (a write is one request, a stat two).
    std::this_thread::sleep_for(5s);
    PinnedCall& arming = start_on_cpu([armer] { return ::pwrite(armer, "a", 1, 0) == 1 ? 0 : errno; });
    ASSERT_TRUE(arming.came_back(kFirstCallBound));
    ASSERT_EQ(arming.result(), 0);
    // Another session wakes the lanes (each registers an entry of it), and
    // they wait at their next enter.
    g_lanes.close();
    auto other = mount("other");
    const unsigned lanes = ring_threads(cpu_);
    ASSERT_TRUE(eventually([&] { return g_lanes.waiting() == lanes; }))
        << g_lanes.waiting() << " of " << lanes;
    std::vector<PinnedCall*> stats;
    for (int i = 0; i < kStats; ++i)
        stats.push_back(&start_on_cpu([path = fs->path("name" + std::to_string(i))] {
            struct stat st {};
            if (::stat(path.c_str(), &st) != 0)
                return errno;
            return st.st_ino == RingFs::ino_of(std::filesystem::path(path).filename().string()) ? 0 : -1;
        }));
    const std::string bytes(kWriteSize, 'w');
    std::vector<PinnedCall*> writes;
    for (int fd : fds)
        writes.push_back(&start_on_cpu([fd, bytes] {
            return ::pwrite(fd, bytes.data(), bytes.size(), 0) == static_cast<ssize_t>(bytes.size()) ? 0
                                                                                                     : errno;
        }));
    // Past the expiry of the timer the last stat armed (2 s).
    std::this_thread::sleep_for(3s);
    g_lanes.open();
    for (int i = 0; i < kStats; ++i) {
        ASSERT_TRUE(stats[i]->came_back(20s));
        EXPECT_EQ(stats[i]->result(), 0) << "stat of name" << i << " (-1: another name's inode)";
    }
    for (int i = 0; i < kWrites; ++i) {
        ASSERT_TRUE(writes[i]->came_back(20s));
        EXPECT_EQ(writes[i]->result(), 0) << "write " << i;
        const auto written = fs->written("written" + std::to_string(i));
        ASSERT_EQ(written.size(), 1u);
        EXPECT_EQ(written.begin()->second, bytes) << "write " << i << " wrote other bytes";
        ::close(fds[i]);
    }
    ::close(armer);
}

} // namespace
} // namespace talvek::vfs2cp::test
