// Clients and servers in separate processes. Children are forked before
// this process starts its runtime, and each starts its own; they talk to
// the test through pipes.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <functional>

#include "rpc_fixture.h"

namespace rpc_test {
namespace {

class Child {
  public:
    // `role(in, out)` runs in the child; its value is the exit status.
    explicit Child(const std::function<int(int, int)>& role)
    {
        wait_single_threaded();
        int down[2], up[2];
        if (pipe2(down, O_CLOEXEC) != 0 || pipe2(up, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(down[1]);
            close(up[0]);
            _exit(role(down[0], up[1]));
        }
        close(down[0]);
        close(up[1]);
        to_ = down[1];
        from_ = up[0];
    }
    ~Child()
    {
        close(to_);
        close(from_);
        if (pid_ > 0 && exit_status() < 0)
            kill(pid_, SIGKILL);
    }
    bool started() const { return pid_ > 0; }
    void tell(std::uint32_t value) { ASSERT_EQ(write(to_, &value, sizeof value), 4); }
    // The child's next report; QX_RESULT_INVALID when none comes in time.
    std::uint32_t hear(int timeout_ms = 30000) { return receive(from_, timeout_ms); }
    // Waits for the child's end (at most 30 s); its exit status, or -1.
    int exit_status()
    {
        if (reaped_ >= 0 || pid_ <= 0)
            return reaped_;
        for (int i = 0; i < 3000; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
                return reaped_;
            }
            usleep(10000);
        }
        return -1;
    }

    static std::uint32_t receive(int fd, int timeout_ms = 30000)
    {
        pollfd p{fd, POLLIN, 0};
        std::uint32_t value = QX_RESULT_INVALID;
        if (poll(&p, 1, timeout_ms) != 1 || read(fd, &value, sizeof value) != 4)
            return QX_RESULT_INVALID;
        return value;
    }
    static void send(int fd, std::uint32_t value) { (void)!write(fd, &value, sizeof value); }

  private:
    static int count_threads()
    {
        int threads = 0;
        if (DIR* tasks = opendir("/proc/self/task")) {
            while (dirent* entry = readdir(tasks))
                threads += entry->d_name[0] != '.';
            closedir(tasks);
        }
        return threads;
    }
    // Threads of an earlier test's runtime may still be leaving: a child
    // forked next to them could inherit a lock one of them held. Waits
    // until the count has stayed the same for 100 ms (a sanitizer keeps a
    // thread of its own).
    static void wait_single_threaded()
    {
        int last = count_threads();
        for (int stable = 0, i = 0; stable < 10 && i < 500; ++i) {
            usleep(10000);
            int now = count_threads();
            stable = now == last ? stable + 1 : 0;
            last = now;
        }
    }

    pid_t pid_ = -1;
    int to_ = -1;
    int from_ = -1;
    int reaped_ = -1;
};

TEST(RpcProcesses, ServerInAnotherProcess)
{
    const std::uint16_t port = free_port();
    Child server_process([port](int in, int out) {
        Runtime runtime;
        Server server(port);
        Child::send(out, server.result());
        Child::receive(in, 60000); // until told to stop
        server.stop();
        return 0;
    });
    ASSERT_TRUE(server_process.started());
    ASSERT_EQ(server_process.hear(), qx_success());

    Runtime runtime;
    ASSERT_TRUE(runtime.started());
    {
        Client client(port);
        for (std::size_t size : {std::size_t{100}, std::size_t{1} << 20}) {
            Bytes in1 = pattern(size, 1), in2 = pattern(size, 2), out1, out2;
            EXPECT_EQ(client.call(kEcho, in1, in2, &out1, &out2), qx_success());
            EXPECT_EQ(out1, in1);
            EXPECT_EQ(out2, in2);
        }
        EXPECT_TRUE(is_code(client.call(kFail, {}, {}), QX_CODE_SERVER_MARSHALING));
        Bytes out;
        EXPECT_EQ(client.call(kEcho, {1, 2, 3}, {}, &out), qx_success());
        EXPECT_EQ(out, (Bytes{1, 2, 3}));

        server_process.tell(0);
        EXPECT_EQ(server_process.exit_status(), 0);
        // The server is gone: refused at once, or lost after queueing.
        qx_result r = client.call(kEcho, {1}, {}, &out, nullptr, 1000);
        EXPECT_TRUE(is_code(r, QX_CODE_CONNECTION_REFUSED) || is_code(r, QX_CODE_WAIT_TIMED_OUT))
            << std::hex << r;
    }
}

// Two client processes whose calls carry the same sequence numbers: a
// failing call of one must neither complete nor cut off the other's call.
TEST(RpcProcesses, MarshalingFailureReachesOnlyItsCaller)
{
    const std::uint16_t port = free_port();
    enum : std::uint32_t { kGo = 1 };
    Child a([port](int in, int out) {
        Runtime runtime;
        Client client(port);
        Child::receive(in);
        Bytes echoed;
        Child::send(out, client.call(kEcho, {7}, {}, &echoed)); // sequence 0
        Child::receive(in);
        Child::send(out, client.call(kFail, {1}, {}, nullptr, nullptr, 5000)); // sequence 1
        Child::receive(in);
        return 0;
    });
    Child b([port](int in, int out) {
        Runtime runtime;
        Client client(port);
        Child::receive(in);
        Bytes echoed;
        Child::send(out, client.call(kEcho, {8}, {}, &echoed)); // sequence 0
        Bytes gated;
        qx_result r = client.call(kGated, pattern(40, 4), {}, &gated, nullptr, 20000); // sequence 1
        Child::send(out, r);
        Child::send(out, gated == pattern(40, 4) ? 1u : 0u);
        Child::receive(in);
        return 0;
    });
    ASSERT_TRUE(a.started() && b.started());

    Runtime runtime;
    ASSERT_TRUE(runtime.started());
    Server server(port);
    ASSERT_EQ(server.result(), qx_success());
    // A connects first, then B: B's connection is the newer one.
    a.tell(kGo);
    ASSERT_EQ(a.hear(), qx_success());
    b.tell(kGo);
    ASSERT_EQ(b.hear(), qx_success());
    ASSERT_TRUE(server.state.wait_gated_inside(1));

    a.tell(kGo);
    std::uint32_t a_result = a.hear();
    EXPECT_TRUE(is_code(a_result, QX_CODE_SERVER_MARSHALING)) << std::hex << a_result;

    server.state.open_gate();
    std::uint32_t b_result = b.hear();
    EXPECT_EQ(b_result, qx_success()) << std::hex << b_result;
    EXPECT_EQ(b.hear(), 1u);

    a.tell(kGo);
    b.tell(kGo);
    EXPECT_EQ(a.exit_status(), 0);
    EXPECT_EQ(b.exit_status(), 0);
}

} // namespace
} // namespace rpc_test
