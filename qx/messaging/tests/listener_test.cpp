// Listeners under pressure: running out of descriptors, in a child process
// whose descriptor limit is lowered, must not end the listener.
#include <fcntl.h>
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

    Runtime runtime;
    if (!runtime.started())
        return kNoRuntime;
    Inbox inbox;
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

} // namespace
