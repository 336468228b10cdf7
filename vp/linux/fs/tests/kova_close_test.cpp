// What close(2) of a pool file still does when the kernel sends no FLUSH
// for it: a member whose own close fails (a small FUSE file system here)
// keeps its close error, a write error no later write answered reaches
// fsync, mapped writes land on the member, and POSIX locks go with the
// close.
#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <sys/mman.h>

#include <mutex>

#include "kova_fixture.h"

namespace talvek::kova::test {
namespace {

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A FUSE file system of one folder holding one file "f", served on a thread
// of the test: its writes land in memory and its flush answers EIO, the
// close error a member of a network or FUSE file system can give.
class FailingFlushMember {
  public:
    explicit FailingFlushMember(const std::string& path) : path_(path)
    {
        std::filesystem::create_directories(path_);
        fuse_lowlevel_ops ops{};
        ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
            fuse_entry_param e{};
            if (parent != FUSE_ROOT_ID || std::strcmp(name, "f") != 0) {
                fuse_reply_err(req, ENOENT);
                return;
            }
            e.ino = 2;
            self(req)->fill(2, &e.attr);
            fuse_reply_entry(req, &e);
        };
        ops.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
            struct stat st {};
            self(req)->fill(ino, &st);
            fuse_reply_attr(req, &st, 0);
        };
        ops.open = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { fuse_reply_open(req, fi); };
        ops.read = [](fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info*) {
            FailingFlushMember* m = self(req);
            std::lock_guard<std::mutex> hold(m->lock_);
            const std::size_t at = std::min(m->data_.size(), static_cast<std::size_t>(offset));
            fuse_reply_buf(req, m->data_.data() + at, std::min(size, m->data_.size() - at));
        };
        ops.write = [](fuse_req_t req, fuse_ino_t, const char* bytes, size_t size, off_t offset,
                       fuse_file_info*) {
            FailingFlushMember* m = self(req);
            std::lock_guard<std::mutex> hold(m->lock_);
            if (m->data_.size() < offset + size)
                m->data_.resize(offset + size);
            m->data_.replace(static_cast<std::size_t>(offset), size, bytes, size);
            fuse_reply_write(req, size);
        };
        ops.flush = [](fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, EIO); };
        ops.release = [](fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); };
        char name[] = "kova-test";
        char* argv[] = {name, nullptr};
        fuse_args args = FUSE_ARGS_INIT(1, argv);
        session_ = fuse_session_new(&args, &ops, sizeof ops, this);
        fuse_opt_free_args(&args);
        if (session_ == nullptr || fuse_session_mount(session_, path_.c_str()) != 0)
            return;
        mounted_ = true;
        loop_ = std::thread([this] { fuse_session_loop(session_); });
    }
    ~FailingFlushMember()
    {
        if (mounted_) {
            fuse_session_exit(session_);
            // A forced unmount aborts the connection: the loop's waiting read
            // ends (ENODEV). The session's descriptor is closed only after.
            umount2(path_.c_str(), MNT_FORCE | MNT_DETACH);
            loop_.join();
            fuse_session_unmount(session_);
        }
        if (session_ != nullptr)
            fuse_session_destroy(session_);
    }
    bool mounted() const { return mounted_; }
    const std::string& path() const { return path_; }

  private:
    static FailingFlushMember* self(fuse_req_t req)
    {
        return static_cast<FailingFlushMember*>(fuse_req_userdata(req));
    }
    void fill(fuse_ino_t ino, struct stat* st)
    {
        std::lock_guard<std::mutex> hold(lock_);
        st->st_ino = ino;
        st->st_nlink = ino == FUSE_ROOT_ID ? 2 : 1;
        st->st_mode = ino == FUSE_ROOT_ID ? S_IFDIR | 0755 : S_IFREG | 0644;
        st->st_size = ino == FUSE_ROOT_ID ? 0 : static_cast<off_t>(data_.size());
    }

    std::string path_;
    fuse_session* session_ = nullptr;
    bool mounted_ = false;
    std::thread loop_;
    std::mutex lock_;
    std::string data_;
};

class PoolClose : public KovaProcess {
  protected:
    std::string mount_on(const std::vector<std::string>& paths)
    {
        vpcore_pool_outline o = outline({});
        std::uint8_t id = 1;
        for (const std::string& path : paths) {
            vpcore_member_outline mo;
            mo.guid = numbered(id);
            mo.mount_path = path;
            mo.priority = id++;
            o.members.push_back(mo);
        }
        const std::string point = mount_point();
        EXPECT_EQ(send(o, point), 0u);
        return point;
    }
    // kova first (it holds the member), then the member, then the root
    // folder the member is mounted in.
    void TearDown() override
    {
        end_kova();
        fuse_member.reset();
        KovaProcess::TearDown();
    }
    std::optional<FailingFlushMember> fuse_member;
};

TEST_F(PoolClose, AMembersCloseErrorReachesCloseAndReadOnlyClosesAreQuiet)
{
    fuse_member.emplace(root_->join("members/fuse"));
    ASSERT_TRUE(fuse_member->mounted());
    const std::string point = mount_on({fuse_member->path()});
    const std::string f = point + "/f";

    int fd = open(f.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << errno;
    EXPECT_EQ(write(fd, "written", 7), 7) << errno;
    EXPECT_EQ(close(fd), -1) << "the member's close failed";
    EXPECT_EQ(errno, EIO);
    fd = open(f.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0) << errno;
    char buffer[16] = {};
    EXPECT_EQ(read(fd, buffer, sizeof buffer), 7) << errno;
    EXPECT_EQ(std::string(buffer), "written");
    EXPECT_EQ(close(fd), 0) << "nothing was written through a read-only open: its close is not asked";
}

// The member is tmpfs, whose closes report nothing, but one of its folders
// is another mount: an open there is asked by its own file system.
TEST_F(PoolClose, AFolderMountedOnAQuietMemberKeepsItsCloseError)
{
    Member& m = member(16);
    std::ofstream(m.at("quiet.bin"), std::ios::binary) << "";
    fuse_member.emplace(m.at("sub"));
    ASSERT_TRUE(fuse_member->mounted());
    const std::string point = mount_on({m.path()});

    int fd = open((point + "/sub/f").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << errno;
    EXPECT_EQ(write(fd, "written", 7), 7) << errno;
    EXPECT_EQ(close(fd), -1) << "the folder's file system failed the close";
    EXPECT_EQ(errno, EIO);
    fd = open((point + "/quiet.bin").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << errno;
    EXPECT_EQ(write(fd, "written", 7), 7) << errno;
    EXPECT_EQ(close(fd), 0) << errno;
}

TEST_F(PoolClose, MappedWritesLandOnTheMemberWhicheverEndsFirst)
{
    Member& m = member(16);
    std::ofstream(m.at("mapped.bin"), std::ios::binary) << std::string(8192, '.');
    const std::string point = mount_on({m.path()});
    for (const bool close_first : {true, false}) {
        SCOPED_TRACE(close_first ? "closed, then unmapped" : "unmapped, then closed");
        const int fd = open((point + "/mapped.bin").c_str(), O_RDWR);
        ASSERT_GE(fd, 0) << errno;
        void* map = mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        ASSERT_NE(map, MAP_FAILED) << errno;
        const std::string text = close_first ? "first" : "second";
        std::memcpy(static_cast<char*>(map) + 4096, text.data(), text.size());
        if (close_first) {
            EXPECT_EQ(close(fd), 0) << errno;
        }
        EXPECT_EQ(munmap(map, 8192), 0);
        if (!close_first) {
            EXPECT_EQ(close(fd), 0) << errno;
        }
        EXPECT_EQ(read_file(m.at("mapped.bin")).substr(4096, text.size()), text);
    }
}

// The road through kova: a passthrough write's error is the member's own,
// answered to the write itself.
class PoolCloseThroughKova : public PoolClose {
  protected:
    bool passthrough() const override { return false; }
};

TEST_F(PoolCloseThroughKova, AWriteErrorNoLaterWriteAnsweredReachesFsync)
{
    Member& small = member(1);
    // Room for a few of the pool's 32 KiB pieces of one write, not for all.
    std::ofstream(small.at("filler.bin"), std::ios::binary) << std::string((1 << 20) - (100 << 10), 'f');
    std::ofstream(small.at("full.bin"), std::ios::binary) << "";
    const std::string point = mount_on({small.path()});
    const int fd = open((point + "/full.bin").c_str(), O_WRONLY);
    ASSERT_GE(fd, 0) << errno;
    const std::string data(256 << 10, 'z');
    const ssize_t written = write(fd, data.data(), data.size());
    ASSERT_GT(written, 0) << errno;
    ASSERT_LT(written, static_cast<ssize_t>(data.size()));
    EXPECT_EQ(fsync(fd), -1) << "the rest of the write failed";
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_EQ(fsync(fd), 0) << "told once";
    EXPECT_EQ(close(fd), 0) << errno;
}

TEST_F(PoolClose, ClosingAnyDescriptorOfAFileDropsTheProcesssLocks)
{
    Member& m = member(16);
    std::ofstream(m.at("locked.bin"), std::ios::binary) << "data";
    const std::string path = mount_on({m.path()}) + "/locked.bin";
    const int held = open(path.c_str(), O_RDWR);
    ASSERT_GE(held, 0) << errno;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ASSERT_EQ(fcntl(held, F_SETLK, &lock), 0) << errno;
    auto other_can_lock = [&] {
        const pid_t child = fork();
        if (child == 0) {
            const int fd = open(path.c_str(), O_RDWR);
            struct flock l {};
            l.l_type = F_WRLCK;
            l.l_whence = SEEK_SET;
            _exit(fd >= 0 && fcntl(fd, F_SETLK, &l) == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    EXPECT_FALSE(other_can_lock());
    const int second = open(path.c_str(), O_RDONLY); // closed without a FLUSH
    ASSERT_GE(second, 0) << errno;
    EXPECT_EQ(close(second), 0);
    EXPECT_TRUE(other_can_lock()) << "POSIX locks end with any close of the file by their process";
    close(held);
}

} // namespace
} // namespace talvek::kova::test
