// Folder listings on a mounted pool of three tmpfs members: the merged
// listing once per name, the dot entries, links, which folders the kernel
// keeps a copy of, and offsets that survive telldir, seekdir, rewinddir,
// small getdents buffers and removals.
#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>

#include <functional>
#include <map>
#include <set>

#include "kova_fixture.h"
#include "vfs2cp/qx_vfs2cp_folder_hint.h"

namespace talvek::kova::test {
namespace {

struct Listed {
    ino_t ino;
    unsigned char type;
};

// Every entry of a readdir(3) listing; a name met twice fails the test.
std::map<std::string, Listed> list(const std::string& path)
{
    std::map<std::string, Listed> out;
    DIR* dir = opendir(path.c_str());
    EXPECT_NE(dir, nullptr) << errno;
    if (dir == nullptr)
        return out;
    while (const dirent* e = readdir(dir))
        EXPECT_TRUE(out.emplace(e->d_name, Listed{e->d_ino, e->d_type}).second) << "twice: " << e->d_name;
    closedir(dir);
    return out;
}

std::vector<std::string> rest_of(DIR* dir)
{
    std::vector<std::string> out;
    while (const dirent* e = readdir(dir))
        out.push_back(e->d_name);
    return out;
}

class PoolListing : public KovaProcess {
  protected:
    void SetUp() override
    {
        KovaProcess::SetUp();
        for (int i = 0; i < 3; ++i)
            members.push_back(&member(64));
        point = mount_point();
    }
    void mount() { ASSERT_EQ(send(outline(members), point), 0u); }
    std::string at(const std::string& name) const { return point + "/" + name; }

    std::vector<Member*> members;
    std::string point;
};

TEST_F(PoolListing, AFolderOnThreeMembersIsListedOnceWithTheUnionOfNames)
{
    for (std::size_t i = 0; i < members.size(); ++i) {
        std::filesystem::create_directories(members[i]->at("d/shared"));
        std::ofstream(members[i]->at("d/own" + std::to_string(i))) << "x";
        std::ofstream(members[i]->at("d/same.txt")) << "x";
    }
    // One name, a folder on one member and a file on another.
    std::filesystem::create_directories(members[0]->at("d/both"));
    std::ofstream(members[1]->at("d/both")) << "x";
    ASSERT_EQ(symlink("own0", members[2]->at("d/link").c_str()), 0);
    mount();

    const auto listed = list(at("d"));
    std::set<std::string> names;
    for (const auto& [name, e] : listed)
        names.insert(name);
    EXPECT_EQ(names, (std::set<std::string>{".", "..", "shared", "own0", "own1", "own2", "same.txt", "both",
                                            "link"}));
    for (const auto& [name, e] : listed) {
        struct stat st {};
        ASSERT_EQ(lstat(at("d/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(e.ino, st.st_ino) << name;
        if (name != "..") {
            EXPECT_EQ(e.type, IFTODT(st.st_mode)) << name << ": the type a lookup finds";
        }
    }
    struct stat root {};
    ASSERT_EQ(stat(point.c_str(), &root), 0);
    EXPECT_EQ(listed.at("..").ino, root.st_ino);
    EXPECT_EQ(listed.at("link").type, DT_LNK);

    const auto top = list(point);
    EXPECT_TRUE(top.count(".") && top.count("..") && top.count("d"));
    EXPECT_EQ(top.at(".").ino, root.st_ino);
}

// The kernel keeps listings, entries and attributes; a change made through
// the pool must show in the very next listing and stat all the same.
TEST_F(PoolListing, ChangesThroughThePoolShowAtOnce)
{
    mount();
    ASSERT_EQ(mkdir(at("d").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("other").c_str(), 0755), 0);
    std::ofstream(at("other/moved-in")) << "x";
    auto names = [&] {
        std::set<std::string> out;
        for (const auto& [name, e] : list(at("d")))
            if (name != "." && name != "..")
                out.insert(name);
        return out;
    };
    struct Step {
        const char* what;
        std::function<int()> change;
        std::set<std::string> then;
    };
    const Step steps[] = {
        {"create", [&] { return close(open(at("d/a").c_str(), O_CREAT | O_WRONLY, 0644)); }, {"a"}},
        {"mkdir", [&] { return mkdir(at("d/sub").c_str(), 0755); }, {"a", "sub"}},
        {"rename inside", [&] { return rename(at("d/a").c_str(), at("d/b").c_str()); }, {"b", "sub"}},
        {"rename in",
         [&] { return rename(at("other/moved-in").c_str(), at("d/c").c_str()); },
         {"b", "c", "sub"}},
        {"unlink", [&] { return unlink(at("d/b").c_str()); }, {"c", "sub"}},
        {"rmdir", [&] { return rmdir(at("d/sub").c_str()); }, {"c"}},
    };
    EXPECT_TRUE(names().empty());
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        ASSERT_EQ(s.change(), 0) << std::strerror(errno);
        EXPECT_EQ(names(), s.then);
    }
    struct stat st {};
    ASSERT_EQ(stat(at("d/c").c_str(), &st), 0);
    ASSERT_EQ(chmod(at("d/c").c_str(), 0600), 0);
    ASSERT_EQ(truncate(at("d/c").c_str(), 5), 0);
    ASSERT_EQ(stat(at("d/c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_size, 5);
    EXPECT_NE(stat(at("d/b").c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
}

// The kernel keeps a copy of a listing for the attribute time-out, so a name
// made underneath, on a member, shows late; a folder whose last listing was
// too large for a copy is read from the pool each time and shows it at once.
TEST_F(PoolListing, OnlyFoldersUpToTheLimitKeepAKernelCopy)
{
    struct Case {
        const char* what;
        std::uint64_t entries;
        bool copy_kept;
    };
    const Case cases[] = {
        {"small", 100, true},
        {"at the limit", QX_VFS2CP_KERNEL_COPY_MOST_ENTRIES, true},
        {"above the limit", QX_VFS2CP_KERNEL_COPY_MOST_ENTRIES + 1, false},
    };
    mount();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = "d" + std::to_string(c.entries);
        for (Member* m : members)
            std::filesystem::create_directories(m->at(folder));
        for (std::uint64_t i = 0; i < c.entries; ++i)
            ASSERT_EQ(close(open(members[i % 3]->at(folder + "/f" + std::to_string(i)).c_str(),
                                 O_CREAT | O_WRONLY, 0644)),
                      0);
        // The first listing tells the pool the folder's size; the second
        // opens it as the size asks.
        EXPECT_EQ(list(at(folder)).size(), c.entries + 2);
        EXPECT_EQ(list(at(folder)).size(), c.entries + 2);
        ASSERT_EQ(close(open(members[1]->at(folder + "/underneath").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
        const auto listed = list(at(folder));
        EXPECT_EQ(listed.count("underneath"), c.copy_kept ? 0u : 1u);
        EXPECT_EQ(listed.size(), c.entries + (c.copy_kept ? 2 : 3));
    }
}

// The kernel fills its copy inside the lister's own calls, so a folder
// changed through the mount since its last listing gets none. A name made
// underneath, on a member, shows at once where no copy is kept.
TEST_F(PoolListing, NoKernelCopyForAFolderChangedSinceItsLastListing)
{
    mount();
    for (Member* m : members)
        std::filesystem::create_directories(m->at("d"));
    ASSERT_EQ(close(open(members[0]->at("d/a").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
    // Makes `name` on a member, with the member's folder times put back
    // (the kernel drops its copy when it learns of a new time), then lists
    // the pool: whether the name shows, so whether the pool was read.
    const auto made_underneath_shows = [&](const std::string& name) {
        struct stat before {};
        EXPECT_EQ(stat(members[1]->at("d").c_str(), &before), 0);
        EXPECT_EQ(close(open(members[1]->at("d/" + name).c_str(), O_CREAT | O_WRONLY, 0644)), 0);
        const timespec times[2] = {before.st_atim, before.st_mtim};
        EXPECT_EQ(utimensat(AT_FDCWD, members[1]->at("d").c_str(), times, 0), 0);
        return list(at("d")).count(name) == 1;
    };
    struct Step {
        const char* what;
        bool change_through_the_mount;
        bool shown;      // a name made underneath just before this listing
        bool then_shown; // and one made before the listing after it
    } steps[] = {
        {"the first listing's copy is kept", false, false, false},
        {"changed through the mount: read from the pool, no copy kept", true, true, true},
        {"unchanged since: a copy again", false, false, false},
    };
    EXPECT_EQ(list(at("d")).count("a"), 1u);
    int made = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.change_through_the_mount) {
            ASSERT_EQ(close(open(at("d/made").c_str(), O_CREAT | O_WRONLY, 0644)), 0);
            ASSERT_EQ(unlink(at("d/made").c_str()), 0);
        }
        EXPECT_EQ(made_underneath_shows("u" + std::to_string(++made)), s.shown);
        EXPECT_EQ(made_underneath_shows("u" + std::to_string(++made)), s.then_shown);
    }
}

// More names on each member than the pool reads from a member in one call,
// and some names on two members, so the merge spans several answers.
class BigFolder : public PoolListing {
  protected:
    static constexpr int kEntries = 7000;
    void SetUp() override
    {
        PoolListing::SetUp();
        for (Member* m : members)
            std::filesystem::create_directories(m->at("big"));
        for (int i = 0; i < kEntries; ++i) {
            const std::string name = "big/entry-" + std::to_string(i);
            std::ofstream(members[i % 3]->at(name)) << "";
            if (i % 4 == 1)
                std::ofstream(members[(i + 1) % 3]->at(name)) << "";
        }
        mount();
    }
    std::set<std::string> all_names() const
    {
        std::set<std::string> out{".", ".."};
        for (int i = 0; i < kEntries; ++i)
            out.insert("entry-" + std::to_string(i));
        return out;
    }
};

TEST_F(BigFolder, TelldirSeekdirAndRewinddir)
{
    DIR* dir = opendir(at("big").c_str());
    ASSERT_NE(dir, nullptr) << errno;
    std::vector<std::string> head;
    long remembered = -1;
    while (const dirent* e = readdir(dir)) {
        head.push_back(e->d_name);
        if (head.size() == 2500) {
            remembered = telldir(dir);
            break;
        }
    }
    ASSERT_GE(remembered, 0);
    const std::vector<std::string> tail = rest_of(dir);
    EXPECT_EQ(head.size() + tail.size(), static_cast<std::size_t>(kEntries + 2));
    seekdir(dir, remembered);
    EXPECT_EQ(rest_of(dir), tail) << "seekdir to a remembered offset continues there";
    rewinddir(dir);
    std::vector<std::string> again = rest_of(dir);
    std::vector<std::string> whole = head;
    whole.insert(whole.end(), tail.begin(), tail.end());
    EXPECT_EQ(again, whole);
    closedir(dir);
    EXPECT_EQ(std::set<std::string>(whole.begin(), whole.end()), all_names());
}

TEST_F(BigFolder, SmallGetdentsBuffersSeeEveryEntryOnce)
{
    const int fd = open(at("big").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0) << errno;
    std::multiset<std::string> seen;
    alignas(8) char buffer[64]; // one entry at a time
    for (;;) {
        const long got = syscall(SYS_getdents64, fd, buffer, sizeof buffer);
        ASSERT_GE(got, 0) << errno;
        if (got == 0)
            break;
        for (long at = 0; at < got;) {
            const auto* e = reinterpret_cast<const dirent64*>(buffer + at);
            seen.insert(e->d_name);
            at += e->d_reclen;
        }
    }
    close(fd);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kEntries + 2));
    EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()), all_names());

    // A buffer too small for one entry is refused.
    const int again = open(at("big").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(again, 0);
    EXPECT_EQ(syscall(SYS_getdents64, again, buffer, 8), -1);
    EXPECT_EQ(errno, EINVAL);
    close(again);
}

TEST_F(BigFolder, NamesRemovedDuringAListing)
{
    DIR* dir = opendir(at("big").c_str());
    ASSERT_NE(dir, nullptr) << errno;
    std::multiset<std::string> seen;
    for (int i = 0; i < 1000; ++i) {
        const dirent* e = readdir(dir);
        ASSERT_NE(e, nullptr);
        seen.insert(e->d_name);
    }
    std::set<std::string> removed;
    for (int i = 0; i < kEntries; i += 2) {
        const std::string name = "entry-" + std::to_string(i);
        if (seen.count(name) == 0 && unlink(at("big/" + name).c_str()) == 0)
            removed.insert(name);
    }
    ASSERT_GT(removed.size(), 1000u);
    for (const std::string& name : rest_of(dir))
        seen.insert(name);
    closedir(dir);
    for (const std::string& name : all_names()) {
        if (removed.count(name) == 0)
            EXPECT_EQ(seen.count(name), 1u) << name;
        else
            EXPECT_LE(seen.count(name), 1u) << name;
    }
    // A new listing shows what is left.
    EXPECT_EQ(list(at("big")).size(), kEntries + 2 - removed.size());
}

} // namespace
} // namespace talvek::kova::test
