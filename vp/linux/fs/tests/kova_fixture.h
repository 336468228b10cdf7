// kova as a real process in a private root, with tmpfs members and mount
// points of its own; teardown leaves no mount and no process behind.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kova_testing/kova_client.h"
#include "platform/paths.h"
#include "private_mounts.h"
#include "temp_root.h"
#include "vfs2cp/qx_vfs2cp_fs.h"
#include "vfs2cp/qx_vfs2cp_mount.h"
#include "vpcore/vpcore_registry.h"

extern char** environ;

namespace talvek::kova::test {

using namespace std::chrono_literals;

inline QXGUID numbered(std::uint8_t n)
{
    QXGUID g;
    std::memset(g.bytes, n, sizeof g.bytes);
    return g;
}

// The mountinfo lines of fuse.kova mounts.
// Bytes at an offset of an open file, as many as it gives.
inline std::string read_at(int fd, std::size_t length, off_t offset)
{
    std::string out(length, '\0');
    const ssize_t n = pread(fd, out.data(), length, offset);
    out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return out;
}

inline bool write_at(int fd, const std::string& data, off_t offset)
{
    return pwrite(fd, data.data(), data.size(), offset) == static_cast<ssize_t>(data.size());
}

inline std::vector<std::string> kova_mounts()
{
    std::ifstream in("/proc/self/mountinfo");
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
        if (line.find(" - fuse.kova ") != std::string::npos)
            out.push_back(line);
    return out;
}

inline std::optional<std::string> mount_line(const std::string& point)
{
    for (const auto& line : kova_mounts())
        if (line.find(" " + point + " ") != std::string::npos)
            return line;
    return std::nullopt;
}

// How long to wait for the kernel to let go of what it keeps of a pool
// (entries and attributes, or a missing name) before a change made on a
// member underneath shows.
inline std::chrono::milliseconds kernel_keeps(double seconds)
{
    return std::chrono::milliseconds(static_cast<long>(seconds * 1000)) + 300ms;
}
inline const std::chrono::milliseconds kEntriesExpire = kernel_keeps(qx_vfs2cp_mount_options{}.attr_timeout);
inline const std::chrono::milliseconds kMissingNamesExpire =
    kernel_keeps(qx_vfs2cp_mount_options{}.negative_timeout);

template <class F> bool eventually(F done, std::chrono::milliseconds limit = 20s)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (done())
            return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// Once kova is gone the mount answers ENOTCONN. Over io_uring the connection
// ends a moment after kova (the kernel ends its rings first), and a call in
// that moment fails with ECONNABORTED: wait for the end, then check.
inline bool connection_ended(const std::string& point)
{
    struct statvfs fs {};
    return statvfs(point.c_str(), &fs) != 0 && errno == ENOTCONN;
}

// A tmpfs member of `megabytes` in a folder of the test root.
class Member {
  public:
    Member(const std::string& path, int megabytes, const std::string& more_options = "") : path_(path)
    {
        std::filesystem::create_directories(path_);
        std::string options = "size=" + std::to_string(megabytes) + "m";
        if (!more_options.empty())
            options += "," + more_options;
        mounted_ = ::mount("kova-test", path_.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~Member()
    {
        if (mounted_ && ::umount2(path_.c_str(), 0) != 0)
            ::umount2(path_.c_str(), MNT_DETACH);
    }
    // True once kova holds nothing on it (a plain unmount succeeds).
    bool release()
    {
        if (mounted_ && ::umount2(path_.c_str(), 0) == 0)
            mounted_ = false;
        return !mounted_;
    }
    bool mounted() const { return mounted_; }
    const std::string& path() const { return path_; }
    std::string at(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
    bool mounted_ = false;
};

// An ext4 member of 4 MiB on a loop device with 1 KiB blocks: what tmpfs
// lacks (freezing, fallocate's ZERO_RANGE) and a small limit (an attribute
// value must fit in one block).
class LoopExt4 {
  public:
    LoopExt4(const std::string& image, const std::string& path) : image_(image), path_(path)
    {
        std::filesystem::create_directories(path_);
        const std::string make = "truncate -s 4M '" + image_ + "' && mkfs.ext4 -q -F -b 1024 '" + image_ +
                                 "' && mount -o loop '" + image_ + "' '" + path_ + "'";
        mounted_ = std::system(make.c_str()) == 0;
    }
    ~LoopExt4()
    {
        if (mounted_ && ::umount2(path_.c_str(), 0) != 0)
            ::umount2(path_.c_str(), MNT_DETACH); // the loop device goes with its last user
        std::filesystem::remove(image_);
    }
    bool mounted() const { return mounted_; }
    const std::string& path() const { return path_; }
    std::string at(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string image_;
    std::string path_;
    bool mounted_ = false;
};

// The members among `members` that hold `name` (lstat: links are not followed).
inline std::vector<Member*> holders_of(const std::vector<Member*>& members, const std::string& name)
{
    std::vector<Member*> out;
    struct stat st {};
    for (Member* m : members)
        if (lstat(m->at(name).c_str(), &st) == 0)
            out.push_back(m);
    return out;
}

// Whether kova takes requests over io_uring here: the kernel offers it and
// TALVEK_FUSE_CLASSIC does not keep /dev/fuse alone.
inline bool requests_over_ring()
{
    const char* classic = std::getenv("TALVEK_FUSE_CLASSIC");
    const bool forced_off = classic != nullptr && classic[0] != '\0' && std::strcmp(classic, "0") != 0;
    return !forced_off && std::filesystem::exists("/sys/module/fuse/parameters/enable_uring");
}

// The program's tests mount in a mount namespace of its own, entered before
// any test: a process beside them never sees their pools, so a service's
// volume watch holds none for a moment with a statvfs (a plain unmount then
// meets EBUSY) and a program that unshares its own namespace copies none (the
// copy would keep the pool's session alive after its plain unmount here).
class OwnMountNamespace : public ::testing::Environment {
  public:
    void SetUp() override
    {
        ASSERT_TRUE(talvek::testing::enter_private_mount_namespace()) << std::strerror(errno);
    }
};
inline ::testing::Environment* const g_own_mount_namespace =
    ::testing::AddGlobalTestEnvironment(new OwnMountNamespace);

class KovaProcess : public ::testing::Test {
  protected:
    void SetUp() override
    {
        root_.emplace();
        start();
    }
    void TearDown() override
    {
        end_kova();
        members_.clear();
        root_.reset();
    }
    // Unmounts this test's pools and stops kova (again: nothing).
    void end_kova()
    {
        for (const auto& line : kova_mounts())
            if (line.find(" " + root_->path()) != std::string::npos) {
                const std::size_t at = line.find(" " + root_->path()) + 1;
                ::umount2(line.substr(at, line.find(' ', at) - at).c_str(), MNT_FORCE | MNT_DETACH);
            }
        stop(SIGTERM);
    }

    // Whether kova's sessions may take the kernel's passthrough (where the
    // kernel has it): a fixture testing the road through kova says no.
    virtual bool passthrough() const { return true; }
    // A program that starts kova in the same process (it execs), and its
    // arguments; none by default.
    virtual std::vector<std::string> launcher() const { return {}; }

    // Starts kova (or a test build of it, `program`).
    void start(const char* program = KOVA_PROGRAM)
    {
        if (passthrough())
            unsetenv("TALVEK_FUSE_PASSTHROUGH");
        else
            setenv("TALVEK_FUSE_PASSTHROUGH", "0", 1);
        // A socket left by a kova killed before answers no one: the wait
        // below is for the new one's.
        const std::string socket = talvek::path_of(talvek::PathKind::Run, KOVA_MOUNT_SOCKET_NAME);
        std::filesystem::remove(socket);
        std::vector<std::string> words = launcher();
        words.emplace_back(program);
        std::vector<char*> argv;
        for (auto& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        ASSERT_EQ(posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ), 0);
        struct stat st {};
        ASSERT_TRUE(eventually([&] { return stat(socket.c_str(), &st) == 0; }))
            << "kova never served its socket";
        std::this_thread::sleep_for(20ms); // listening follows the bind
    }
    // Signals kova and waits for its wait status.
    std::optional<int> stop(int signal_number)
    {
        if (pid_ <= 0)
            return std::nullopt;
        kill(pid_, signal_number);
        int status = 0;
        const bool ended = eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; });
        if (!ended) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        return ended ? std::optional<int>(status) : std::nullopt;
    }

    Member& member(int megabytes, const std::string& more_options = "")
    {
        members_.push_back(std::make_unique<Member>(
            root_->join("members/m" + std::to_string(members_.size() + 1)), megabytes, more_options));
        EXPECT_TRUE(members_.back()->mounted());
        return *members_.back();
    }
    std::string mount_point(const std::string& name = "Pool")
    {
        const std::string point = root_->join("Volumes/" + name);
        std::filesystem::create_directories(point);
        return point;
    }
    // A mount point that users other than root reach through the test root.
    std::string mount_point_for_all_users(const std::string& name = "Pool")
    {
        const std::string point = mount_point(name);
        for (std::string p = point; p.size() > 1 && p != "/tmp"; p = std::filesystem::path(p).parent_path())
            chmod(p.c_str(), 0755);
        return point;
    }
    vpcore_pool_outline outline(const std::vector<Member*>& members, std::uint8_t first_id = 1)
    {
        vpcore_pool_outline o;
        o.pool_guid = numbered(0xA5);
        o.name = "Pool";
        std::uint8_t id = first_id;
        for (Member* m : members) {
            vpcore_member_outline mo;
            mo.guid = numbered(id);
            mo.mount_path = m->path();
            mo.priority = id;
            o.members.push_back(mo);
            ++id;
        }
        return o;
    }
    // Sends a mount or remount of `o` and answers kova's errno.
    std::uint32_t send(const vpcore_pool_outline& o, const std::string& point,
                       std::uint32_t operation = KOVA_MOUNT_OPERATION_MOUNT,
                       const std::string& source = "members")
    {
        kova_mount_request request;
        EXPECT_FALSE(qx_failed(testing::pool_request(o, point, source, operation, &request)));
        std::uint32_t error = 9999;
        EXPECT_FALSE(qx_failed(testing::send_request(request, &error)));
        return error;
    }
    // The kova mounts of this test (other tests run beside it).
    std::vector<std::string> own_mounts() const
    {
        std::vector<std::string> out;
        for (const auto& line : kova_mounts())
            if (line.find(" " + root_->path() + "/") != std::string::npos)
                out.push_back(line);
        return out;
    }
    std::uint64_t total_bytes(const std::string& point)
    {
        struct statvfs st {};
        EXPECT_EQ(statvfs(point.c_str(), &st), 0);
        return static_cast<std::uint64_t>(st.f_blocks) * st.f_frsize;
    }

    std::optional<talvek::testing::TempRoot> root_;
    std::vector<std::unique_ptr<Member>> members_;
    pid_t pid_ = -1;
};

// A pool of three 16 MiB tmpfs members at the mount point "Pool".
class ThreeMemberPool : public KovaProcess {
  protected:
    void SetUp() override
    {
        KovaProcess::SetUp();
        for (int i = 0; i < 3; ++i)
            members.push_back(&member(16));
        point = mount_point();
    }
    void mount() { ASSERT_EQ(send(outline(members), point), 0u); }
    std::string at(const std::string& name) const { return point + "/" + name; }
    std::vector<Member*> holders(const std::string& name) const { return holders_of(members, name); }

    std::vector<Member*> members;
    std::string point;
};

} // namespace talvek::kova::test
