// Local checks of the entry points (arguments, buffers, listeners) and the
// log destination "msg://" against a collector written here.
#include <atomic>
#include <thread>

#include "msg_test_util.h"
#include "platform/paths.h"

using namespace msg_test;

namespace {

// GoogleTest builds a new fixture for each test, so each one starts its own runtime, and the
// destructor of `runtime_` stops it again. A failed start in SetUp skips the test body.
class ApiTest : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(runtime_.started()); }
    Runtime runtime_;
};

// Checks both the failure and its code, so a success value that happened to carry the same code
// would not pass.
bool failed_with(qx_result r, std::uint32_t code)
{
    return qx_failed(r) && qx_is_code(r, code);
}

TEST_F(ApiTest, RejectsBadArguments)
{
    // Only one byte stands behind the pointer, while the last case below claims
    // QX_MESSAGING_MAX_DATA + 1 bytes. The refusal therefore has to come before the data is read.
    Bytes one{1};
    Inbox inbox;
    EXPECT_TRUE(failed_with(inbox.register_on(0), QX_CODE_INVALID_ARGUMENT));
    EXPECT_TRUE(failed_with(inbox.register_on(32), QX_CODE_INVALID_ARGUMENT));
    // Nothing listens here. A case that slipped past the argument checks would end in a connect
    // failure, whose code differs from the expected one.
    const std::uint16_t nobody = free_port();
    struct Case {
        const char* what;
        std::uint32_t mport;
        std::uint32_t size1;
        const void* data1;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"port 0 is the transport's", 0, 1, one.data(), QX_CODE_INVALID_ARGUMENT},
        {"port out of range", 32, 1, one.data(), QX_CODE_INVALID_ARGUMENT},
        {"no data at all", 1, 0, nullptr, QX_CODE_INVALID_ARGUMENT},
        {"size without buffer", 1, 4, nullptr, QX_CODE_INVALID_ARGUMENT},
        {"larger than a peer takes", 1, QX_MESSAGING_MAX_DATA + 1, one.data(), QX_CODE_OVERFLOW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(failed_with(qx_messaging_send_message_ex(kLoopback, nobody, c.mport, 2,
                                                             QX_MEMTYPE_PROCESS, c.size1, c.data1,
                                                             QX_MEMTYPE_PROCESS, 0, nullptr, nullptr),
                                c.code));
    }
    EXPECT_TRUE(failed_with(qx_messaging_cancel_send(nullptr), QX_CODE_INVALID_ARGUMENT));
    void* buffer = nullptr;
    EXPECT_TRUE(failed_with(qx_messaging_allocate(&buffer, QX_MESSAGING_MAX_BUFFER + 1), QX_CODE_OVERFLOW));
    // The list is passed without a length: the entry of type qx_address_type_end closes it. Type 7
    // in front of it is the one to be refused.
    qx_messaging_address bad[] = {{7, 0, 0}, {qx_address_type_end, 0, 0}};
    EXPECT_TRUE(failed_with(qx_messaging_listen_enable(bad), QX_CODE_UNEXPECTED));
}

TEST_F(ApiTest, UnreachablePeers)
{
    const std::uint16_t nobody = free_port();
    EXPECT_TRUE(failed_with(send_sync(nobody, 1, 2, text_bytes("x")), QX_CODE_CONNECTION_REFUSED));
    EXPECT_TRUE(failed_with(qx_messaging_connect_peer(kLoopback, nobody), QX_CODE_CONNECTION_REFUSED));
    // Senders that join a connect under way share its refusal.
    std::vector<qx_result> joined(4, QX_RESULT_INVALID);
    {
        // The jthreads join at the end of this block, so the loop after it reads finished results.
        // Each thread writes its own element of a vector that no longer grows, which needs no
        // lock.
        std::vector<std::jthread> senders;
        for (auto& r : joined)
            senders.emplace_back([&r, nobody] { r = send_sync(nobody, 1, 2, text_bytes("x")); });
    }
    for (qx_result r : joined)
        EXPECT_TRUE(failed_with(r, QX_CODE_CONNECTION_REFUSED)) << std::hex << r;
    // An asynchronous send either fails at once or completes (releases) once the connect fails.
    Releases releases;
    // Stays alive until the test ends, as the send may still use the buffer after the call has
    // returned.
    Bytes data = text_bytes("async");
    qx_messaging_async_handle handle{nullptr, Releases::release, &releases};
    qx_result r = qx_messaging_send_message_ex(kLoopback, nobody, 1, 2, QX_MEMTYPE_PROCESS, 5, data.data(),
                                               QX_MEMTYPE_PROCESS, 0, nullptr, &handle);
    // data1 holds the five bytes of "async" and data2 is empty, so an accepted send is expected to
    // release one buffer. A send refused at once is judged by its code alone.
    if (qx_succeeded(r))
        EXPECT_TRUE(eventually([&] { return releases.count() == 1; }));
    else
        EXPECT_TRUE(failed_with(r, QX_CODE_CONNECTION_REFUSED));
    EXPECT_TRUE(qx_succeeded(qx_messaging_disconnect_peer(0x7F000009)));
    qx_messaging_peer_stats stats{};
    EXPECT_TRUE(failed_with(qx_messaging_get_peer_stats(kLoopback, &stats), QX_CODE_NOT_FOUND));
}

TEST_F(ApiTest, BuffersOfEverySizeClassHoldTheirBytes)
{
    // Neighbours such as 108 and 109 test both sides of a size step. Size 0 must also yield a
    // buffer that deallocate takes back.
    for (std::uint64_t size :
         {0ull, 1ull, 108ull, 109ull, 4076ull, 4077ull, 69516ull, 69517ull, 1ull << 20}) {
        SCOPED_TRACE(size);
        void* buffer = nullptr;
        ASSERT_TRUE(qx_succeeded(qx_messaging_allocate(&buffer, size)));
        std::memset(buffer, 0xA5, size); // the sanitizer checks the bounds
        qx_messaging_deallocate(buffer);
    }
}

TEST_F(ApiTest, ListenersAreCountedAndClosedWhenUnused)
{
    const std::uint16_t port = free_port();
    qx_messaging_address list[] = {{qx_address_type_tcpv4, 0, port}, {qx_address_type_end, 0, 0}};
    ASSERT_TRUE(qx_succeeded(qx_messaging_listen_enable(list)));
    // The second enable of the same list raises the count to 2 instead of failing. The first
    // disable brings it to 1 and the port still accepts; the second brings it to 0 and closes it.
    ASSERT_TRUE(qx_succeeded(qx_messaging_listen_enable(list)));
    // Loopback only, whatever the address says.
    EXPECT_TRUE(RawConnection::connect_to(port).valid());
    ASSERT_TRUE(qx_succeeded(qx_messaging_listen_disable(list)));
    EXPECT_TRUE(RawConnection::connect_to(port).valid()); // one count left
    ASSERT_TRUE(qx_succeeded(qx_messaging_listen_disable(list)));
    // Closed by the time the call returns: the port can be listened on again at once.
    EXPECT_FALSE(RawConnection::connect_to(port).valid());
    // Every round reuses the same port, so a listener that closed only after disable returned
    // could make the next enable fail or let the late connect through.
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(qx_succeeded(qx_messaging_listen_enable(list)));
        EXPECT_TRUE(RawConnection::connect_to(port).valid());
        ASSERT_TRUE(qx_succeeded(qx_messaging_listen_disable(list)));
        EXPECT_FALSE(RawConnection::connect_to(port).valid());
    }
}

// Counts the connections it is shown and lets them in when told to.
struct AcceptFilter {
    // The fields are atomic because `check` is called by the transport while the test's own thread
    // reads the counters and changes `pass`.
    std::atomic<int> calls{0};
    std::atomic<bool> pass{false};
    std::atomic<int> peer_port{0};
    // Static so that it fits a plain function pointer; the object comes back through `context`.
    // Returning false turns the connection away.
    static bool check(int fd, void* context)
    {
        auto* self = static_cast<AcceptFilter*>(context);
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        // getpeername gives the remote end, which is the client's local port. The test compares
        // the two to see that the filter got the right socket.
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &size) == 0)
            self->peer_port = ntohs(peer.sin_port);
        ++self->calls;
        return self->pass.load();
    }
};

class AcceptFilterTest : public ::testing::Test {
  protected:
    // The filter is in place before a test enables a listener, so no connection can get in
    // unfiltered.
    void SetUp() override
    {
        ASSERT_TRUE(runtime_.started());
        ASSERT_TRUE(qx_succeeded(inbox_.register_on(3)));
        qx_messaging_set_accept_filter(AcceptFilter::check, &filter_);
    }
    // Takes the filter out, then stops the runtime while `inbox_` and `filter_` still exist. The
    // later stop in the Runtime destructor finds nothing left to do.
    void TearDown() override
    {
        qx_messaging_set_accept_filter(nullptr, nullptr);
        runtime_.stop();
    }
    // Call-back targets first: they must outlive the runtime's threads.
    Inbox inbox_;
    AcceptFilter filter_;
    Runtime runtime_;
};

TEST_F(AcceptFilterTest, DecidesBeforeAnyFrameIsRead)
{
    const std::uint16_t port = free_port();
    qx_messaging_address list[] = {{qx_address_type_tcpv4, 0, port}, {qx_address_type_end, 0, 0}};
    ASSERT_TRUE(qx_succeeded(qx_messaging_listen_enable(list)));

    RawConnection refused = RawConnection::connect_to(port);
    ASSERT_TRUE(refused.valid());
    const std::uint16_t refused_port = refused.local_port();
    // The result is not checked: the transport may already have closed the connection, and then
    // the write can fail.
    refused.write_all(frame(3, 0, 0, text_bytes("refused")));
    // Waiting for the close also makes sure that the filter has run before `peer_port` is read
    // below.
    EXPECT_TRUE(refused.closed_within(5s));
    EXPECT_EQ(filter_.peer_port.load(), refused_port); // shown the connection's own socket

    // Set before connecting, as the filter may be called as soon as the connection is accepted.
    filter_.pass = true;
    RawConnection admitted = RawConnection::connect_to(port);
    ASSERT_TRUE(admitted.write_all(frame(3, 0, 0, text_bytes("admitted"))));
    ASSERT_TRUE(inbox_.wait_for([](Inbox& i) { return i.messages.size() == 1; }));
    // The transport's threads may still add to the inbox, so it is read under its lock. Two filter
    // calls but one connect show that the refused connection was never announced.
    std::lock_guard guard(inbox_.mutex);
    EXPECT_EQ(inbox_.messages[0].data1, text_bytes("admitted"));
    EXPECT_EQ(inbox_.connects.size(), 1u);
    EXPECT_EQ(filter_.calls.load(), 2);
}

// ---- "msg://" ----

// A listener whose backlog is full: connects to it hang until they time out.
using StuckCollector = talvek::testing::net::FullBacklogListener;

class LogSinkTest : public ::testing::Test {
  protected:
    // Points the collector port at `port`.
    static void collector_at(std::uint16_t port)
    {
        // The variable holds a distance from the standard port, not a port number, and it is
        // negative when `port` lies below the constant.
        setenv("TALVEK_PORT_OFFSET", std::to_string(port - talvek::kLogCollectorPort).c_str(), 1);
        // A fatal failure here leaves only this helper; the calling test goes on.
        ASSERT_EQ(talvek::port_of(talvek::kLogCollectorPort), port);
    }
    // The offset is removed after the runtime has stopped, and it must go, or it would shift the
    // ports of later tests in the same process.
    void TearDown() override
    {
        runtime_.stop();
        unsetenv("TALVEK_PORT_OFFSET");
    }
    Runtime runtime_;
};

TEST_F(LogSinkTest, LinesReachTheCollectorOnPortOne)
{
    RawListener collector;
    collector_at(collector.port());
    for (const char* destination : {"msg://127.0.0.1", "msg://localhost"}) {
        SCOPED_TRACE(destination);
        ASSERT_TRUE(qx_succeeded(qx_log_set_destination(destination)));
        QX_LOG(QX_LOG_CAT_MAIN, 0, "collector line %d", 42);
        RawConnection conn = collector.accept_one();
        ASSERT_TRUE(conn.valid());
        Frame f;
        ASSERT_TRUE(conn.read_message(&f));
        EXPECT_EQ(f.mport, 1);
        // 0x82 has bit 0x40 clear, so this is an ordinary message and not a system frame.
        EXPECT_EQ(f.flags, 0x82);
        EXPECT_TRUE(f.data2.empty());
        ASSERT_FALSE(f.data1.empty());
        EXPECT_EQ(f.data1.back(), 0); // sent with its terminator
        // Cuts off the terminating zero. The text is searched for rather than compared whole,
        // which leaves room for anything the log puts around it.
        std::string line(f.data1.begin(), f.data1.end() - 1);
        EXPECT_NE(line.find("collector line 42"), std::string::npos) << line;
        // Logging is switched off first, so that no later line reopens the connection. The
        // disconnect then makes the next destination connect anew, which accept_one in the next
        // round relies on.
        qx_log_set_destination("none");
        qx_messaging_disconnect_peer(kLoopback);
    }
}

TEST_F(LogSinkTest, LogCallsDoNotWaitForAStuckCollector)
{
    StuckCollector collector;
    collector_at(collector.port());
    ASSERT_TRUE(qx_succeeded(qx_log_set_destination("msg://127.0.0.1")));
    // Waiting for the collector would cost 2 s per line.
    auto start = Clock::now();
    // If each line waited 2 s, the 50 lines would take 100 s; the limit of 1500 ms covers all of
    // them together.
    for (int i = 0; i < 50; ++i)
        QX_LOG(QX_LOG_CAT_MAIN, 0, "line %d", i);
    EXPECT_LT(Clock::now() - start, 1500ms);
    // The shut-down cuts the pending connect short as well.
    start = Clock::now();
    // Stopped here rather than left to TearDown, so that the time can be measured while the
    // collector is still stuck.
    runtime_.stop();
    EXPECT_LT(Clock::now() - start, 5s);
}

} // namespace
