// The transport against a raw TCP peer written here: header bytes,
// priorities, counters, cancel, keepalive negotiation and statistics.
#include <dirent.h>
#include <linux/sockios.h>
#include <linux/tcp.h>
#include <sys/ioctl.h>

#include <latch>
#include <numeric>
#include <thread>

#include "msg_test_util.h"
#include "qx/internal/msg_inline_send.h"

using namespace msg_test;

namespace {

constexpr std::uint32_t kVersion = 0x01020304;

TEST(MessageHeader, IsSixteenLittleEndianBytes)
{
    const qx_message_header h{0x1F, 0xC3, 0x0102, 0x03040506u, 0x0708090Au, 0x0B0C0D0Eu};
    std::uint8_t bytes[16];
    qx_message_header_write(&h, bytes);
    const std::uint8_t expected[16] = {0x1F, 0xC3, 2, 1, 6, 5, 4, 3, 0x0A, 9, 8, 7, 0x0E, 0x0D, 0x0C, 0x0B};
    EXPECT_EQ(0, std::memcmp(bytes, expected, 16));
    qx_message_header back{};
    qx_message_header_read(bytes, &back);
    EXPECT_EQ(std::memcmp(&back, &h, sizeof h), 0);
}

class WireTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(runtime_.started()); }

    // Sends one message and accepts the connection it opens.
    void open_connection()
    {
        ASSERT_TRUE(qx_succeeded(send_sync(peer_.port(), 9, 2, text_bytes("hello"))));
        conn_ = peer_.accept_one();
        ASSERT_TRUE(conn_.valid());
        Frame f;
        ASSERT_TRUE(conn_.read_message(&f));
        ++counter_;
    }

    // Queues a frame too large for the socket buffers, so the send thread
    // is stuck writing it until the peer reads.
    void block_send_thread()
    {
        big_.assign(16u << 20, 0x5A);
        big_handle_ = {nullptr, Releases::release, &releases_};
        ASSERT_TRUE(qx_succeeded(qx_messaging_send_message_ex(
            kLoopback, peer_.port(), 9, 2, QX_MEMTYPE_PROCESS, static_cast<std::uint32_t>(big_.size()),
            big_.data(), QX_MEMTYPE_PROCESS, 0, nullptr, &big_handle_)));
        ++counter_;
        pollfd entry{conn_.fd(), POLLIN, 0};
        ASSERT_EQ(poll(&entry, 1, 10000), 1); // it is being written
    }

    void expect_big_frame()
    {
        Frame f;
        ASSERT_TRUE(conn_.read_message(&f, 30s));
        EXPECT_EQ(f.data1.size(), big_.size());
    }

    // Call-back targets first: they must outlive the runtime's threads.
    Inbox inbox_;
    Releases releases_;
    Bytes big_;
    qx_messaging_async_handle big_handle_{};
    Runtime runtime_{kVersion};
    RawListener peer_{0, 64 * 1024};
    RawConnection conn_;
    std::uint16_t counter_ = 0;
};

TEST_F(WireTest, HeaderBytesCarryPortPriorityCounterVersionAndSizes)
{
    open_connection();
    struct Case {
        std::uint32_t priority;
        std::uint8_t flags;
        std::uint32_t mport;
        std::uint32_t size1;
        std::uint32_t size2;
        bool messaging_buffer;
    };
    const Case cases[] = {
        {0, 0x82, 5, 3, 0, false},     // unknown priority: normal; copied behind the header
        {5, 0x82, 31, 200, 0, false},  // too big to copy: header chunk and vector
        {3, 0x83, 1, 0, 50, false},    // no data1: data2 right after the header
        {1, 0x81, 7, 10, 70000, true}, // header in front of a messaging buffer, then data2
        {2, 0x82, 2, 5000, 0, true},   // one piece from a messaging buffer
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size1 * 100000 + c.size2);
        Bytes data1(c.size1), data2(c.size2);
        for (std::size_t i = 0; i < data1.size(); ++i)
            data1[i] = static_cast<std::uint8_t>(i * 7 + 1);
        for (std::size_t i = 0; i < data2.size(); ++i)
            data2[i] = static_cast<std::uint8_t>(i * 3 + 2);
        void* buffer = nullptr;
        const void* first = data1.data();
        qx_memtype type = QX_MEMTYPE_PROCESS;
        if (c.messaging_buffer) {
            ASSERT_TRUE(qx_succeeded(qx_messaging_allocate(&buffer, c.size1)));
            std::memcpy(buffer, data1.data(), c.size1);
            first = buffer;
            type = QX_MEMTYPE_MESSAGING;
        }
        ASSERT_TRUE(qx_succeeded(qx_messaging_send_message_ex(kLoopback, peer_.port(), c.mport, c.priority,
                                                              type, c.size1, first, QX_MEMTYPE_PROCESS,
                                                              c.size2, data2.data(), nullptr)));
        qx_messaging_deallocate(buffer);
        Frame f;
        ASSERT_TRUE(conn_.read_message(&f));
        const Bytes expected = {static_cast<std::uint8_t>(c.mport),
                                c.flags,
                                static_cast<std::uint8_t>(counter_),
                                static_cast<std::uint8_t>(counter_ >> 8),
                                0x04,
                                0x03,
                                0x02,
                                0x01,
                                static_cast<std::uint8_t>(c.size1),
                                static_cast<std::uint8_t>(c.size1 >> 8),
                                static_cast<std::uint8_t>(c.size1 >> 16),
                                0,
                                static_cast<std::uint8_t>(c.size2),
                                static_cast<std::uint8_t>(c.size2 >> 8),
                                static_cast<std::uint8_t>(c.size2 >> 16),
                                0};
        EXPECT_EQ(f.header, expected);
        EXPECT_EQ(f.data1, data1);
        EXPECT_EQ(f.data2, data2);
        ++counter_;
    }
}

TEST_F(WireTest, QueuedMessagesLeaveHighThenNormalThenLowInQueueOrder)
{
    open_connection();
    block_send_thread();
    // Queue order (counter): low 0, normal 1, high 2, normal 3, low 4, normal 5.
    const std::uint32_t priorities[] = {1, 2, 3, 0, 1, 5};
    std::vector<Bytes> bodies;
    std::vector<qx_messaging_async_handle> handles(6, {nullptr, Releases::release, &releases_});
    for (int i = 0; i < 6; ++i) {
        std::string text = "m";
        text += std::to_string(i);
        bodies.push_back(text_bytes(text));
        ASSERT_TRUE(qx_succeeded(qx_messaging_send_message_ex(kLoopback, peer_.port(), 9, priorities[i],
                                                              QX_MEMTYPE_PROCESS, 2, bodies[i].data(),
                                                              QX_MEMTYPE_PROCESS, 0, nullptr, &handles[i])));
    }
    expect_big_frame();
    const int expected_order[] = {2, 1, 3, 5, 0, 4};
    for (int index : expected_order) {
        Frame f;
        ASSERT_TRUE(conn_.read_message(&f));
        EXPECT_EQ(f.data1, bodies[index]);
        EXPECT_EQ(f.counter, counter_ + index);
        EXPECT_EQ(f.flags & 0x07, priorities[index] == 3 ? 3 : priorities[index] == 1 ? 1 : 2);
    }
    EXPECT_TRUE(eventually([&] { return releases_.count() == 7; }));
}

TEST_F(WireTest, CancelTakesBackQueuedItemsOnly)
{
    open_connection();
    block_send_thread();
    Bytes cancelled = text_bytes("never");
    qx_messaging_async_handle handle{nullptr, Releases::release, &releases_};
    ASSERT_TRUE(qx_succeeded(qx_messaging_send_message_ex(kLoopback, peer_.port(), 9, 2, QX_MEMTYPE_PROCESS,
                                                          5, cancelled.data(), QX_MEMTYPE_PROCESS, 0, nullptr,
                                                          &handle)));
    qx_result r = qx_messaging_cancel_send(handle.item);
    EXPECT_FALSE(qx_failed(r));
    EXPECT_TRUE(qx_is_code(r, QX_CODE_CANCELLED));
    r = qx_messaging_cancel_send(big_handle_.item);
    EXPECT_TRUE(qx_failed(r));
    EXPECT_EQ(qx_result_code(r), QX_CODE_MESSAGING_ALREADY_SENT);

    expect_big_frame();
    ASSERT_TRUE(qx_succeeded(send_sync(peer_.port(), 9, 2, text_bytes("after"))));
    Frame f;
    ASSERT_TRUE(conn_.read_message(&f));
    EXPECT_EQ(f.data1, text_bytes("after")); // the cancelled one never went out
    EXPECT_TRUE(eventually([&] { return releases_.count() == 1; }));
    std::lock_guard guard(releases_.mutex);
    EXPECT_EQ(releases_.seen[0].second, big_.data()); // no release for the cancelled item
}

// A handle kept after its send completed names nothing any more: the item
// behind it goes back to the pool and is handed to later sends, and a late
// cancel (an RPC time-out) must not take one of those from its sender.
TEST_F(WireTest, CancelOfACompletedSendLeavesLaterSendsAlone)
{
    open_connection();
    block_send_thread();
    // Completed on a pair of its own, while the first pair is stuck.
    RawListener other;
    Releases done;
    Bytes early = text_bytes("early");
    qx_messaging_async_handle stale{nullptr, Releases::release, &done};
    ASSERT_TRUE(
        qx_succeeded(qx_messaging_send_message_ex(kLoopback, other.port(), 9, 2, QX_MEMTYPE_PROCESS, 5,
                                                  early.data(), QX_MEMTYPE_PROCESS, 0, nullptr, &stale)));
    RawConnection other_conn = other.accept_one();
    ASSERT_TRUE(other_conn.valid());
    Frame f;
    ASSERT_TRUE(other_conn.read_message(&f));
    ASSERT_TRUE(eventually([&] { return done.count() == 1; }));

    // More sends than the item pool keeps free: one of them gets the
    // completed send's item whatever order the pool hands items out in.
    constexpr int kLater = 100;
    Releases later;
    std::vector<Bytes> bodies;
    std::vector<qx_messaging_async_handle> handles(kLater, {nullptr, Releases::release, &later});
    for (int i = 0; i < kLater; ++i) {
        bodies.push_back({static_cast<std::uint8_t>(i), 'L'});
        ASSERT_TRUE(qx_succeeded(qx_messaging_send_message_ex(kLoopback, peer_.port(), 9, 2,
                                                              QX_MEMTYPE_PROCESS, 2, bodies[i].data(),
                                                              QX_MEMTYPE_PROCESS, 0, nullptr, &handles[i])));
    }
    qx_result r = qx_messaging_cancel_send(stale.item);
    EXPECT_TRUE(qx_failed(r));
    EXPECT_EQ(qx_result_code(r), QX_CODE_MESSAGING_ALREADY_SENT);

    expect_big_frame();
    for (int i = 0; i < kLater; ++i) {
        ASSERT_TRUE(conn_.read_message(&f));
        ASSERT_EQ(f.data1, bodies[i]);
    }
    EXPECT_TRUE(eventually([&] { return later.count() == kLater; }));
    EXPECT_EQ(done.count(), 1u);
}

// Senders that meet a peer for the first time at the same moment open one
// connection between them; the synchronous ones wait for it, the
// asynchronous ones queue on it.
TEST_F(WireTest, SendersRacingToANewPeerOpenOneConnection)
{
    constexpr int kSenders = 8;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        RawListener fresh;
        std::latch start(kSenders);
        std::vector<Bytes> bodies;
        for (int t = 0; t < kSenders; ++t)
            bodies.push_back({static_cast<std::uint8_t>(round), static_cast<std::uint8_t>(t)});
        std::vector<qx_messaging_async_handle> handles(kSenders, {nullptr, Releases::release, &releases_});
        std::vector<qx_result> results(kSenders, QX_RESULT_INVALID);
        std::vector<std::thread> senders;
        for (int t = 0; t < kSenders; ++t) {
            senders.emplace_back([&, t] {
                start.arrive_and_wait();
                results[t] = qx_messaging_send_message_ex(kLoopback, fresh.port(), 9, 2, QX_MEMTYPE_PROCESS,
                                                          2, bodies[t].data(), QX_MEMTYPE_PROCESS, 0, nullptr,
                                                          t % 2 == 0 ? nullptr : &handles[t]);
            });
        }
        for (auto& s : senders)
            s.join();
        for (qx_result r : results)
            EXPECT_TRUE(qx_succeeded(r)) << std::hex << r;
        RawConnection conn = fresh.accept_one();
        ASSERT_TRUE(conn.valid());
        EXPECT_FALSE(fresh.accept_one(300ms).valid());
        std::vector<int> seen(kSenders, 0);
        for (int n = 0; n < kSenders; ++n) {
            Frame f;
            ASSERT_TRUE(conn.read_message(&f, 3s));
            ASSERT_EQ(f.data1.size(), 2u);
            ASSERT_LT(f.data1[1], kSenders);
            ++seen[f.data1[1]];
        }
        EXPECT_EQ(seen, std::vector<int>(kSenders, 1));
    }
    EXPECT_TRUE(eventually([&] { return releases_.count() == 3 * kSenders / 2; }));
}

TEST_F(WireTest, PeerNegotiatedTimeoutIsConfirmedAndPingsFollowAtTwoFifths)
{
    open_connection();
    ASSERT_TRUE(conn_.write_all(frame(0, 0xC3, 0, system_body(MSG_SYSTEM_SET_DISCONNECT_TIMEOUT, 1000))));
    Frame f;
    ASSERT_TRUE(conn_.read_frame(&f));
    EXPECT_EQ(f.mport, 0);
    EXPECT_EQ(f.flags, 0xC3);
    ASSERT_EQ(f.data1.size(), 16u);
    EXPECT_TRUE(f.data2.empty());
    EXPECT_EQ(f.command(), MSG_SYSTEM_CONFIRM_DISCONNECT_TIMEOUT);
    EXPECT_EQ(f.argument(), 1000u);
    // Keepalive is now 400 ms (it was 12 s): several pings in 2.5 s.
    int pings = 0;
    auto end = Clock::now() + 2500ms;
    while (Clock::now() < end && conn_.read_frame(&f, 3s)) {
        EXPECT_TRUE(f.system());
        EXPECT_EQ(f.command(), MSG_SYSTEM_PING);
        EXPECT_EQ(f.data1, system_body(MSG_SYSTEM_PING, 0));
        ++pings;
    }
    EXPECT_GE(pings, 3);
    EXPECT_LE(pings, 12);
}

TEST_F(WireTest, NegotiatedTimeoutDropsASilentPeer)
{
    Inbox& inbox = inbox_;
    ASSERT_TRUE(qx_succeeded(inbox.register_on(4)));
    open_connection();
    qx_time timeout = ms(1000);
    qx_messaging_set_disconnect_detection_timeout(kLoopback, &timeout);
    Frame f;
    ASSERT_TRUE(conn_.read_message(&f));
    EXPECT_EQ(f.flags, 0xC3);
    EXPECT_EQ(f.command(), MSG_SYSTEM_SET_DISCONNECT_TIMEOUT);
    EXPECT_EQ(f.argument(), 1000u);
    ASSERT_TRUE(conn_.write_all(frame(0, 0xC3, 0, system_body(MSG_SYSTEM_CONFIRM_DISCONNECT_TIMEOUT, 1000))));
    // Silent from now on: the transport gives up after about a second,
    // long before its initial 30 s.
    EXPECT_TRUE(conn_.closed_within(8s));
    EXPECT_TRUE(inbox.wait_for([](Inbox& i) { return i.disconnects.size() == 1; }));
    EXPECT_EQ(inbox.disconnects[0], kLoopback);
}

TEST_F(WireTest, StatisticsCountFramesBothWays)
{
    Inbox& inbox = inbox_;
    ASSERT_TRUE(qx_succeeded(inbox.register_on(4)));
    open_connection(); // 16 + 5 bytes
    ASSERT_TRUE(qx_succeeded(send_sync(peer_.port(), 9, 2, Bytes(300, 1))));
    ASSERT_TRUE(conn_.write_all(frame(4, 0x82, 0, Bytes(20, 2), Bytes(7, 3))));
    ASSERT_TRUE(inbox.wait_for([](Inbox& i) { return i.messages.size() == 1; }));
    qx_messaging_peer_stats stats{};
    ASSERT_TRUE(qx_succeeded(qx_messaging_get_peer_stats(kLoopback, &stats)));
    EXPECT_EQ(stats.messages_sent, 2u);
    EXPECT_EQ(stats.bytes_sent, 16u + 5 + 16 + 300);
    EXPECT_EQ(stats.messages_received, 1u);
    EXPECT_EQ(stats.bytes_received, 16u + 20 + 7);
    qx_result r = qx_messaging_get_peer_stats(0x7F000002, &stats);
    EXPECT_TRUE(qx_failed(r) && qx_is_code(r, QX_CODE_NOT_FOUND));
}

TEST_F(WireTest, AsynchronousSendsWaitForTheirConnectThenLeaveInOrder)
{
    std::vector<Bytes> bodies;
    std::vector<qx_messaging_async_handle> handles(3, {nullptr, Releases::release, &releases_});
    for (int i = 0; i < 3; ++i) {
        bodies.push_back(text_bytes("async" + std::to_string(i)));
        ASSERT_TRUE(qx_succeeded(qx_messaging_send_message_ex(kLoopback, peer_.port(), 9, 2,
                                                              QX_MEMTYPE_PROCESS, 6, bodies[i].data(),
                                                              QX_MEMTYPE_PROCESS, 0, nullptr, &handles[i])));
    }
    conn_ = peer_.accept_one();
    ASSERT_TRUE(conn_.valid());
    for (int i = 0; i < 3; ++i) {
        Frame f;
        ASSERT_TRUE(conn_.read_message(&f));
        EXPECT_EQ(f.data1, bodies[i]);
        EXPECT_EQ(f.counter, i);
    }
    EXPECT_TRUE(eventually([&] { return releases_.count() == 3; }));
    EXPECT_FALSE(peer_.accept_one(100ms).valid()); // one connection for all three
}

// The runtime's end of `conn`, found among this process's descriptors.
int runtime_socket_of(const RawConnection& conn)
{
    sockaddr_in theirs{};
    socklen_t length = sizeof theirs;
    if (getpeername(conn.fd(), reinterpret_cast<sockaddr*>(&theirs), &length) != 0)
        return -1;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int found = -1;
    while (dirent* entry = readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        sockaddr_in local{};
        length = sizeof local;
        if (fd != conn.fd() && fd != dirfd(dir) &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
            local.sin_family == AF_INET && local.sin_port == theirs.sin_port) {
            found = fd;
            break;
        }
    }
    closedir(dir);
    return found;
}

// How many bytes a sending socket has taken from its writers, and whether
// nothing is in flight (no acknowledgement to come that frees room).
struct SocketTaken {
    std::uint64_t bytes = 0;
    bool settled = false;
};

SocketTaken socket_taken(int fd)
{
    tcp_info info{};
    socklen_t length = sizeof info;
    int queued = 0;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &length) != 0 || ioctl(fd, SIOCOUTQ, &queued) != 0)
        return {};
    // The acknowledged count includes the connection's SYN.
    return {info.tcpi_bytes_acked - 1 + static_cast<std::uint64_t>(queued), info.tcpi_unacked == 0};
}

// An asynchronous sender that may complete in its own thread and finds the
// pair idle writes its frame itself as far as the socket takes it; the send
// thread writes the rest. Nothing may cut in between the two halves, not
// even a high-priority message, which overtakes only what is still queued;
// every frame counts once.
TEST_F(WireTest, FramesTheSocketCannotTakeWholeLeaveIntactBeforeAnythingQueued)
{
    open_connection();
    // The socket's buffer is pinned: one that grows takes the rest of a
    // half-written frame a moment later, and what follows it too.
    const int socket = runtime_socket_of(conn_);
    ASSERT_GE(socket, 0);
    const int pinned = 256 * 1024;
    ASSERT_EQ(setsockopt(socket, SOL_SOCKET, SO_SNDBUF, &pinned, sizeof pinned), 0);

    // Messaging buffers (one piece with their header), sent while the peer
    // reads nothing, until one is not completed: the socket took only part
    // of it. Two more queue behind it, then a high-priority one.
    constexpr std::uint32_t kSize = 100 * 1024;
    constexpr int kLimit = 400; // far more than the socket buffers hold
    std::vector<void*> buffers;
    std::vector<qx_messaging_async_handle> handles(kLimit + 3, {nullptr, Releases::release, &releases_});
    auto send = [&](std::uint32_t priority, std::uint32_t size) {
        const int i = static_cast<int>(buffers.size());
        void* buffer = nullptr;
        ASSERT_TRUE(qx_succeeded(qx_messaging_allocate(&buffer, size)));
        buffers.push_back(buffer);
        std::memset(buffer, 'a' + i % 26, size);
        ASSERT_TRUE(qx_succeeded(qx_messaging_send_message_inline_release(
            kLoopback, peer_.port(), 9, priority, QX_MEMTYPE_MESSAGING, size, buffer, QX_MEMTYPE_PROCESS, 0,
            nullptr, &handles[i])));
    };
    // Where frame i ends in the stream, after the first message.
    auto frame_end = [&](int i) { return 16u + 5 + std::uint64_t(i + 1) * (16 + kSize); };
    // The first frame the socket has not taken whole.
    auto frame_at = [&](std::uint64_t taken) {
        int i = 0;
        while (frame_end(i) <= taken)
            ++i;
        return i;
    };
    int partial = -1;
    for (int i = 0; i < kLimit && partial < 0; ++i) {
        send(2, kSize);
        qx_messaging_peer_stats stats{};
        ASSERT_TRUE(qx_succeeded(qx_messaging_get_peer_stats(kLoopback, &stats)));
        if (stats.messages_sent == 1u + buffers.size())
            continue;
        // Not written whole (yet): by this sender, or queued for the send
        // thread, which starts it in a moment. An acknowledgement still to
        // come frees room for more of it.
        SocketTaken taken;
        ASSERT_TRUE(eventually([&] {
            taken = socket_taken(socket);
            return taken.settled && taken.bytes > frame_end(i - 1);
        })) << "the socket took "
            << taken.bytes << " bytes";
        if (taken.bytes < frame_end(i))
            partial = i;
    }
    ASSERT_GE(partial, 0);
    send(2, kSize);
    send(2, kSize);
    const int high = static_cast<int>(buffers.size());
    send(3, 10);
    // The frame being written when the high one came is no later than this.
    const int latest = frame_at(socket_taken(socket).bytes);

    std::vector<int> order;
    int after = -1; // the frame the high one follows
    for (std::size_t n = 0; n < buffers.size(); ++n) {
        Frame f;
        ASSERT_TRUE(conn_.read_message(&f, 30s));
        const int i = static_cast<std::uint16_t>(f.counter - counter_);
        ASSERT_LE(i, high);
        EXPECT_EQ(f.data1, Bytes(i == high ? 10 : kSize, static_cast<std::uint8_t>('a' + i % 26)));
        if (i == high)
            after = order.empty() ? -1 : order.back();
        else
            order.push_back(i);
    }
    // Whole frames in order; the high one after the half-written frame and
    // before the queued ones (unless the socket took more meanwhile: a
    // window probe frees room even in a pinned buffer).
    std::vector<int> expected(static_cast<std::size_t>(high));
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(order, expected);
    EXPECT_GE(after, partial);
    EXPECT_LE(after, latest);
    ASSERT_TRUE(eventually([&] { return releases_.count() == buffers.size(); }));
    qx_messaging_peer_stats stats{};
    ASSERT_TRUE(qx_succeeded(qx_messaging_get_peer_stats(kLoopback, &stats)));
    EXPECT_EQ(stats.messages_sent, 1u + buffers.size());
    EXPECT_EQ(stats.bytes_sent, 16u + 5 + high * (16u + kSize) + 16 + 10);
    for (void* buffer : buffers)
        qx_messaging_deallocate(buffer);
}

TEST_F(WireTest, ConcurrentSendersShareOneConnectionInCounterOrder)
{
    open_connection();
    constexpr int kThreads = 4;
    constexpr int kEach = 150;
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                Bytes body = {static_cast<std::uint8_t>(t), static_cast<std::uint8_t>(i)};
                body.resize(i % 3 == 0 ? 3000 : 2, 0xEE); // small and vector frames
                EXPECT_TRUE(qx_succeeded(send_sync(peer_.port(), 9, 2, body)));
            }
        });
    }
    // Frames arrive whole, one connection, counters consecutive, and each
    // sender's messages in its own order.
    int next[kThreads] = {};
    for (int n = 0; n < kThreads * kEach; ++n) {
        Frame f;
        ASSERT_TRUE(conn_.read_message(&f));
        EXPECT_EQ(f.counter, static_cast<std::uint16_t>(counter_ + n));
        ASSERT_GE(f.data1.size(), 2u);
        int t = f.data1[0];
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(f.data1[1], next[t]++);
    }
    for (auto& s : senders)
        s.join();
    EXPECT_FALSE(peer_.accept_one(100ms).valid());
}

// A pair whose peer resets fails what is queued on it with QX_CODE_TCP_CONNECTION and returns
// every sender, synchronous ones included.
TEST_F(WireTest, QueuedItemsFailWhenThePeerGoesAway)
{
    open_connection();
    block_send_thread();
    Bytes small = text_bytes("queued");
    qx_messaging_async_handle handle{nullptr, Releases::release, &releases_};
    ASSERT_TRUE(
        qx_succeeded(qx_messaging_send_message_ex(kLoopback, peer_.port(), 9, 1, QX_MEMTYPE_PROCESS, 6,
                                                  small.data(), QX_MEMTYPE_PROCESS, 0, nullptr, &handle)));
    qx_result sync_result = QX_RESULT_INVALID;
    std::thread sender([&] { sync_result = send_sync(peer_.port(), 9, 2, small); });
    std::this_thread::sleep_for(300ms); // let it queue
    conn_.reset_now();
    sender.join();
    EXPECT_TRUE(qx_failed(sync_result));
    EXPECT_TRUE(qx_is_code(sync_result, QX_CODE_TCP_CONNECTION));
    EXPECT_TRUE(eventually([&] { return releases_.count() == 2; })); // the big one and the queued one
}

TEST_F(WireTest, PeerThatDoesNotReadIsDroppedAtTheQueueBound)
{
    open_connection();
    block_send_thread();
    // 1 MiB sends pile up behind the stuck frame until 64 MiB are queued:
    // the next one fails with QX_CODE_TCP_CONNECTION and the connection closes.
    const Bytes part(1u << 20, 0x33);
    std::vector<qx_messaging_async_handle> handles(80);
    std::size_t queued = 0;
    qx_result refused = qx_success();
    for (auto& handle : handles) {
        handle = {nullptr, Releases::release, &releases_};
        qx_result r = qx_messaging_send_message_ex(kLoopback, peer_.port(), 9, 2, QX_MEMTYPE_PROCESS,
                                                   static_cast<std::uint32_t>(part.size()), part.data(),
                                                   QX_MEMTYPE_PROCESS, 0, nullptr, &handle);
        if (qx_failed(r)) {
            refused = r;
            break;
        }
        ++queued;
    }
    EXPECT_TRUE(qx_failed(refused) && qx_is_code(refused, QX_CODE_TCP_CONNECTION)) << std::hex << refused;
    EXPECT_EQ(queued, 63u); // 64 frames of 1 MiB and a header pass 64 MiB
    // Everything it held is given back: the queued sends and the stuck one.
    EXPECT_TRUE(eventually([&] { return releases_.count() == queued + 1; }));
    EXPECT_TRUE(conn_.closed_within(5s));
}

TEST_F(WireTest, ShutdownReturnsBlockedSenders)
{
    open_connection();
    block_send_thread();
    std::vector<std::thread> senders;
    std::vector<qx_result> results(3, QX_RESULT_INVALID);
    for (int i = 0; i < 3; ++i)
        senders.emplace_back([&, i] { results[i] = send_sync(peer_.port(), 9, 2, text_bytes("stuck")); });
    std::this_thread::sleep_for(300ms);
    runtime_.stop(); // the peer still reads nothing
    for (auto& t : senders)
        t.join();
    for (qx_result r : results)
        EXPECT_TRUE(qx_failed(r));
    EXPECT_EQ(releases_.count(), 1u);
    EXPECT_FALSE(qx_messaging_is_inited());
}

// ---- Frames arriving from a raw peer ----

class IncomingTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(runtime_.started());
        ASSERT_TRUE(qx_succeeded(inbox_.register_on(4)));
        port_ = free_port();
        qx_messaging_address list[] = {{qx_address_type_tcpv4, 0, port_}, {qx_address_type_end, 0, 0}};
        ASSERT_TRUE(qx_succeeded(qx_messaging_listen_enable(list)));
        conn_ = RawConnection::connect_to(port_);
        ASSERT_TRUE(conn_.valid());
        ASSERT_TRUE(inbox_.wait_for([](Inbox& i) { return i.connects.size() == 1; }));
    }

    // A message to port 4 that must arrive after whatever was sent before.
    void expect_alive(const std::string& probe)
    {
        std::size_t before = 0;
        {
            std::lock_guard guard(inbox_.mutex);
            before = inbox_.messages.size();
        }
        ASSERT_TRUE(conn_.write_all(frame(4, 0x82, 0, text_bytes(probe))));
        ASSERT_TRUE(inbox_.wait_for([&](Inbox& i) { return i.messages.size() == before + 1; }));
        EXPECT_EQ(inbox_.messages.back().data1, text_bytes(probe));
    }

    Inbox inbox_; // outlives the runtime's threads
    Runtime runtime_;
    std::uint16_t port_ = 0;
    RawConnection conn_;
};

TEST_F(IncomingTest, DeliversPartsAndSkipsWhatNobodyTakes)
{
    // data2 without data1: no data1 buffer at all.
    ASSERT_TRUE(conn_.write_all(frame(4, 0x82, 0, {}, text_bytes("xyz"))));
    ASSERT_TRUE(inbox_.wait_for([](Inbox& i) { return i.messages.size() == 1; }));
    EXPECT_FALSE(inbox_.messages[0].data1_present);
    EXPECT_EQ(inbox_.messages[0].data2, text_bytes("xyz"));
    EXPECT_EQ(inbox_.messages[0].ipv4, kLoopback);

    const Bytes survivable[] = {
        frame(9, 0x82, 1, Bytes(100000, 1), Bytes(5000, 2)),                  // port nobody registered
        frame(40, 0x82, 2, Bytes(10, 1)),                                     // port out of range
        frame(0, 0x82, 3, Bytes(10, 1)),                                      // port 0 without system bit
        frame(0, 0xC3, 4, system_body(7, 0)),                                 // unknown system command
        frame(0, 0xC3, 5, Bytes(3, 0)),                                       // short system packet
        frame(0, 0xC3, 6, system_body(MSG_SYSTEM_SET_DISCONNECT_TIMEOUT, 0)), // zero time-out
    };
    int n = 0;
    for (const Bytes& bytes : survivable) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(conn_.write_all(bytes));
        expect_alive("probe" + std::to_string(n++));
    }
    std::lock_guard guard(inbox_.mutex);
    EXPECT_EQ(inbox_.messages.size(), 1u + n);
}

TEST_F(IncomingTest, DisconnectIsReportedOnlyWhenTheLastConnectionToTheAddressGoes)
{
    RawConnection second = RawConnection::connect_to(port_);
    ASSERT_TRUE(second.valid());
    ASSERT_TRUE(inbox_.wait_for([](Inbox& i) { return i.connects.size() == 2; }));
    second.reset_now();
    expect_alive("first connection still open");
    std::this_thread::sleep_for(200ms);
    {
        std::lock_guard guard(inbox_.mutex);
        EXPECT_TRUE(inbox_.disconnects.empty());
    }
    conn_.close_now();
    ASSERT_TRUE(inbox_.wait_for([](Inbox& i) { return i.disconnects.size() == 1; }));
    EXPECT_EQ(inbox_.disconnects[0], kLoopback);
}

// A receiver that answers synchronously on its own connection must not
// hang the pair or the shut-down when the answer cannot go out.
TEST_F(IncomingTest, ReceiverBlockedInASendOnItsOwnPairIsReleasedByShutdown)
{
    static std::atomic<qx_result> answer{QX_RESULT_INVALID};
    static std::atomic<bool> answering{false};
    struct Answer {
        static qx_result receive(void*, std::uint32_t ipv4, std::uint16_t port, std::uint32_t, void*,
                                 std::uint32_t, qx_memtype, void*, void*, qx_result)
        {
            Bytes big(8u << 20, 1); // more than the sockets hold while the peer reads nothing
            answering = true;
            answer = qx_messaging_send_message_ex(ipv4, port, 4, 2, QX_MEMTYPE_PROCESS,
                                                  static_cast<std::uint32_t>(big.size()), big.data(),
                                                  QX_MEMTYPE_PROCESS, 0, nullptr, nullptr);
            return qx_success();
        }
    };
    ASSERT_TRUE(qx_succeeded(
        qx_messaging_register_callbacks(6, nullptr, Answer::receive, nullptr, nullptr, nullptr)));
    conn_.set_receive_buffer(4096);
    ASSERT_TRUE(conn_.write_all(frame(6, 0x82, 0, text_bytes("ask"))));
    ASSERT_TRUE(eventually([] { return answering.load(); }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(answer.load(), QX_RESULT_INVALID); // still stuck writing
    runtime_.stop();
    EXPECT_TRUE(qx_failed(answer.load()));
}

TEST_F(IncomingTest, OversizedFrameEndsTheConnectionWithoutDelivery)
{
    Bytes header = frame(4, 0x82, 0, {});
    header[8] = header[9] = header[10] = 0xF0;
    header[11] = 0xFF; // data1 of about 4 GiB
    ASSERT_TRUE(conn_.write_all(header));
    EXPECT_TRUE(conn_.closed_within(5s));
    EXPECT_TRUE(inbox_.wait_for([](Inbox& i) { return i.disconnects.size() == 1; }));
    std::lock_guard guard(inbox_.mutex);
    EXPECT_TRUE(inbox_.messages.empty());
}

TEST_F(IncomingTest, ReceiverKeepsData1AndAllocatorBuffersStayTheirs)
{
    {
        std::lock_guard guard(inbox_.mutex);
        inbox_.keep = QX_MESSAGING_KEEP_DATA1;
    }
    ASSERT_TRUE(conn_.write_all(frame(4, 0x82, 0, text_bytes("kept"), text_bytes("freed"))));
    ASSERT_TRUE(inbox_.wait_for([](Inbox& i) { return i.kept.size() == 1; }));
    // The receiver owns data1 now (a double free would show under the sanitizer).
    EXPECT_EQ(std::memcmp(inbox_.kept[0], "kept", 4), 0);
    qx_messaging_deallocate(inbox_.kept[0]);

    // An allocator's own buffer is filled and never freed by the transport
    // (the four call-backs share one context, so the buffer is found apart).
    static Bytes own(64, 0);
    struct Own {
        static qx_result allocate(void*, std::uint32_t, std::uint32_t, void*, std::uint32_t size,
                                  qx_memtype* type, void** out, void**)
        {
            *type = QX_MEMTYPE_PROCESS;
            *out = own.data();
            return size <= own.size() ? qx_success() : qx_error(QX_CODE_OVERFLOW);
        }
    };
    ASSERT_TRUE(qx_succeeded(
        qx_messaging_register_callbacks(5, Own::allocate, Inbox::receiver, nullptr, nullptr, &inbox_)));
    ASSERT_TRUE(conn_.write_all(frame(5, 0x82, 0, text_bytes("h"), text_bytes("into own buffer"))));
    ASSERT_TRUE(inbox_.wait_for([](Inbox& i) { return i.messages.size() == 2; }));
    EXPECT_EQ(std::memcmp(own.data(), "into own buffer", 15), 0);
    EXPECT_EQ(inbox_.messages[1].data2, text_bytes("into own buffer"));
    // A failing allocator drops the connection.
    ASSERT_TRUE(conn_.write_all(frame(5, 0x82, 0, text_bytes("h"), Bytes(100, 1))));
    EXPECT_TRUE(conn_.closed_within(5s));
}

} // namespace
