// Requests over io_uring: with the kernel's rings on, a call is served by a
// kova thread pinned to the caller's CPU, and the ring's threads end with
// their mount however it ends. With TALVEK_FUSE_CLASSIC set there are none.
// The road a mount takes is logged at every mount.
#include <sched.h>
#include <sys/sysmacros.h>

#include "kova_fixture.h"

namespace talvek::kova::test {
namespace {

constexpr char kRingThread[] = "kova-ring-";

// The context switches (a sleep, or a preemption by the caller it woke),
// summed, of kova's ring threads whose name starts with `prefix`, and how
// many there are.
std::pair<long, int> ring_threads(pid_t pid, const std::string& prefix)
{
    long switches = 0;
    int count = 0;
    std::error_code ignored;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name.rfind(prefix, 0) != 0)
            continue;
        ++count;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.find("voluntary_ctxt_switches:") != std::string::npos)
                switches += std::stol(line.substr(line.find(':') + 1));
    }
    return {switches, count};
}

class KovaRing : public ThreeMemberPool {
  protected:
    void SetUp() override
    {
        ThreeMemberPool::SetUp();
        if (!std::filesystem::exists("/sys/module/fuse/parameters/enable_uring"))
            GTEST_SKIP() << "this kernel has no FUSE over io_uring";
    }
    // Waits until kova has answered INIT (its rings start then).
    void mount_and_reach()
    {
        mount();
        struct stat st {};
        ASSERT_EQ(stat(point.c_str(), &st), 0);
    }
};

TEST_F(KovaRing, ACallersRequestsAreServedByTheRingThreadsOfItsCpu)
{
    mount_and_reach();
    if (!requests_over_ring()) {
        EXPECT_EQ(ring_threads(pid_, kRingThread).second, 0);
        return;
    }
    const unsigned cpu = std::thread::hardware_concurrency() - 1;
    const std::string own = kRingThread + std::to_string(cpu);
    ASSERT_TRUE(eventually([&] { return ring_threads(pid_, own).second > 0; }));
    std::thread caller([&] {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
        const long before = ring_threads(pid_, own).first;
        // Each missing name is a LOOKUP the caller waits for: one of its
        // CPU's ring threads runs for it (idle ones would not switch at all).
        constexpr int kCalls = 200;
        struct stat st {};
        for (int i = 0; i < kCalls; ++i)
            EXPECT_NE(stat(at("missing" + std::to_string(i)).c_str(), &st), 0);
        EXPECT_GE(ring_threads(pid_, own).first - before, kCalls * 3 / 4);
    });
    caller.join();
}

TEST_F(KovaRing, TheRoadTakenIsLoggedAtEveryMount)
{
    mount_and_reach();
    vpcore_pool_outline second = outline({&member(16)}, 10);
    second.pool_guid = numbered(0x5A);
    const std::string other = mount_point("Other");
    ASSERT_EQ(send(second, other), 0u);
    struct stat st {};
    ASSERT_EQ(stat(other.c_str(), &st), 0);
    const std::string road =
        requests_over_ring() ? "\": FUSE requests over io_uring (" : "\": FUSE requests over /dev/fuse (";
    std::string logged;
    EXPECT_TRUE(eventually([&] {
        std::ifstream log(talvek::path_of(talvek::PathKind::Log, "kova.log"));
        logged.assign(std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>());
        return logged.find(point + road) != std::string::npos &&
               logged.find(other + road) != std::string::npos;
    })) << logged;
}

struct Ending {
    const char* name;
    // Ends the mount at `point` whose connection is `connection`.
    void (*end)(const std::string& point, const std::string& connection);
};

void PrintTo(const Ending& e, std::ostream* os)
{
    *os << e.name;
}

// Aborts the connection through a FUSE control file system of its own.
void write_abort(const std::string& point, const std::string& connection)
{
    const std::string control = point + ".control";
    std::filesystem::create_directories(control);
    ASSERT_EQ(::mount("fusectl", control.c_str(), "fusectl", 0, nullptr), 0);
    std::ofstream(control + "/" + connection + "/abort") << "1";
    ::umount2(control.c_str(), MNT_DETACH);
    std::filesystem::remove(control);
}

class KovaRingEnding : public KovaRing, public ::testing::WithParamInterface<Ending> {};

TEST_P(KovaRingEnding, TheRingThreadsEndWithTheMountAndKovaServesOn)
{
    mount_and_reach();
    struct stat st {};
    ASSERT_EQ(stat(point.c_str(), &st), 0);
    const std::string connection = std::to_string(minor(st.st_dev));
    if (requests_over_ring()) {
        ASSERT_TRUE(eventually([&] { return ring_threads(pid_, kRingThread).second > 0; }));
    }
    GetParam().end(point, connection);
    EXPECT_TRUE(eventually([&] { return ring_threads(pid_, kRingThread).second == 0; }));
    ::umount2(point.c_str(), MNT_DETACH); // an aborted connection leaves its mount
    EXPECT_TRUE(eventually([&] { return own_mounts().empty(); }));
    // kova lives on and mounts again (once the old mount's unmount path ran).
    point = mount_point("Again");
    EXPECT_TRUE(eventually([&] { return send(outline(members), point) == 0; }));
    struct stat again {};
    EXPECT_EQ(stat(point.c_str(), &again), 0);
    EXPECT_EQ(kill(pid_, 0), 0);
}

INSTANTIATE_TEST_SUITE_P(Endings, KovaRingEnding,
                         ::testing::Values(Ending{"Unmount",
                                                  [](const std::string& point, const std::string&) {
                                                      EXPECT_EQ(::umount2(point.c_str(), 0), 0) << errno;
                                                  }},
                                           Ending{"ForcedUnmount",
                                                  [](const std::string& point, const std::string&) {
                                                      ::umount2(point.c_str(), MNT_FORCE | MNT_DETACH);
                                                  }},
                                           Ending{"ConnectionAborted", write_abort}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace talvek::kova::test
