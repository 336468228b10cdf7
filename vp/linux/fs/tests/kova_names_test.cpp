// Creating and removing names on a mounted pool of three tmpfs members:
// owner, group and mode as the kernel gives a new inode (set-group-ID
// folders included), concurrent creators, refused kinds, links, the
// errors of unlink and rmdir, and objects removed while their names are held.
#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "kova_fixture.h"
#include "plain_user.h"

namespace talvek::kova::test {
namespace {

class PoolNames : public ThreeMemberPool {
  protected:
    void SetUp() override
    {
        ThreeMemberPool::SetUp();
        mount();
    }
    // lstat of `name` on the one member that holds it.
    struct stat on_member(const std::string& name) const
    {
        struct stat st {};
        const auto held = holders(name);
        EXPECT_EQ(held.size(), 1u) << name;
        if (!held.empty()) {
            EXPECT_EQ(lstat(held.front()->at(name).c_str(), &st), 0);
        }
        return st;
    }
};

// Runs `body` in a child that has become uid 1000, gid 2000 with umask 027;
// `root_fd` is the pool's root, so no path above the mount is walked.
template <class F> int as_user(F body)
{
    return talvek::testing::run_as_user({.uid = 1000, .gid = 2000, .groups = {}}, [&] {
        umask(027);
        return body();
    });
}

TEST_F(PoolNames, NewObjectsGetTheCallersOwnerGroupAndMode)
{
    ASSERT_EQ(mkdir(at("open").c_str(), 0777), 0) << errno;
    ASSERT_EQ(chmod(at("open").c_str(), 0777), 0);
    ASSERT_EQ(mkdir(at("shared").c_str(), 0777), 0) << errno;
    ASSERT_EQ(chown(at("shared").c_str(), 0, 4242), 0);
    ASSERT_EQ(chmod(at("shared").c_str(), 02777), 0);
    // Made by root through the pool: umask 022 of this process.
    const mode_t old = umask(022);
    const int fd = open(at("open/root.txt").c_str(), O_CREAT | O_WRONLY, 0666);
    umask(old);
    ASSERT_GE(fd, 0) << errno;
    close(fd);

    const int root_fd = open(point.c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(root_fd, 0);
    const int made = as_user([&] {
        const int f = openat(root_fd, "open/user.txt", O_CREAT | O_WRONLY | O_EXCL, 0666);
        if (f < 0)
            return 1;
        close(f);
        if (mkdirat(root_fd, "open/userdir", 0777) != 0)
            return 2;
        if (symlinkat("user.txt", root_fd, "open/userlink") != 0)
            return 3;
        const int g = openat(root_fd, "shared/inherited.txt", O_CREAT | O_WRONLY, 0666);
        if (g < 0)
            return 4;
        close(g);
        if (mkdirat(root_fd, "shared/sub", 0777) != 0)
            return 5;
        return 0;
    });
    close(root_fd);
    ASSERT_EQ(made, 0);

    const struct {
        const char* name;
        mode_t mode; // type and permission bits
        uid_t uid;
        gid_t gid;
    } expected[] = {
        {"open/root.txt", S_IFREG | 0644, 0, 0},
        {"open/user.txt", S_IFREG | 0640, 1000, 2000},
        {"open/userdir", S_IFDIR | 0750, 1000, 2000},
        {"open/userlink", S_IFLNK | 0777, 1000, 2000},
        {"shared/inherited.txt", S_IFREG | 0640, 1000, 4242},
        {"shared/sub", S_IFDIR | 02750, 1000, 4242}, // a folder keeps the set-group-ID bit
    };
    for (const auto& e : expected) {
        const struct stat st = on_member(e.name);
        EXPECT_EQ(st.st_mode & (S_IFMT | 07777), e.mode) << e.name;
        EXPECT_EQ(st.st_uid, e.uid) << e.name;
        EXPECT_EQ(st.st_gid, e.gid) << e.name;
        struct stat pool {};
        ASSERT_EQ(lstat(at(e.name).c_str(), &pool), 0) << e.name;
        EXPECT_EQ(pool.st_mode & (S_IFMT | 07777), e.mode) << e.name;
    }
}

TEST_F(PoolNames, CreateAnswersTheNodeALookupFinds)
{
    const int fd = open(at("new.txt").c_str(), O_CREAT | O_RDWR | O_EXCL, 0600);
    ASSERT_GE(fd, 0) << errno;
    EXPECT_EQ(write(fd, "hello", 5), 5);
    struct stat by_fd {
    }, by_name{};
    ASSERT_EQ(fstat(fd, &by_fd), 0);
    ASSERT_EQ(close(fd), 0);
    ASSERT_EQ(stat(at("new.txt").c_str(), &by_name), 0);
    EXPECT_EQ(by_fd.st_ino, by_name.st_ino);
    EXPECT_EQ(by_name.st_size, 5);
    EXPECT_EQ(on_member("new.txt").st_size, 5);

    EXPECT_LT(open(at("new.txt").c_str(), O_CREAT | O_WRONLY | O_EXCL, 0600), 0);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(mkdir(at("new.txt").c_str(), 0755), -1);
    EXPECT_EQ(errno, EEXIST);

    // A link made through the pool reads back; so does one made on a member.
    ASSERT_EQ(symlink("some/where/far", at("link").c_str()), 0) << errno;
    char text[64] = {};
    EXPECT_EQ(readlink(at("link").c_str(), text, sizeof text), 14);
    EXPECT_EQ(std::string(text, 14), "some/where/far");
    char on_disk[64] = {};
    EXPECT_EQ(readlink(holders("link").front()->at("link").c_str(), on_disk, sizeof on_disk), 14);
    ASSERT_EQ(symlink("../elsewhere", members[2]->at("member-link").c_str()), 0);
    EXPECT_EQ(readlink(at("member-link").c_str(), text, sizeof text), 12);
    EXPECT_EQ(std::string(text, 12), "../elsewhere");
}

TEST_F(PoolNames, TwoCreatorsWithoutExclusiveOpenOneFile)
{
    for (int round = 0; round < 20; ++round) {
        const std::string name = at("race" + std::to_string(round));
        int pipes[2];
        ASSERT_EQ(pipe(pipes), 0);
        std::vector<pid_t> children;
        for (int who = 0; who < 2; ++who) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                char go = 0;
                close(pipes[1]);
                if (read(pipes[0], &go, 1) < 0)
                    _exit(1);
                const int fd = open(name.c_str(), O_CREAT | O_WRONLY, 0644);
                if (fd < 0)
                    _exit(2);
                const char mark = static_cast<char>('A' + who);
                const bool ok = pwrite(fd, &mark, 1, who) == 1;
                _exit(close(fd) == 0 && ok ? 0 : 3);
            }
            children.push_back(child);
        }
        close(pipes[0]);
        close(pipes[1]); // both readers wake at once
        for (pid_t child : children) {
            int status = 0;
            waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << " " << status;
        }
        const std::string base = "race" + std::to_string(round);
        const auto held = holders(base);
        ASSERT_EQ(held.size(), 1u) << base;
        std::ifstream in(held.front()->at(base));
        std::string data;
        std::getline(in, data);
        EXPECT_EQ(data, "AB") << base;
    }
}

TEST_F(PoolNames, RefusedKinds)
{
    EXPECT_EQ(mkfifo(at("fifo").c_str(), 0644), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(mknod(at("device").c_str(), S_IFCHR | 0600, makedev(1, 3)), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_TRUE(holders("fifo").empty());
    ASSERT_EQ(mknod(at("plain").c_str(), S_IFREG | 0600, 0), 0) << errno;
    EXPECT_TRUE(S_ISREG(on_member("plain").st_mode));

    EXPECT_EQ(link(at("plain").c_str(), at("hard").c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(symlink("", at("empty").c_str()), -1);
}

// A member's identity file at its root is the member's own: the pool neither
// finds it, nor makes it, nor renames onto it, so no program reading the
// pool's root takes the pool for one of its members or replaces an identity.
TEST_F(PoolNames, TheMembersIdentityFilesAreNotThePools)
{
    const std::string identity = ".VolumeGUID.vpg";
    for (std::size_t i = 0; i < members.size(); ++i)
        std::ofstream(members[i]->at(identity)) << "member " << i;
    struct stat st {};
    EXPECT_EQ(stat(at(identity).c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(open(at(identity).c_str(), O_WRONLY | O_CREAT, 0644), -1);
    EXPECT_EQ(errno, EPERM);
    std::ofstream(at("plain")) << "pool";
    EXPECT_EQ(rename(at("plain").c_str(), at(identity).c_str()), -1);
    EXPECT_EQ(errno, EPERM);
    // Below the root the name is an ordinary one.
    ASSERT_EQ(mkdir(at("folder").c_str(), 0755), 0);
    std::ofstream(at("folder/" + identity)) << "file";
    EXPECT_EQ(stat(at("folder/" + identity).c_str(), &st), 0);
    for (std::size_t i = 0; i < members.size(); ++i) {
        std::ifstream in(members[i]->at(identity));
        std::string text;
        std::getline(in, text);
        EXPECT_EQ(text, "member " + std::to_string(i));
    }
}

TEST_F(PoolNames, UnlinkAndRmdir)
{
    // "d" on every member, with a file only in the third member's copy.
    for (Member* m : members)
        std::filesystem::create_directories(m->at("d"));
    std::ofstream(members[2]->at("d/kept")) << "x";
    std::filesystem::create_directories(members[1]->at("empty"));
    std::ofstream(members[0]->at("file")) << "x";
    std::ofstream(members[1]->at("gone")) << "x";

    const struct {
        const char* what;
        int (*call)(const char*);
        const char* name;
        int error;
    } cases[] = {
        {"rmdir of a folder whose copy holds a file", rmdir, "d", ENOTEMPTY},
        {"unlink of a folder", unlink, "empty", EISDIR},
        {"rmdir of a file", rmdir, "file", ENOTDIR},
        {"unlink of a missing name", unlink, "missing", ENOENT},
        {"rmdir below a file", rmdir, "file/x", ENOTDIR},
    };
    for (const auto& c : cases) {
        errno = 0;
        EXPECT_EQ(c.call(at(c.name).c_str()), -1) << c.what;
        EXPECT_EQ(errno, c.error) << c.what;
    }
    EXPECT_TRUE(std::filesystem::exists(members[2]->at("d/kept")));

    // A name with no live node (never looked up), and one the kernel knows.
    EXPECT_EQ(unlink(at("gone").c_str()), 0) << errno;
    EXPECT_TRUE(holders("gone").empty());
    struct stat before {};
    ASSERT_EQ(stat(at("file").c_str(), &before), 0);
    EXPECT_EQ(unlink(at("file").c_str()), 0) << errno;
    EXPECT_TRUE(holders("file").empty());
    EXPECT_EQ(rmdir(at("empty").c_str()), 0) << errno;
    EXPECT_TRUE(holders("empty").empty());
    ASSERT_EQ(unlink(at("d/kept").c_str()), 0) << errno;
    EXPECT_EQ(rmdir(at("d").c_str()), 0) << errno;
    EXPECT_TRUE(holders("d").empty()) << "a folder goes from every member";

    // The name made again is a new object.
    std::ofstream(at("file")) << "new";
    struct stat after {};
    ASSERT_EQ(stat(at("file").c_str(), &after), 0);
    EXPECT_NE(after.st_ino, before.st_ino);
}

// A failed rmdir takes the empty copies of a folder; the next one finds them
// gone and the folder's node goes stale. Names the kernel keeps under that
// node (entries of open files, a descriptor of the folder) then answer
// ESTALE, never EIO, and their paths lead to the folder found again.
TEST_F(PoolNames, NamesUnderAStaleFolderAnswerStale)
{
    for (Member* m : members)
        std::filesystem::create_directories(m->at("d"));
    for (const char* name : {"d/kept", "d/moved"})
        std::ofstream(members[2]->at(name)) << "x";
    const int folder = open(at("d").c_str(), O_PATH | O_DIRECTORY);
    ASSERT_GE(folder, 0) << errno;
    DIR* listing = opendir(at("d").c_str());
    ASSERT_NE(listing, nullptr) << errno;
    std::vector<int> open_files;
    for (const char* name : {"d/kept", "d/moved"}) {
        open_files.push_back(open(at(name).c_str(), O_RDONLY));
        ASSERT_GE(open_files.back(), 0) << name;
    }
    for (int i = 0; i < 2; ++i) {
        errno = 0;
        EXPECT_EQ(rmdir(at("d").c_str()), -1);
        EXPECT_EQ(errno, ENOTEMPTY) << "rmdir " << i;
    }

    errno = 0;
    EXPECT_EQ(unlinkat(folder, "kept", 0), -1);
    EXPECT_EQ(errno, ESTALE) << std::strerror(errno);
    errno = 0;
    EXPECT_EQ(renameat(folder, "moved", AT_FDCWD, at("top").c_str()), -1);
    EXPECT_EQ(errno, ESTALE) << std::strerror(errno);
    errno = 0;
    while (readdir(listing) != nullptr) {
    }
    EXPECT_TRUE(errno == 0 || errno == ESTALE) << std::strerror(errno);
    closedir(listing);

    EXPECT_EQ(unlink(at("d/kept").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(rename(at("d/moved").c_str(), at("top").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(holders("top").size(), 1u);
    for (int fd : open_files)
        EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(close(folder), 0);
}

// A new or removed entry of a merged folder changes the times of one
// member's copy only; programs that watch a folder's mtime (caches of its
// listing) must still see it move.
TEST_F(PoolNames, AFolderOnSeveralMembersShowsTheLatestTimesOfItsCopies)
{
    // "d" on the first two members, the second copy the newer.
    for (int i = 0; i < 2; ++i) {
        std::filesystem::create_directories(members[i]->at("d"));
        const timespec old_times[2] = {{1000 + i * 1000, 5}, {1000 + i * 1000, 7}};
        ASSERT_EQ(utimensat(AT_FDCWD, members[i]->at("d").c_str(), old_times, 0), 0);
    }
    auto nanoseconds = [](const timespec& t) { return t.tv_sec * 1'000'000'000LL + t.tv_nsec; };
    auto latest_copy = [&] {
        timespec latest{};
        for (Member* m : holders("d")) {
            struct stat st {};
            EXPECT_EQ(lstat(m->at("d").c_str(), &st), 0);
            if (nanoseconds(st.st_mtim) > nanoseconds(latest))
                latest = st.st_mtim;
        }
        return latest;
    };
    struct stat st {};
    ASSERT_EQ(stat(at("d").c_str(), &st), 0) << errno;
    EXPECT_EQ(st.st_mtim.tv_sec, 2000) << "the first lookup";
    EXPECT_EQ(st.st_mtim.tv_nsec, 7);
    EXPECT_EQ(st.st_atim.tv_sec, 2000);

    // Each create and unlink lands on some member's copy; getattr follows.
    for (int i = 0; i < 6; ++i) {
        const std::string name = "d/f" + std::to_string(i);
        std::ofstream(at(name)) << "x";
        ASSERT_EQ(stat(at("d").c_str(), &st), 0) << errno;
        EXPECT_EQ(nanoseconds(st.st_mtim), nanoseconds(latest_copy())) << "after creating " << name;
    }
    for (int i = 0; i < 6; ++i) {
        const std::string name = "d/f" + std::to_string(i);
        ASSERT_EQ(unlink(at(name).c_str()), 0) << errno;
        ASSERT_EQ(stat(at("d").c_str(), &st), 0) << errno;
        EXPECT_EQ(nanoseconds(st.st_mtim), nanoseconds(latest_copy())) << "after removing " << name;
    }
}

TEST_F(PoolNames, AnOpenFileOutlivesItsUnlink)
{
    const int fd = open(at("held.txt").c_str(), O_CREAT | O_RDWR, 0644);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(write(fd, "data", 4), 4);
    ASSERT_EQ(unlink(at("held.txt").c_str()), 0) << errno;
    EXPECT_TRUE(holders("held.txt").empty());
    char buffer[8] = {};
    EXPECT_EQ(pread(fd, buffer, sizeof buffer, 0), 4) << errno;
    EXPECT_EQ(std::string(buffer, 4), "data");
    EXPECT_EQ(pwrite(fd, "more", 4, 4), 4) << errno;
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0) << errno;
    EXPECT_EQ(st.st_size, 8);
    EXPECT_EQ(close(fd), 0);
    EXPECT_LT(open(at("held.txt").c_str(), O_RDONLY), 0);
    EXPECT_EQ(errno, ENOENT);
}

// A walk that took a name just before the pool removed or replaced its object
// (a stat racing an unlink or a rename over the name, a descriptor opened
// with O_PATH) asks for the attributes of an object no longer there: it gets
// them as they were, with no links left, as from a local file system, and
// never ESTALE.
TEST_F(PoolNames, AnObjectRemovedThroughThePoolAnswersItsLastAttributes)
{
    const timespec times[2] = {{1000000000, 5}, {1100000000, 7}};
    const auto make = [&](const std::string& name, bool folder) {
        const std::string path = at(name);
        ASSERT_EQ(folder ? mkdir(path.c_str(), 0750) : close(open(path.c_str(), O_CREAT | O_WRONLY, 0640)), 0)
            << errno;
        if (!folder)
            ASSERT_EQ(truncate(path.c_str(), 1234), 0) << errno;
        ASSERT_EQ(lchown(path.c_str(), 1234, 5678), 0) << errno;
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << errno;
    };
    const struct {
        const char* what;
        bool folder;
        std::function<int(const std::string&)> remove;
    } cases[] = {
        {"a file unlinked", false, [](const std::string& p) { return unlink(p.c_str()); }},
        {"a folder removed", true, [](const std::string& p) { return rmdir(p.c_str()); }},
        {"a file renamed over", false,
         [&](const std::string& p) {
             std::ofstream(p + ".new") << "new";
             return rename((p + ".new").c_str(), p.c_str());
         }},
        {"a folder renamed over", true,
         [&](const std::string& p) {
             mkdir((p + ".new").c_str(), 0700);
             return rename((p + ".new").c_str(), p.c_str());
         }},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "held" + std::to_string(n++);
        ASSERT_NO_FATAL_FAILURE(make(name, c.folder));
        const int held = open(at(name).c_str(), O_PATH | O_NOFOLLOW);
        ASSERT_GE(held, 0) << errno;
        struct stat before {};
        ASSERT_EQ(fstat(held, &before), 0) << errno;
        ASSERT_EQ(c.remove(at(name)), 0) << errno;
        struct stat after {};
        EXPECT_EQ(fstat(held, &after), 0) << std::strerror(errno);
        EXPECT_EQ(after.st_nlink, 0u);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, 1234u);
        EXPECT_EQ(after.st_gid, 5678u);
        EXPECT_EQ(after.st_size, before.st_size);
        EXPECT_EQ(after.st_mtim.tv_sec, times[1].tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, times[1].tv_nsec);
        EXPECT_EQ(close(held), 0);
    }

    // The name replaced over and over while others stat it: every stat finds
    // one object or the other.
    std::ofstream(at("hot")) << "0";
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> stats;
    for (int i = 0; i < 4; ++i)
        stats.emplace_back([&] {
            struct stat st {};
            while (!done.load())
                if (lstat(at("hot").c_str(), &st) != 0)
                    failures.fetch_add(1);
        });
    for (int i = 0; i < 2000; ++i) {
        std::ofstream(at("hot.new")) << i;
        ASSERT_EQ(rename(at("hot.new").c_str(), at("hot").c_str()), 0) << errno;
    }
    done = true;
    for (std::thread& t : stats)
        t.join();
    EXPECT_EQ(failures.load(), 0);
}

} // namespace
} // namespace talvek::kova::test
