// Nested requests on the ring road: a write through kova that drops other
// opens' cached pages, or a seek that has dirty mapped pages written back,
// makes the kernel wait on other requests of the same pool (a dirty page's
// write-back, a page being read in). Over io_uring those are queued on the
// CPU of the thread that waits, and a CPU has few ring threads: callers
// pinned to one CPU, more of them than its ring threads, must never leave
// the pool waiting on itself. The file is checked page by page afterwards:
// a mapping's pages and the direct writes' pages each hold their last bytes.
//
// TALVEK_NESTED_STRESS_SECONDS sets the length (default 8 s; the stress
// run in docs/pool-file-system.md uses minutes).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <mutex>
#include <random>

#include "kova_fixture.h"

namespace talvek::kova::test {
namespace {

constexpr std::size_t kPage = 4096;
constexpr int kMappers = 2;
constexpr int kWriters = 4;
constexpr int kOwners = kMappers + kWriters;
constexpr std::size_t kPages = 16 * kOwners;
constexpr std::size_t kFileSize = kPages * kPage;
// Callers pinned to the one CPU: four times the ring's two lanes a CPU.
constexpr int kCallers = kMappers + kWriters + 2;
static_assert(kCallers >= 8);
// With no call of any caller done for this long the pool waits on itself.
constexpr auto kStuck = 30s;

std::chrono::seconds run_length()
{
    const char* value = std::getenv("TALVEK_NESTED_STRESS_SECONDS");
    const long seconds = value != nullptr ? std::strtol(value, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 8);
}

// Page `page`'s owner: mappers first, then writers.
int owner_of(std::size_t page)
{
    return static_cast<int>(page % kOwners);
}

// A page's bytes: its owner, the page and the owner's count, in every word.
std::uint64_t stamp(int owner, std::size_t page, std::uint64_t count)
{
    return (static_cast<std::uint64_t>(owner) << 56) | (static_cast<std::uint64_t>(page) << 40) | count;
}

void fill(char* at, std::uint64_t word)
{
    for (std::size_t i = 0; i < kPage; i += sizeof word)
        std::memcpy(at + i, &word, sizeof word);
}

// The first word of a page that is not `word`, or -1.
long first_difference(const char* at, std::uint64_t word)
{
    for (std::size_t i = 0; i < kPage; i += sizeof word)
        if (std::memcmp(at + i, &word, sizeof word) != 0)
            return static_cast<long>(i);
    return -1;
}

void pin_to(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    sched_setaffinity(0, sizeof set, &set);
}

int last_allowed_cpu()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    int last = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            last = cpu;
    return last;
}

using Clock = std::chrono::steady_clock;

// A mapped page touched after a hung pool's connection was aborted faults
// with SIGBUS: it becomes a private page, so the mapper comes back.
void on_bus_error(int, siginfo_t* info, void*)
{
    const auto page = reinterpret_cast<std::uintptr_t>(info->si_addr) & ~(kPage - 1);
    mmap(reinterpret_cast<void*>(page), kPage, PROT_READ | PROT_WRITE,
         MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
}

class BusErrorsBecomePages {
  public:
    BusErrorsBecomePages()
    {
        struct sigaction action {};
        action.sa_sigaction = on_bus_error;
        action.sa_flags = SA_SIGINFO;
        sigaction(SIGBUS, &action, &before_);
    }
    ~BusErrorsBecomePages() { sigaction(SIGBUS, &before_, nullptr); }

  private:
    struct sigaction before_ {};
};

// Where kova's ring threads of `cpu` wait in the kernel: their first frames.
std::string ring_stacks(pid_t pid, int cpu)
{
    std::string out;
    std::error_code ignored;
    const std::string name = "kova-ring-" + std::to_string(cpu);
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
        std::string comm;
        std::getline(std::ifstream(task.path() / "comm"), comm);
        if (comm != name)
            continue;
        out += "\n  " + comm + ":";
        std::ifstream stack(task.path() / "stack");
        int frames = 0;
        for (std::string line; frames < 8 && std::getline(stack, line); ++frames)
            out += " " + line.substr(line.find(' ') + 1, line.find('+') - line.find(' ') - 1);
    }
    return out;
}

// Counts a caller whose loop ended, however it ends.
struct Returning {
    explicit Returning(std::atomic<int>& count) : count_(count) {}
    ~Returning() { count_.fetch_add(1); }
    std::atomic<int>& count_;
};

// What each caller is doing, for the watcher: the start of its call now
// under way (0: between calls) and its longest call.
struct Caller {
    const char* role = "";
    std::atomic<std::int64_t> began_ns{0};
    std::atomic<std::int64_t> longest_ns{0};
    std::atomic<std::uint64_t> calls{0};
};

std::int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Times one call of `caller`.
template <class F> auto timed(Caller& caller, F call)
{
    const std::int64_t began = now_ns();
    caller.began_ns.store(began);
    auto result = call();
    const std::int64_t took = now_ns() - began;
    caller.began_ns.store(0);
    if (took > caller.longest_ns.load())
        caller.longest_ns.store(took);
    caller.calls.fetch_add(1);
    return result;
}

class NestedInvalidation : public KovaProcess {
  protected:
    bool passthrough() const override { return false; } // the writes come to kova
    void SetUp() override
    {
        KovaProcess::SetUp();
        if (!requests_over_ring())
            GTEST_SKIP() << "no FUSE over io_uring here";
        a = &member(32);
        point = mount_point();
        ASSERT_EQ(send(outline({a}), point), 0u);
        file = point + "/shared.bin";
    }
    void fail(const std::string& what)
    {
        const std::lock_guard guard(failures_lock);
        if (failures.size() < 10)
            failures.push_back(what);
        stop.store(true);
    }

    Member* a = nullptr;
    std::string point;
    std::string file;
    std::atomic<bool> stop{false};
    std::atomic<int> returned{0}; // callers whose loop ended
    std::mutex failures_lock;
    std::vector<std::string> failures;
};

TEST_F(NestedInvalidation, CallersOnOneCpuNeverLeaveThePoolWaitingOnItself)
{
    {
        const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0) << errno;
        std::string page(kPage, '\0');
        for (std::size_t p = 0; p < kPages; ++p) {
            fill(page.data(), stamp(owner_of(p), p, 0));
            ASSERT_TRUE(write_at(fd, page, static_cast<off_t>(p * kPage))) << errno;
        }
        ASSERT_EQ(close(fd), 0);
    }
    const int cpu = last_allowed_cpu();
    std::array<Caller, kCallers> callers;
    // The last count each owner's page holds (mappers store, writers write).
    std::array<std::atomic<std::uint64_t>, kPages> last{};

    // A shared writable mapping of the whole file, its pages dirtied (the
    // mapper's own) and read (everyone's, so pages are read in while other
    // calls drop them).
    auto mapper = [&](int index, Caller& me) {
        const Returning returning(returned);
        pin_to(cpu);
        me.role = "mapper";
        const int fd = open(file.c_str(), O_RDWR);
        void* mapped =
            fd < 0 ? MAP_FAILED : mmap(nullptr, kFileSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (mapped == MAP_FAILED) {
            fail("mapper: open or mmap failed: " + std::to_string(errno));
            return;
        }
        char* map = static_cast<char*>(mapped);
        std::minstd_rand random(static_cast<unsigned>(index + 1));
        std::uint64_t count = 0;
        while (!stop.load()) {
            const std::size_t own =
                (random() % (kPages / kOwners)) * kOwners + static_cast<std::size_t>(index);
            ++count;
            timed(me, [&] {
                fill(map + own * kPage, stamp(index, own, count));
                return 0;
            });
            last[own].store(count);
            const std::size_t other = random() % kPages;
            volatile char touched = timed(me, [&] { return map[other * kPage + random() % kPage]; });
            (void)touched;
        }
        munmap(map, kFileSize); // writes the dirty pages back
        close(fd);
    };
    // Write-only opens: their writes skip the page cache and come to kova,
    // which drops the other opens' pages of the range. Each write is read
    // back through a cached open of the writer's own.
    auto writer = [&](int index, Caller& me) {
        const Returning returning(returned);
        pin_to(cpu);
        me.role = "writer";
        const int owner = kMappers + index;
        const int fd = open(file.c_str(), O_WRONLY);
        const int check = open(file.c_str(), O_RDONLY);
        if (fd < 0 || check < 0) {
            fail("writer: open failed: " + std::to_string(errno));
            return;
        }
        std::minstd_rand random(static_cast<unsigned>(100 + index));
        std::string page(kPage, '\0');
        std::string back(kPage, '\0');
        std::uint64_t count = 0;
        while (!stop.load()) {
            const std::size_t own =
                (random() % (kPages / kOwners)) * kOwners + static_cast<std::size_t>(owner);
            ++count;
            fill(page.data(), stamp(owner, own, count));
            const ssize_t wrote = timed(me, [&] { return pwrite(fd, page.data(), kPage, own * kPage); });
            if (wrote != static_cast<ssize_t>(kPage)) {
                fail("writer: pwrite answered " + std::to_string(wrote) + ", errno " + std::to_string(errno));
                break;
            }
            last[own].store(count);
            const ssize_t got = timed(me, [&] { return pread(check, back.data(), kPage, own * kPage); });
            const long at = got == static_cast<ssize_t>(kPage)
                                ? first_difference(back.data(), stamp(owner, own, count))
                                : 0;
            if (at >= 0) {
                fail("writer: a read after the write of page " + std::to_string(own) +
                     " does not see it (byte " + std::to_string(at) + ")");
                break;
            }
        }
        close(check);
        close(fd);
    };
    // Reads through a cached open: pages locked while they are read in.
    auto reader = [&](Caller& me) {
        const Returning returning(returned);
        pin_to(cpu);
        me.role = "reader";
        const int fd = open(file.c_str(), O_RDONLY);
        std::minstd_rand random(7);
        std::string bytes(4 * kPage, '\0');
        while (fd >= 0 && !stop.load()) {
            const off_t at = static_cast<off_t>((random() % (kPages - 4)) * kPage);
            if (timed(me, [&] { return pread(fd, bytes.data(), bytes.size(), at); }) < 0)
                fail("reader: pread failed: " + std::to_string(errno));
        }
        close(fd);
    };
    // SEEK_DATA and SEEK_HOLE: kova has the mapping's dirty pages written
    // back before it asks the member.
    auto seeker = [&](Caller& me) {
        const Returning returning(returned);
        pin_to(cpu);
        me.role = "seeker";
        const int fd = open(file.c_str(), O_RDWR);
        std::minstd_rand random(11);
        while (fd >= 0 && !stop.load()) {
            const off_t at = static_cast<off_t>((random() % kPages) * kPage);
            const int whence = random() % 2 == 0 ? SEEK_DATA : SEEK_HOLE;
            const off_t found = timed(me, [&] { return lseek(fd, at, whence); });
            if (found != (whence == SEEK_DATA ? at : static_cast<off_t>(kFileSize)))
                fail("seeker: " + std::string(whence == SEEK_DATA ? "SEEK_DATA" : "SEEK_HOLE") + " from " +
                     std::to_string(at) + " found " + std::to_string(found) + " (the file has no hole)");
        }
        close(fd);
    };

    const BusErrorsBecomePages bus_errors;
    std::vector<std::thread> threads;
    for (int i = 0; i < kMappers; ++i)
        threads.emplace_back(mapper, i, std::ref(callers[i]));
    for (int i = 0; i < kWriters; ++i)
        threads.emplace_back(writer, i, std::ref(callers[kMappers + i]));
    threads.emplace_back(reader, std::ref(callers[kOwners]));
    threads.emplace_back(seeker, std::ref(callers[kOwners + 1]));

    // Watches the callers until the run's end and until each came back: a
    // call under way for kStuck means the pool waits on itself (its
    // connection is then aborted so the callers come back).
    const auto end = Clock::now() + run_length();
    const auto waiting = [&] {
        std::string out;
        for (const Caller& c : callers)
            if (const std::int64_t began = c.began_ns.load();
                began != 0 && now_ns() - began > kStuck.count() * 1'000'000'000LL)
                out += std::string(" ") + c.role;
        return out;
    };
    std::string stuck;
    while (stuck.empty() && returned.load() < kCallers) {
        std::this_thread::sleep_for(100ms);
        if (Clock::now() >= end)
            stop.store(true);
        stuck = waiting();
    }
    if (!stuck.empty()) {
        ADD_FAILURE() << "calls under way for over " << kStuck.count() << " s:" << stuck
                      << "; kova's ring threads of CPU " << cpu << ring_stacks(pid_, cpu);
        stop.store(true);
        ::umount2(point.c_str(), MNT_FORCE | MNT_DETACH);
    }
    for (std::thread& t : threads)
        t.join();
    if (!stuck.empty())
        return;
    for (const std::string& f : failures)
        ADD_FAILURE() << f;

    std::uint64_t total = 0;
    std::int64_t longest = 0;
    std::string per_role;
    for (const Caller& c : callers) {
        total += c.calls.load();
        longest = std::max(longest, c.longest_ns.load());
        per_role += std::string(" ") + c.role + " " + std::to_string(c.calls.load()) + " calls, longest " +
                    std::to_string(c.longest_ns.load() / 1000) + " us;";
    }
    std::printf("%d callers on CPU %d, %" PRIu64 " calls in %lld s, the longest %lld ms:%s\n", kCallers, cpu,
                total, static_cast<long long>(run_length().count()),
                static_cast<long long>(longest / 1'000'000), per_role.c_str());
    for (const Caller& c : callers)
        EXPECT_GT(c.calls.load(), 0u) << c.role << " never got a call done";

    // Every page holds its owner's last bytes, on the member itself.
    const int fd = open(a->at("shared.bin").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << errno;
    std::string page(kPage, '\0');
    int wrong = 0;
    for (std::size_t p = 0; p < kPages && wrong < 5; ++p) {
        ASSERT_EQ(pread(fd, page.data(), kPage, static_cast<off_t>(p * kPage)), static_cast<ssize_t>(kPage));
        const long at = first_difference(page.data(), stamp(owner_of(p), p, last[p].load()));
        if (at >= 0) {
            ++wrong;
            std::uint64_t held = 0;
            std::memcpy(&held, page.data() + at, sizeof held);
            ADD_FAILURE() << "page " << p << " (owner " << owner_of(p) << ") holds count "
                          << (held & 0xFFFFFFFFFF) << " at byte " << at << ", not its last "
                          << last[p].load();
        }
    }
    close(fd);
}

} // namespace
} // namespace talvek::kova::test
