// Listeners under pressure: running out of descriptors, in a child process
// whose descriptor limit is lowered, must not end the listener.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "msg_test_util.h"

using namespace msg_test;

namespace {

constexpr std::uint32_t kPort = 3;

enum ChildStatus {
    kOk = 0,
    kNoRuntime,
    kNoListener,
    kNotExhausted,
    kNoConnect,
    kQueuedNeverTaken,
    kNewNeverTaken,
};

// Listens, uses up every descriptor, lets one client connect while accept
// has none, then frees them: the waiting client and a new one are served.
int exhaust_descriptors_and_recover()
{
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 256);
    setrlimit(RLIMIT_NOFILE, &limit);

    // The inbox outlives the runtime: the transport's threads call it until
    // the runtime stops.
    Inbox inbox;
    Runtime runtime;
    if (!runtime.started())
        return kNoRuntime;
    inbox.register_on(kPort);
    const std::uint16_t port = free_port();
    qx_messaging_address list[] = {{qx_address_type_tcpv4, 0, port}, {qx_address_type_end, 0, 0}};
    if (qx_failed(qx_messaging_listen_enable(list)))
        return kNoListener;

    // UBSan checks a virtual call's type through a pipe, which fails when no
    // descriptor is left: one error line (a refused address) beforehand
    // puts the log's call in its cache.
    qx_messaging_address bad[] = {{7, 0, 0}, {qx_address_type_end, 0, 0}};
    qx_messaging_listen_enable(bad);

    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;)
        fillers.push_back(fd);
    if (errno != EMFILE || fillers.empty())
        return kNotExhausted;
    close(fillers.back()); // the client's own descriptor
    fillers.pop_back();
    RawConnection waiting = RawConnection::connect_to(port);
    if (!waiting.valid())
        return kNoConnect;
    // The listener meets EMFILE now (more than once).
    std::this_thread::sleep_for(500ms);
    for (int fd : fillers)
        close(fd);

    const bool queued_taken = waiting.write_all(frame(kPort, 0, 0, text_bytes("waited"))) &&
                              inbox.wait_for([](Inbox& i) { return i.messages.size() == 1; }, 5s);
    if (!queued_taken)
        return kQueuedNeverTaken;
    RawConnection fresh = RawConnection::connect_to(port);
    const bool fresh_taken = fresh.write_all(frame(kPort, 0, 0, text_bytes("new"))) &&
                             inbox.wait_for([](Inbox& i) { return i.messages.size() == 2; }, 5s);
    return fresh_taken ? kOk : kNewNeverTaken;
}

TEST(MessagingListener, AcceptsAgainOnceDescriptorsAreFree)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        _exit(exhaust_descriptors_and_recover());
    int status = 0;
    bool ended = eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 60s);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    ASSERT_TRUE(ended);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), kOk);
}

// A server whose descriptors are all held by connections of clients that
// then go away: their descriptors must come back, so that the next client
// is served. The clients run in the test process.
int serve_few_descriptors(int report_fd, int quit_fd)
{
    static int report = report_fd;
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 64);
    setrlimit(RLIMIT_NOFILE, &limit);

    Runtime runtime;
    if (!runtime.started())
        return kNoRuntime;
    qx_messaging_register_callbacks(
        kPort, nullptr,
        [](void*, std::uint32_t, std::uint16_t, std::uint32_t, void*, std::uint32_t, qx_memtype, void*, void*,
           qx_result) {
            (void)!write(report, "M", 1);
            return qx_success();
        },
        nullptr, nullptr, nullptr);
    const std::uint16_t port = free_port();
    qx_messaging_address list[] = {{qx_address_type_tcpv4, 0, port}, {qx_address_type_end, 0, 0}};
    if (qx_failed(qx_messaging_listen_enable(list)))
        return kNoListener;
    qx_messaging_address bad[] = {{7, 0, 0}, {qx_address_type_end, 0, 0}};
    qx_messaging_listen_enable(bad); // see above: fills UBSan's cache
    (void)!write(report, &port, sizeof port);
    char byte;
    while (read(quit_fd, &byte, 1) > 0) {
    }
    return kOk;
}

TEST(MessagingListener, DescriptorsOfClientsGoneServeTheNextClient)
{
    int report[2], quit[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(quit, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(report[0]);
        close(quit[1]);
        _exit(serve_few_descriptors(report[1], quit[0]));
    }
    close(report[1]);
    close(quit[0]);
    auto hear = [&](void* out, std::size_t size) {
        pollfd entry{report[0], POLLIN, 0};
        return poll(&entry, 1, 10000) == 1 && read(report[0], out, size) == static_cast<ssize_t>(size);
    };
    std::uint16_t port = 0;
    bool heard_port = hear(&port, sizeof port);
    if (heard_port) {
        {
            // More clients than the server has descriptors; then they all go.
            std::vector<RawConnection> clients;
            for (int i = 0; i < 100; ++i)
                clients.push_back(RawConnection::connect_to(port));
            std::this_thread::sleep_for(500ms);
        }
        std::this_thread::sleep_for(500ms);
        RawConnection next = RawConnection::connect_to(port);
        char byte = 0;
        EXPECT_TRUE(next.write_all(frame(kPort, 0, 0, text_bytes("next"))) && hear(&byte, 1) && byte == 'M');
    }
    close(quit[1]);
    int status = 0;
    bool ended = eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, 30s);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
    }
    close(report[0]);
    ASSERT_TRUE(heard_port);
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == kOk) << status;
}

} // namespace
