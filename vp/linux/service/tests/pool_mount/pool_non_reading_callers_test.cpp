// Admin callers of the real talvekd that send requests and never read the
// replies: each is cut off (a reset it sees without reading), another
// caller's calls are answered all the while, and the service gives the
// memory they cost back.
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "qx/qx_messaging.h"

#include "pool_mount_fixture.h"

namespace talvek::testing::pool_mount {
namespace {

using talvek::testing::net::TcpConnection;

constexpr std::uint32_t kGetVPDStorePath = 71;
// How far above its level before the measured floods talvekd's resident
// memory may stay after them. Once the first flood has started the threads
// and filled the allocator's caches, three more end within half a MiB of that
// level, also on a loaded machine; a service that kept the requests it served
// stays about 2 MiB higher for each flood.
constexpr std::uint64_t kRssMarginKib = 2 * 1024;
// Floods after the first, each of which must give back what it cost.
constexpr int kMeasuredFloods = 3;

// 64 requests for the store's path, as a caller puts them on the wire.
std::vector<std::uint8_t> request_batch(std::uint32_t caller)
{
    std::vector<std::uint8_t> batch;
    for (std::uint32_t i = 0; i < 64; ++i) {
        std::uint8_t frame[QX_MESSAGE_HEADER_SIZE + QX_RPC_HEADER_SIZE];
        const qx_message_header header{VP_RPC_MPORT, 0x82, 0, 0, QX_RPC_HEADER_SIZE, 0};
        qx_message_header_write(&header, frame);
        const qx_rpc_header call{static_cast<std::uint64_t>(caller) << 32 | i, kGetVPDStorePath, 0};
        qx_rpc_header_write(&call, frame + QX_MESSAGE_HEADER_SIZE);
        batch.insert(batch.end(), std::begin(frame), std::end(frame));
    }
    return batch;
}

// The resident memory of a process, in KiB ("VmRSS" of its status); 0 when
// unreadable.
std::uint64_t resident_kib(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        std::istringstream fields(line);
        std::string key;
        std::uint64_t kib = 0;
        if (fields >> key >> kib && key == "VmRSS:")
            return kib;
    }
    return 0;
}

class NonReadingCallers : public PoolMountFixture {
  protected:
    void SetUp() override
    {
#if defined(__SANITIZE_THREAD__)
        // About 1.5 million calls fill the eight queues: far too slow under
        // TSan. The RPC runtime's own flood tests run there.
        GTEST_SKIP() << "too slow under TSan";
#endif
#if defined(__SANITIZE_ADDRESS__)
        // The sanitizer's allocator keeps what is freed in its quarantine and
        // gives free pages back only every few seconds: without either, the
        // daemons' resident memory follows what they free. Later options
        // override earlier ones.
        const char* const given = std::getenv("ASAN_OPTIONS");
        const std::string kept = given != nullptr ? given : "";
        setenv("ASAN_OPTIONS",
               (kept + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0:"
                       "allocator_release_to_os_interval_ms=0")
                   .c_str(),
               1);
        PoolMountFixture::SetUp();
        if (given != nullptr)
            setenv("ASAN_OPTIONS", kept.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
#else
        PoolMountFixture::SetUp();
#endif
    }

    // Eight callers that send and never read, each until it is cut off, while
    // `other` keeps calling: every caller sees its reset, `other` every answer.
    void flood(qx_rpc_parameters* other)
    {
        constexpr int kCallers = 8;
        std::atomic<int> cut_off{0}, finished{0};
        std::vector<std::thread> callers;
        for (int c = 0; c < kCallers; ++c)
            callers.emplace_back([&, c] {
                TcpConnection caller = TcpConnection::connect_to(talvek::port_of(talvek::kServicePort), 4096);
                const std::vector<std::uint8_t> batch = request_batch(static_cast<std::uint32_t>(c));
                const auto began = std::chrono::steady_clock::now();
                // The writes end when the service cuts the caller off, or when it
                // no longer reads a caller that leaves its replies unread; the
                // cut-off must then reach it without its reading anything.
                while (caller.valid() && std::chrono::steady_clock::now() - began < 120s &&
                       caller.write_all(batch, 60s)) {
                }
                if (caller.valid() && caller.reset_within(60s))
                    ++cut_off;
                ++finished;
            });

        int answered = 0;
        while (finished.load() < kCallers) {
            qx_char* store = nullptr;
            const qx_result r = vp_rpc_GetVPDStorePath(other, &store);
            EXPECT_TRUE(qx_succeeded(r)) << std::hex << r;
            EXPECT_EQ(std::string(store != nullptr ? store : ""),
                      root_.join("var/lib/talvek/Pool Definitions"));
            qx_memory_deallocate(store);
            if (qx_failed(r))
                break;
            ++answered;
        }
        for (std::thread& t : callers)
            t.join();
        EXPECT_GT(answered, 0);
        EXPECT_EQ(cut_off.load(), kCallers);
    }
};

TEST_F(NonReadingCallers, AreCutOffWhileAnotherCallersCallsAreAnsweredAndTheMemoryIsGivenBack)
{
    // Far below the time the callers held everyone up (about 45 s), far
    // above a call's usual milliseconds.
    qx_rpc_parameters* other = nullptr;
    ASSERT_TRUE(
        qx_succeeded(RpcCreateContext(0x7F000001u, talvek::port_of(talvek::kServicePort), 20000, &other)));
    // The first flood starts the workers and the connections' threads and
    // fills the allocator's caches, which stay; the floods after it must
    // leave nothing more.
    flood(other);
    const std::uint64_t before = resident_kib(talvekd_->pid());
    ASSERT_GT(before, 0u);
    for (int i = 0; i < kMeasuredFloods; ++i)
        flood(other);
    // Another caller's calls are still answered once the floods are over.
    for (int i = 0; i < 10; ++i) {
        qx_char* store = nullptr;
        EXPECT_TRUE(qx_succeeded(vp_rpc_GetVPDStorePath(other, &store)));
        qx_memory_deallocate(store);
    }
    RpcCloseContext(other);
    // What the measured floods cost comes back.
    std::uint64_t after = 0;
    EXPECT_TRUE(eventually(
        [&] {
            after = resident_kib(talvekd_->pid());
            return after != 0 && after <= before + kRssMarginKib;
        },
        120s))
        << "resident " << before << " KiB before the measured floods, " << after << " KiB after";
}

} // namespace
} // namespace talvek::testing::pool_mount
