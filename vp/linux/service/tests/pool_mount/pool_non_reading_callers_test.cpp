// Admin callers of the real talvekd that send requests and never read the
// replies: they are cut off once what waits for them passes its bound, or
// left unread, and another caller's calls are answered all the while.
#include <atomic>
#include <thread>

#include "qx/qx_messaging.h"

#include "pool_mount_fixture.h"

namespace talvek::testing::pool_mount {
namespace {

using talvek::testing::net::TcpConnection;

constexpr std::uint32_t kGetVPDStorePath = 71;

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

class NonReadingCallers : public PoolMountFixture {
  protected:
    void SetUp() override
    {
#if defined(__SANITIZE_THREAD__)
        // About 1.5 million calls fill the eight queues: far too slow under
        // TSan. The RPC runtime's own flood tests run there.
        GTEST_SKIP() << "too slow under TSan";
#endif
        PoolMountFixture::SetUp();
    }
};

TEST_F(NonReadingCallers, AreCutOffWhileAnotherCallersCallsAreAnswered)
{
    // Far below the time the callers held everyone up (about 45 s), far
    // above a call's usual milliseconds.
    qx_rpc_parameters* other = nullptr;
    ASSERT_TRUE(
        qx_succeeded(RpcCreateContext(0x7F000001u, talvek::port_of(talvek::kServicePort), 20000, &other)));

    constexpr int kCallers = 8;
    std::atomic<int> cut_off{0}, finished{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c)
        callers.emplace_back([&, c] {
            TcpConnection caller = TcpConnection::connect_to(talvek::port_of(talvek::kServicePort), 4096);
            const std::vector<std::uint8_t> batch = request_batch(static_cast<std::uint32_t>(c));
            const auto began = std::chrono::steady_clock::now();
            // The writes end when the service cuts the caller off or stops
            // reading its requests (its requests wait in its own connection
            // while its replies go unread); neither may hold up the other
            // caller. A caller never reads, so it can never be served.
            while (caller.valid() && std::chrono::steady_clock::now() - began < 120s &&
                   caller.write_all(batch, 60s)) {
            }
            if (caller.valid() && caller.closed_within(1s))
                ++cut_off;
            ++finished;
        });

    int answered = 0;
    while (finished.load() < kCallers) {
        qx_char* store = nullptr;
        const qx_result r = vp_rpc_GetVPDStorePath(other, &store);
        EXPECT_TRUE(qx_succeeded(r)) << std::hex << r;
        EXPECT_EQ(std::string(store != nullptr ? store : ""), root_.join("var/lib/talvek/Pool Definitions"));
        qx_memory_deallocate(store);
        if (qx_failed(r))
            break;
        ++answered;
    }
    for (std::thread& t : callers)
        t.join();
    EXPECT_GT(answered, 0);
    // Most callers pass their bound and are cut off; one the service stopped
    // reading first may only stall.
    EXPECT_GT(cut_off.load(), 0);
    // Another caller's calls are still answered once the floods are over.
    for (int i = 0; i < 10; ++i) {
        qx_char* store = nullptr;
        EXPECT_TRUE(qx_succeeded(vp_rpc_GetVPDStorePath(other, &store)));
        qx_memory_deallocate(store);
    }
    RpcCloseContext(other);
}

} // namespace
} // namespace talvek::testing::pool_mount
