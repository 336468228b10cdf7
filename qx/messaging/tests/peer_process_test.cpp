// Two processes with a transport each: connect and disconnect call-backs,
// one connection used both ways, reconnects, and dead peers. The peer is
// forked before this process starts its runtime.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include "msg_test_util.h"

using namespace msg_test;

namespace {

constexpr std::uint32_t kPort = 3;

// The forked peer: listens, echoes every message on port 3 back over the
// connection it came on, and reports its call-backs ('C', 'D') on a pipe.
// Its value is the exit status; it returns so that its runtime and root
// are cleaned up.
int run_peer(std::uint16_t listen_port, int report_fd, int quit_fd)
{
    static int report = report_fd;
    Runtime runtime;
    if (!runtime.started())
        return 2;
    struct Echo {
        static qx_result receive(void*, std::uint32_t ipv4, std::uint16_t port, std::uint32_t size1,
                                 void* data1, std::uint32_t, qx_memtype, void*, void*, qx_result)
        {
            static qx_messaging_async_handle handle;
            handle = {
                nullptr,
                [](int, void*, std::uint32_t, qx_memtype, void* buffer) { qx_messaging_deallocate(buffer); },
                nullptr};
            // data1 is a messaging buffer: it goes back without a copy.
            if (qx_failed(qx_messaging_send_message_ex(ipv4, port, kPort, 2, QX_MEMTYPE_MESSAGING, size1,
                                                       data1, QX_MEMTYPE_PROCESS, 0, nullptr, &handle)))
                return qx_success();
            return qx_success(QX_MESSAGING_KEEP_DATA1);
        }
        static void connected(void*, std::uint32_t) { (void)!write(report, "C", 1); }
        static void disconnected(void*, std::uint32_t) { (void)!write(report, "D", 1); }
    };
    qx_messaging_register_callbacks(kPort, nullptr, Echo::receive, Echo::connected, Echo::disconnected,
                                    nullptr);
    qx_messaging_address list[] = {{qx_address_type_tcpv4, 0, listen_port}, {qx_address_type_end, 0, 0}};
    if (qx_failed(qx_messaging_listen_enable(list)))
        return 3;
    (void)!write(report, "L", 1);
    char byte;
    while (read(quit_fd, &byte, 1) > 0) {
    }
    runtime.stop();
    return 0;
}

class PeerProcessTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        port_ = free_port();
        int report[2], quit[2];
        ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(quit, O_CLOEXEC), 0);
        child_ = fork();
        ASSERT_GE(child_, 0);
        if (child_ == 0) {
            close(report[0]);
            close(quit[1]);
            // The peer's root lands in a folder this side removes, even
            // when the test kills the peer.
            setenv("TMPDIR", peer_scratch_.path().c_str(), 1);
            _exit(run_peer(port_, report[1], quit[0]));
        }
        close(report[1]);
        close(quit[0]);
        report_fd_ = report[0];
        quit_fd_ = quit[1];
        ASSERT_EQ(next_report(), 'L');
        runtime_ = std::make_unique<Runtime>();
        ASSERT_TRUE(runtime_->started());
        ASSERT_TRUE(qx_succeeded(inbox_.register_on(kPort)));
    }
    void TearDown() override
    {
        runtime_.reset();
        close(quit_fd_);
        if (child_ > 0) {
            int status = 0;
            if (!stopped_child_) {
                waitpid(child_, &status, 0);
                EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
            } else {
                kill(child_, SIGKILL);
                waitpid(child_, &status, 0);
            }
        }
        close(report_fd_);
    }

    // The peer's next report, or 0 after 10 s.
    char next_report()
    {
        pollfd entry{report_fd_, POLLIN, 0};
        char byte = 0;
        if (poll(&entry, 1, 10000) == 1 && read(report_fd_, &byte, 1) == 1)
            return byte;
        return 0;
    }

    // Sends `text` and waits for its echo.
    void round_trip(const std::string& text)
    {
        std::size_t before = 0;
        {
            std::lock_guard guard(inbox_.mutex);
            before = inbox_.messages.size();
        }
        ASSERT_TRUE(qx_succeeded(send_sync(port_, kPort, 2, text_bytes(text))));
        ASSERT_TRUE(inbox_.wait_for([&](Inbox& i) { return i.messages.size() == before + 1; }));
        EXPECT_EQ(inbox_.messages.back().data1, text_bytes(text));
    }

    talvek::testing::TempRoot peer_scratch_;
    Inbox inbox_;
    std::unique_ptr<Runtime> runtime_;
    std::uint16_t port_ = 0;
    pid_t child_ = -1;
    int report_fd_ = -1;
    int quit_fd_ = -1;
    bool stopped_child_ = false;
};

TEST_F(PeerProcessTest, OneConnectionBothWaysWithCallbacksAndReconnect)
{
    // This side does not listen: the echo can only come back on the same connection.
    round_trip("first");
    EXPECT_EQ(next_report(), 'C');
    ASSERT_TRUE(inbox_.wait_for([](Inbox& i) { return i.connects.size() == 1; }));
    EXPECT_EQ(inbox_.connects[0], kLoopback);
    round_trip("second");
    qx_messaging_peer_stats stats{};
    ASSERT_TRUE(qx_succeeded(qx_messaging_get_peer_stats(kLoopback, &stats)));
    EXPECT_EQ(stats.messages_sent, 2u);
    EXPECT_EQ(stats.messages_received, 2u);

    ASSERT_TRUE(qx_succeeded(qx_messaging_disconnect_peer(kLoopback)));
    EXPECT_EQ(next_report(), 'D');
    ASSERT_TRUE(inbox_.wait_for([](Inbox& i) { return i.disconnects.size() == 1; }));
    qx_result r = qx_messaging_get_peer_stats(kLoopback, &stats);
    EXPECT_TRUE(qx_is_code(r, QX_CODE_NOT_FOUND));

    // A new pair: connect call-backs again on both sides, fresh statistics.
    round_trip("third");
    EXPECT_EQ(next_report(), 'C');
    ASSERT_TRUE(inbox_.wait_for([](Inbox& i) { return i.connects.size() == 2; }));
    ASSERT_TRUE(qx_succeeded(qx_messaging_get_peer_stats(kLoopback, &stats)));
    EXPECT_EQ(stats.messages_sent, 1u);
    std::lock_guard guard(inbox_.mutex);
    EXPECT_EQ(inbox_.disconnects.size(), 1u);
}

TEST_F(PeerProcessTest, KilledPeerIsReportedAndNoLongerReachable)
{
    round_trip("hello");
    ASSERT_TRUE(inbox_.wait_for([](Inbox& i) { return i.connects.size() == 1; }));
    stopped_child_ = true;
    kill(child_, SIGKILL);
    ASSERT_TRUE(inbox_.wait_for([](Inbox& i) { return i.disconnects.size() == 1; }));
    waitpid(child_, nullptr, 0);
    child_ = -1;
    qx_result r = send_sync(port_, kPort, 2, text_bytes("anyone?"));
    EXPECT_TRUE(qx_failed(r));
    EXPECT_TRUE(qx_is_code(r, QX_CODE_CONNECTION_REFUSED));
}

TEST_F(PeerProcessTest, NegotiatedTimeoutKeepsAnIdlePairAndDropsAFrozenPeer)
{
    round_trip("hello");
    qx_time timeout = ms(2500);
    qx_messaging_set_disconnect_detection_timeout(kLoopback, &timeout);
    // The peer now pings every second: an idle pair survives well past 2.5 s.
    std::this_thread::sleep_for(4500ms);
    {
        std::lock_guard guard(inbox_.mutex);
        EXPECT_TRUE(inbox_.disconnects.empty());
    }
    qx_messaging_peer_stats stats{};
    ASSERT_TRUE(qx_succeeded(qx_messaging_get_peer_stats(kLoopback, &stats)));
    EXPECT_GE(stats.messages_received, 1u + 1 + 3); // echo, confirmation, pings
    // A frozen peer stops pinging: dropped after about 2.5 s, not 30.
    stopped_child_ = true;
    kill(child_, SIGSTOP);
    EXPECT_TRUE(inbox_.wait_for([](Inbox& i) { return i.disconnects.size() == 1; }, 10s));
}

} // namespace
