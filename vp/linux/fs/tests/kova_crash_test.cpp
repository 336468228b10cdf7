// kova killed under a mounted pool (kill -9): what its callers see. A call
// kova has taken and not answered, or one still waiting in the kernel's queue
// for kova to take it, fails with ECONNABORTED (ECANCELED when the kernel had
// handed it to a ring entry kova had not taken it from); every call after
// the connection's end, on the open file or the mount, fails with ENOTCONN.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>

#include <atomic>
#include <set>
#include <sstream>

#include "kova_fixture.h"

namespace talvek::kova::test {
namespace {

// Whether a thread of process `pid` sleeps in a write of `path`: the system
// call with its descriptor, read back from /proc.
bool sleeps_writing(pid_t pid, const std::string& path)
{
    static const std::set<long> kWrites = {SYS_write, SYS_pwrite64, SYS_writev, SYS_pwritev, SYS_pwritev2};
    const std::string process = "/proc/" + std::to_string(pid);
    std::error_code ignored;
    for (const auto& task : std::filesystem::directory_iterator(process + "/task", ignored)) {
        std::ifstream in(task.path() / "syscall");
        long number = -1;
        std::string fd;
        if (!(in >> number >> fd) || kWrites.count(number) == 0)
            continue;
        const std::string link = process + "/fd/" + std::to_string(std::stol(fd, nullptr, 16));
        if (std::filesystem::read_symlink(link, ignored) == path)
            return true;
    }
    return false;
}

std::string contents_of(const std::string& path)
{
    std::stringstream text;
    text << std::ifstream(path).rdbuf();
    return text.str();
}

// The road through kova: its requests are what the crash cuts.
class KovaCrash : public KovaProcess {
  protected:
    bool passthrough() const override { return false; }
    // Starts a write of the open file on a thread of its own; its errno is
    // `in_flight` once the thread is joined.
    void start_writer(int fd)
    {
        writer_ = std::thread([this, fd] { in_flight = write(fd, "during", 6) < 0 ? errno : 0; });
    }
    void expect_no_connection_after(int fd, const std::string& point)
    {
        ASSERT_TRUE(eventually([&] { return connection_ended(point); }));
        EXPECT_EQ(write(fd, "after", 5), -1);
        EXPECT_EQ(errno, ENOTCONN);
    }
    void TearDown() override
    {
        if (writer_.joinable()) {
            stop(SIGKILL);
            writer_.join();
        }
        KovaProcess::TearDown();
    }

    std::thread writer_;
    int in_flight = 0;
};

// Stopped, kova takes no request: the write (write-only: sent as it is, with
// no request before it) waits in the kernel's queue.
TEST_F(KovaCrash, AWriteKovaHasNotTakenIsAbortedAndLaterCallsFindNoConnection)
{
    Member& a = member(8);
    const std::string point = mount_point();
    ASSERT_EQ(send(outline({&a}), point), 0u);
    const int fd = open((point + "/w.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(write(fd, "before", 6), 6);

    ASSERT_EQ(kill(pid_, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid_, &status, WUNTRACED), pid_);
    ASSERT_TRUE(WIFSTOPPED(status));
    start_writer(fd);
    ASSERT_TRUE(eventually([&] { return sleeps_writing(getpid(), point + "/w.txt"); }));
    ASSERT_TRUE(stop(SIGKILL).has_value());
    writer_.join();

    // Over io_uring the kernel had handed the write to a ring entry of the
    // stopped kova, and ends it so when kova's rings go; the connection ends
    // after them.
    EXPECT_EQ(in_flight, requests_over_ring() ? ECANCELED : ECONNABORTED);
    expect_no_connection_after(fd, point);
    close(fd);
    EXPECT_EQ(contents_of(a.at("w.txt")), "before") << "what was written before the crash is whole";
}

// The member frozen, kova's worker waits inside the member's write with the
// request taken.
TEST_F(KovaCrash, AWriteKovaHasTakenIsAborted)
{
    LoopExt4 ext4(root_->join("ext4.img"), root_->join("members/ext4"));
    ASSERT_TRUE(ext4.mounted());
    vpcore_pool_outline o = outline({});
    vpcore_member_outline mo;
    mo.guid = numbered(1);
    mo.mount_path = ext4.path();
    mo.priority = 1;
    o.members.push_back(mo);
    const std::string point = mount_point();
    ASSERT_EQ(send(o, point), 0u);
    const int fd = open((point + "/w.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(write(fd, "before", 6), 6);

    const int member = open(ext4.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(member, 0) << errno;
    ASSERT_EQ(ioctl(member, FIFREEZE, 0), 0) << errno;
    start_writer(fd);
    const bool taken = eventually([&] { return sleeps_writing(pid_, ext4.at("w.txt")); });
    ASSERT_EQ(kill(pid_, SIGKILL), 0);
    // The worker dies once its member write returns, and kova's end aborts the connection.
    EXPECT_EQ(ioctl(member, FITHAW, 0), 0) << errno;
    close(member);
    ASSERT_TRUE(taken) << "kova never took the write";
    ASSERT_TRUE(stop(SIGKILL).has_value());
    writer_.join();

    EXPECT_EQ(in_flight, ECONNABORTED);
    expect_no_connection_after(fd, point);
    close(fd);
}

} // namespace
} // namespace talvek::kova::test
