// The Unix request helper, both ends: requests served while idle, slow and
// non-reading peers sit on the same node, peers of another uid refused, a
// uid's bound, and clients that keep their deadline against a silent server.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "plain_user.h"
#include "platform/unix_listener.h"
#include "platform/unix_request.h"
#include "platform/unix_server.h"

namespace {

using namespace std::chrono_literals;
using talvek::UnixClock;
using talvek::UnixConnection;
using talvek::UnixServer;
using talvek::UnixServerOptions;

// The test protocol: a u32 length (host order) and that many bytes; the
// answer is the same bytes back.
std::vector<std::uint8_t> request_of(const std::string& text)
{
    std::vector<std::uint8_t> bytes(4 + text.size());
    const auto size = static_cast<std::uint32_t>(text.size());
    std::memcpy(bytes.data(), &size, 4);
    std::memcpy(bytes.data() + 4, text.data(), text.size());
    return bytes;
}

std::ptrdiff_t measure(std::span<const std::uint8_t> head)
{
    if (head.size() < 4)
        return 0;
    std::uint32_t size = 0;
    std::memcpy(&size, head.data(), 4);
    return size > 4096 ? -1 : static_cast<std::ptrdiff_t>(4 + size);
}

// What a client meets on a connection the server closed without an answer.
bool cut_off(int answer)
{
    return answer == talvek::kUnixClosedEarly || answer == ECONNRESET || answer == EPIPE;
}

class UnixServerTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char folder[] = "/tmp/talvek-unix-server-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        path_ = folder_ + "/node.sock";
        int error = 0;
        listener_ = talvek::listen_on_unix_node(path_, 0666, 128, false, &error);
        ASSERT_GE(listener_, 0) << std::strerror(error);
    }
    void TearDown() override
    {
        server_.stop();
        close(listener_);
        std::filesystem::remove_all(folder_);
    }

    // Serves echo requests; `hook` runs first on each.
    void serve(UnixServerOptions options,
               std::function<void(UnixConnection&, std::span<const std::uint8_t>)> hook = {})
    {
        auto handler = [this, hook](UnixConnection& c, std::span<const std::uint8_t> request) {
            ++handled_;
            if (hook)
                hook(c, request);
            if (measure(request) <= 0 || request.size() != static_cast<std::size_t>(measure(request)))
                return;
            c.send_all(request);
        };
        ASSERT_EQ(server_.start({listener_}, options, handler, measure), 0);
    }

    // One echo request with its own deadline; 0 or the failure.
    int ask(const std::string& text, std::chrono::milliseconds deadline = 5s)
    {
        UnixConnection c;
        if (int error = c.connect(path_, UnixClock::now() + deadline); error != 0)
            return error;
        const auto request = request_of(text);
        if (int error = c.send_all(request); error != 0)
            return error;
        std::vector<std::uint8_t> reply(request.size());
        if (int error = c.read_all(reply); error != 0)
            return error;
        return reply == request ? 0 : EPROTO;
    }

    UnixConnection open_idle()
    {
        UnixConnection c;
        EXPECT_EQ(c.connect(path_, UnixClock::now() + 5s), 0);
        return c;
    }

    std::string folder_;
    std::string path_;
    int listener_ = -1;
    UnixServer server_;
    std::atomic<int> handled_{0};
};

TEST_F(UnixServerTest, AnswersRequestsAndServesSeveralAtOnce)
{
    // Each handler waits until three are in: one worker at a time would never get there.
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    UnixServerOptions options;
    options.workers = 3;
    serve(options, [&](UnixConnection& c, std::span<const std::uint8_t>) {
        uid_t uid = 1;
        EXPECT_EQ(c.peer_uid(&uid), 0);
        EXPECT_EQ(uid, getuid());
        std::unique_lock guard(m);
        ++inside;
        cv.notify_all();
        EXPECT_TRUE(cv.wait_for(guard, 10s, [&] { return inside >= 3; }));
    });
    std::vector<std::thread> clients;
    std::atomic<int> answered{0};
    for (int i = 0; i < 3; ++i)
        clients.emplace_back([&, i] { answered += ask("call " + std::to_string(i), 20s) == 0; });
    for (auto& t : clients)
        t.join();
    EXPECT_EQ(answered.load(), 3);
}

// Peers that hold a connection without finishing a request sit in the
// waiting room: with a single worker, a request still goes through at once,
// long before their own deadlines end.
struct StallingPeer {
    const char* name;
    std::size_t bytes_sent; // of a request announcing 100 bytes
};

void PrintTo(const StallingPeer& peer, std::ostream* out)
{
    *out << peer.name;
}

class StallingPeers : public UnixServerTest, public ::testing::WithParamInterface<StallingPeer> {};

TEST_P(StallingPeers, CostOtherCallersNothing)
{
    UnixServerOptions options;
    options.workers = 1;
    options.first_byte_deadline = 60s;
    options.request_deadline = 60s;
    serve(options);
    std::vector<UnixConnection> peers;
    auto announce = request_of(std::string(100, 'x'));
    for (int i = 0; i < 20; ++i) {
        peers.push_back(open_idle());
        ASSERT_EQ(peers.back().send_all(std::span(announce).first(GetParam().bytes_sent)), 0);
    }
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(ask("past the stalled peers", 3s), 0);
    EXPECT_EQ(handled_.load(), 5);
}

INSTANTIATE_TEST_SUITE_P(Peers, StallingPeers,
                         ::testing::Values(StallingPeer{"Idle", 0}, StallingPeer{"HalfHeader", 2},
                                           StallingPeer{"HalfRequest", 54}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UnixServerTest, PeersThatStallAreCutOffAtTheirDeadline)
{
    UnixServerOptions options;
    options.first_byte_deadline = 200ms;
    options.request_deadline = 400ms;
    serve(options);
    UnixConnection idle = open_idle();
    UnixConnection half = open_idle();
    auto request = request_of(std::string(100, 'x'));
    ASSERT_EQ(half.send_all(std::span(request).first(50)), 0);
    for (UnixConnection* c : {&idle, &half}) {
        c->set_deadline(UnixClock::now() + 10s);
        std::uint8_t byte = 0;
        EXPECT_TRUE(cut_off(c->read_all(std::span(&byte, 1))));
    }
    EXPECT_EQ(handled_.load(), 0);
}

TEST_F(UnixServerTest, APeerThatNeverReadsHoldsOnlyItsOwnWorkerUntilTheDeadline)
{
    UnixServerOptions options;
    options.workers = 2;
    options.transfer_deadline = 500ms;
    std::atomic<int> big_answer{-2};
    serve(options, [&](UnixConnection& c, std::span<const std::uint8_t> request) {
        if (std::vector<std::uint8_t>(request.begin(), request.end()) != request_of("a lot"))
            return;
        std::vector<std::uint8_t> lot(16 << 20);
        big_answer = c.send_all(lot);
    });
    UnixConnection reader_never = open_idle();
    ASSERT_EQ(reader_never.send_all(request_of("a lot")), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(ask("meanwhile", 3s), 0);
    server_.stop();
    EXPECT_EQ(big_answer.load(), ETIMEDOUT);
}

// A child process of uid 65534 asks; its exit status is what it met.
int ask_as_nobody(const std::string& path)
{
    return talvek::testing::run_as_plain_user([&] {
        UnixConnection c;
        if (c.connect(path, UnixClock::now() + 5s) != 0)
            return 101;
        std::uint8_t answer[4] = {};
        const int sent = c.send_all(request_of("may I"));
        const int got = c.read_all(answer);
        if (got == talvek::kUnixClosedEarly)
            return sent == 0 ? 102 : 103;
        std::uint32_t word = 0;
        std::memcpy(&word, answer, 4);
        return got == 0 && word == EPERM ? 0 : 104;
    });
}

TEST_F(UnixServerTest, RefusesAnotherUidWithTheRefusalsAnswer)
{
    if (getuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    std::atomic<uid_t> refused{0};
    auto refuse = [&](UnixConnection& c, uid_t uid) {
        refused = uid;
        std::uint32_t word = EPERM;
        EXPECT_EQ(c.send_all(std::span(reinterpret_cast<const std::uint8_t*>(&word), 4)), 0);
    };
    ASSERT_EQ(server_.start(
                  {listener_}, UnixServerOptions{},
                  [&](UnixConnection&, std::span<const std::uint8_t>) { ++handled_; }, measure, refuse),
              0);
    // The folder is open to others, so only the server's own check stands in the way.
    ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
    EXPECT_EQ(ask_as_nobody(path_), 0);
    EXPECT_EQ(refused.load(), 65534u);
    EXPECT_EQ(handled_.load(), 0);
}

TEST_F(UnixServerTest, AUidAtItsBoundGivesUpItsOldestWaitingConnection)
{
    UnixServerOptions options;
    options.per_uid = 3;
    options.first_byte_deadline = 60s;
    serve(options);
    std::vector<UnixConnection> idle;
    for (int i = 0; i < 3; ++i)
        idle.push_back(open_idle());
    // Let the room take all three before the caller comes.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ask("room for me", 3s), 0);
    idle.front().set_deadline(UnixClock::now() + 5s);
    std::uint8_t byte = 0;
    EXPECT_TRUE(cut_off(idle.front().read_all(std::span(&byte, 1))));
}

// The process's open descriptors (the one counting them left out).
int open_descriptors()
{
    const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<int>(std::distance(begin(entries), end(entries))) - 1;
}

// With every descriptor taken, an idle peer makes room for a caller at once
// instead of the caller waiting in the backlog until a peer's deadline.
TEST_F(UnixServerTest, OutOfDescriptorsAnIdlePeerMakesRoomForACaller)
{
    UnixServerOptions options;
    options.first_byte_deadline = 60s; // no idle peer leaves by its deadline meanwhile
    options.request_deadline = 60s;
    options.per_uid = 1000;
    serve(options);
    constexpr int kIdle = 20;
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int base = open_descriptors();
    // Room for the idle peers (both ends) and a few more, which the test
    // takes itself below: what else the process holds does not matter.
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(base + 2 * kIdle + 4);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<UnixConnection> idle;
    for (int i = 0; i < kIdle; ++i)
        idle.push_back(open_idle());
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (open_descriptors() < base + 2 * kIdle && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_GE(open_descriptors(), base + 2 * kIdle) << "the server accepted every idle peer";
    // Take every descriptor left, then give back one for the caller's own end.
    std::vector<int> taken;
    for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0;
         fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
        taken.push_back(fd);
    ASSERT_EQ(errno, EMFILE);
    ASSERT_FALSE(taken.empty());
    ::close(taken.back());
    taken.pop_back();
    const int answer = ask("past the idle peers");
    for (int fd : taken)
        ::close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(handled_.load(), 1);
    // The oldest idle peer gave its descriptor.
    idle.front().set_deadline(UnixClock::now() + 5s);
    std::uint8_t byte = 0;
    EXPECT_TRUE(cut_off(idle.front().read_all(std::span(&byte, 1))));
}

TEST_F(UnixServerTest, AUidWhoseConnectionsAreAllInServiceGetsNoMore)
{
    UnixServerOptions options;
    options.per_uid = 2;
    options.workers = 2;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    serve(options, [&](UnixConnection&, std::span<const std::uint8_t>) {
        std::unique_lock guard(m);
        cv.wait_for(guard, 10s, [&] { return release; });
    });
    std::vector<std::thread> busy;
    for (int i = 0; i < 2; ++i)
        busy.emplace_back([&] { EXPECT_EQ(ask("held", 20s), 0); });
    while (handled_.load() < 2)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(cut_off(ask("one too many", 3s)));
    {
        std::lock_guard guard(m);
        release = true;
    }
    cv.notify_all();
    for (auto& t : busy)
        t.join();
    EXPECT_EQ(ask("after", 3s), 0);
}

// Clients keep their deadline whatever the server does.
TEST_F(UnixServerTest, ClientsKeepTheirDeadline)
{
    // Accepted by the kernel, never served: the answer never comes.
    UnixConnection c;
    ASSERT_EQ(c.connect(path_, UnixClock::now() + 300ms), 0);
    ASSERT_EQ(c.send_all(request_of("anyone?")), 0);
    std::uint8_t byte = 0;
    EXPECT_EQ(c.read_all(std::span(&byte, 1)), ETIMEDOUT);

    // A node whose backlog is full: the connect gives up at its deadline.
    const std::string full = folder_ + "/full.sock";
    int error = 0;
    const int listener = talvek::listen_on_unix_node(full, 0600, 0, false, &error);
    ASSERT_GE(listener, 0);
    std::vector<UnixConnection> queued;
    int last = 0;
    for (int i = 0; i < 8 && last == 0; ++i) {
        queued.emplace_back();
        last = queued.back().connect(full, UnixClock::now() + 200ms);
    }
    EXPECT_EQ(last, ETIMEDOUT);
    close(listener);

    // Nobody there.
    UnixConnection none;
    EXPECT_EQ(none.connect(folder_ + "/none.sock", UnixClock::now() + 1s), ENOENT);
}

} // namespace
