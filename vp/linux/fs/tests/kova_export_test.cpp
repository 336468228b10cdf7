// Export by file handle on a mounted pool of three tmpfs members: handles
// made with name_to_handle_at open their objects again with
// open_by_handle_at after the kernel has dropped its caches, after a
// remount and after an unmount and mount of the pool while kova runs; a
// removed object answers ESTALE, and so does a handle from before a restart
// of kova, even where its object id was handed out again.
#include <fcntl.h>

#include "kova_fixture.h"

namespace talvek::kova::test {
namespace {

// A kernel file handle of a path.
struct Handle {
    std::vector<unsigned char> storage = std::vector<unsigned char>(sizeof(file_handle) + MAX_HANDLE_SZ);
    file_handle* get() { return reinterpret_cast<file_handle*>(storage.data()); }
    // The node id and generation FUSE puts in its handles.
    std::vector<unsigned char> node() const
    {
        const auto* h = reinterpret_cast<const file_handle*>(storage.data());
        return {h->f_handle, h->f_handle + 8};
    }
    std::vector<unsigned char> generation() const
    {
        const auto* h = reinterpret_cast<const file_handle*>(storage.data());
        return {h->f_handle + 8, h->f_handle + 12};
    }
};

Handle handle_of(const std::string& path)
{
    Handle h;
    h.get()->handle_bytes = MAX_HANDLE_SZ;
    int mount_id = 0;
    EXPECT_EQ(name_to_handle_at(AT_FDCWD, path.c_str(), h.get(), &mount_id, 0), 0) << path << " " << errno;
    return h;
}

// open_by_handle_at on the pool mounted at `point`: the descriptor, or -errno.
int open_by(const std::string& point, Handle& handle, int flags)
{
    const int mount_fd = open(point.c_str(), O_RDONLY | O_DIRECTORY);
    if (mount_fd < 0)
        return -errno;
    const int fd = open_by_handle_at(mount_fd, handle.get(), flags);
    const int error = errno;
    close(mount_fd);
    return fd >= 0 ? fd : -error;
}

std::string read_all(int fd)
{
    std::string data(4096, '\0');
    const ssize_t n = pread(fd, data.data(), data.size(), 0);
    data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return data;
}

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const std::string& path, const std::string& data)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// The kernel forgets every node it does not use (kova gets the forgets).
// That is every mount's, so this suite runs with no other test beside it.
void drop_caches()
{
    sync();
    std::ofstream("/proc/sys/vm/drop_caches") << "3";
}

std::string path_of_fd(int fd)
{
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

class PoolExport : public ThreeMemberPool {
  protected:
    // An unmount, then a mount of the same pool, which kova refuses until
    // the old mount's unmount path has run. The unmount is forced: a plain
    // one ends the pool's connection only once no other mount namespace holds
    // a copy of the mount, and every test that unshares its namespace while
    // this pool is mounted holds one until it ends.
    void unmount_and_mount()
    {
        ASSERT_EQ(umount2(point.c_str(), MNT_FORCE), 0) << errno;
        ASSERT_TRUE(eventually([&] { return send(outline(members), point) == 0; }));
    }
};

TEST_F(PoolExport, HandlesOutliveTheKernelsCachesARemountAndAnUnmount)
{
    put(members[0]->at("a.txt"), "A");
    put(members[1]->at("dir/sub/b.txt"), "B");
    put(members[2]->at("c.txt"), "C");
    put(members[1]->at("dir/\xff.bin"), "not UTF-8");
    mount();
    struct Case {
        const char* name;
        Member* member;
        Handle handle;
    } files[] = {{"a.txt", members[0], {}},
                 {"dir/sub/b.txt", members[1], {}},
                 {"c.txt", members[2], {}},
                 {"dir/\xff.bin", members[1], {}}};
    for (auto& f : files)
        f.handle = handle_of(at(f.name));
    Handle folder = handle_of(at("dir/sub"));

    // Every use of the handles below finds each object anew: through its
    // id, its path from the pool's root and the member that holds it.
    auto check = [&](const char* when) {
        SCOPED_TRACE(when);
        for (auto& f : files) {
            const int fd = open_by(point, f.handle, O_RDONLY);
            ASSERT_GE(fd, 0) << f.name << " " << -fd;
            EXPECT_EQ(read_all(fd), slurp(f.member->at(f.name))) << f.name;
            close(fd);
        }
        // A folder's handle comes back connected to the tree (its ".." is
        // answered up to the root) and its names work.
        const int dir = open_by(point, folder, O_RDONLY | O_DIRECTORY);
        ASSERT_GE(dir, 0) << -dir;
        EXPECT_EQ(path_of_fd(dir), at("dir/sub"));
        const int child = openat(dir, "b.txt", O_RDONLY);
        ASSERT_GE(child, 0) << errno;
        EXPECT_EQ(read_all(child), "B");
        close(child);
        close(dir);
    };

    // A working folder and an open file held across the cache drop.
    const int cwd = open(at("dir").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(cwd, 0) << errno;
    const int open_file = open(at("c.txt").c_str(), O_RDWR);
    ASSERT_GE(open_file, 0) << errno;
    drop_caches();
    check("after the caches were dropped");
    EXPECT_EQ(pwrite(open_file, "Z", 1, 0), 1) << errno;
    EXPECT_EQ(slurp(members[2]->at("c.txt")), "Z");
    const int in_cwd = openat(cwd, "sub/b.txt", O_RDONLY);
    ASSERT_GE(in_cwd, 0) << errno;
    EXPECT_EQ(read_all(in_cwd), "B");
    close(in_cwd);
    close(open_file);
    close(cwd);

    // Written through a handle: the bytes land on the member that holds it.
    const int writable = open_by(point, files[0].handle, O_WRONLY | O_TRUNC);
    ASSERT_GE(writable, 0) << -writable;
    EXPECT_EQ(write(writable, "new A", 5), 5);
    close(writable);
    EXPECT_EQ(slurp(members[0]->at("a.txt")), "new A");

    ASSERT_EQ(send(outline(members), point, KOVA_MOUNT_OPERATION_REMOUNT), 0u);
    drop_caches();
    check("after a remount");

    unmount_and_mount();
    check("after an unmount and a mount");
}

TEST_F(PoolExport, AHandleOfAGoneObjectIsStale)
{
    put(members[0]->at("kept.txt"), "kept");
    put(members[1]->at("removed.txt"), "r");
    put(members[2]->at("underneath.txt"), "u");
    put(members[2]->at("replaced.txt"), "old");
    put(members[0]->at("other.txt"), "other");
    mount();
    Handle kept = handle_of(at("kept.txt"));
    Handle removed = handle_of(at("removed.txt"));
    Handle underneath = handle_of(at("underneath.txt"));
    Handle replaced = handle_of(at("replaced.txt"));
    ASSERT_EQ(unlink(at("removed.txt").c_str()), 0) << errno;
    ASSERT_EQ(unlink(members[2]->at("underneath.txt").c_str()), 0) << errno;
    ASSERT_EQ(rename(at("other.txt").c_str(), at("replaced.txt").c_str()), 0) << errno;
    drop_caches();
    EXPECT_EQ(open_by(point, removed, O_RDONLY), -ESTALE);
    EXPECT_EQ(open_by(point, underneath, O_RDONLY), -ESTALE);
    EXPECT_EQ(open_by(point, replaced, O_RDONLY), -ESTALE)
        << "a replaced file's handle never reaches its successor";
    const int fd = open_by(point, kept, O_RDONLY);
    ASSERT_GE(fd, 0) << -fd;
    EXPECT_EQ(read_all(fd), "kept");
    close(fd);
}

TEST_F(PoolExport, AHandleFromBeforeAKovaRestartIsStaleWhereItsIdWasHandedOutAgain)
{
    put(members[0]->at("first.txt"), "first");
    put(members[1]->at("second.txt"), "second");
    mount();
    Handle before = handle_of(at("first.txt"));
    ASSERT_TRUE(stop(SIGTERM).has_value()); // kova unmounts the pool and ends
    start();
    mount();
    // The restarted kova hands the first id out again, to another object.
    Handle now = handle_of(at("second.txt"));
    ASSERT_EQ(now.node(), before.node());
    EXPECT_NE(now.generation(), before.generation());
    EXPECT_EQ(open_by(point, before, O_RDONLY), -ESTALE);
    drop_caches();
    EXPECT_EQ(open_by(point, before, O_RDONLY), -ESTALE);
    const int fd = open_by(point, now, O_RDONLY);
    ASSERT_GE(fd, 0) << -fd;
    EXPECT_EQ(read_all(fd), "second");
    close(fd);
}

} // namespace
} // namespace talvek::kova::test
