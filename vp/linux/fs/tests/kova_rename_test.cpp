// Renames on a mounted pool of three tmpfs members: files and folders, the
// errors of each kind of target, RENAME_NOREPLACE and RENAME_EXCHANGE, st_ino
// kept, folders whose copies span members, and renames between two pools.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>

#include <atomic>
#include <set>

#include "kova_fixture.h"
#include "qx/qx_guid.h"

namespace talvek::kova::test {
namespace {

int rename2(const std::string& from, const std::string& to, unsigned int flags)
{
    return static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags));
}

void write_file(const std::string& path, const std::string& data)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::string data;
    std::getline(in, data, '\0');
    return data;
}

using PoolRename = ThreeMemberPool;

TEST_F(PoolRename, RenameTable)
{
    // Files on the first member, folders on the second, targets on the third.
    for (const char* f : {"f1", "f2", "f3", "f5", "f7", "f8", "f10", "f11", "f12"})
        write_file(members[0]->at(f), f);
    for (const char* f : {"f4", "f6", "f9"})
        write_file(members[2]->at(f), f);
    for (const char* d : {"d1", "d2", "d3", "d5", "d7/sub", "d8"})
        std::filesystem::create_directories(members[1]->at(d));
    write_file(members[2]->at("d4/child"), "x");
    std::filesystem::create_directories(members[2]->at("d6"));
    std::filesystem::create_directories(members[2]->at("d9"));
    std::filesystem::create_directories(members[0]->at("dir"));
    mount();

    const struct {
        const char* from;
        const char* to;
        unsigned int flags;
        int error;
        const char* what;
    } cases[] = {
        {"f1", "f1-renamed", 0, 0, "file in its folder"},
        {"f2", "dir/f2", 0, 0, "file to another folder"},
        {"d1", "d1-renamed", 0, 0, "folder in its folder"},
        {"d2", "dir/d2", 0, 0, "folder to another folder"},
        {"f3", "f4", 0, 0, "file onto an existing file on another member"},
        {"f5", "f5", 0, 0, "file onto itself"},
        {"d3", "d4", 0, ENOTEMPTY, "folder onto a non-empty folder"},
        {"d8", "d9", 0, 0, "folder onto an empty folder"},
        {"d5", "f6", 0, ENOTDIR, "folder onto a file"},
        {"f7", "d6", 0, EISDIR, "file onto a folder"},
        {"d7", "d7/sub/inside", 0, EINVAL, "folder into its own subtree"},
        {"f8", "f9", RENAME_NOREPLACE, EEXIST, "no-replace onto an existing file"},
        {"f10", "f10-new", RENAME_NOREPLACE, 0, "no-replace to a new name"},
        {"f11", "f12", RENAME_WHITEOUT, EINVAL, "whiteout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat before {};
        ASSERT_EQ(lstat(at(c.from).c_str(), &before), 0);
        const auto from_holders = holders(c.from);
        errno = 0;
        const int answer = rename2(at(c.from), at(c.to), c.flags);
        if (c.error != 0) {
            EXPECT_EQ(answer, -1);
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(holders(c.from), from_holders) << "a failed rename leaves the source";
            continue;
        }
        ASSERT_EQ(answer, 0) << errno;
        struct stat after {};
        ASSERT_EQ(lstat(at(c.to).c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino) << "the moved object keeps its inode number";
        EXPECT_EQ(holders(c.to), from_holders) << "renamed on the members that held it";
        if (std::string(c.from) != c.to) {
            EXPECT_TRUE(holders(c.from).empty());
            EXPECT_NE(lstat(at(c.from).c_str(), &after), 0);
        }
    }
    EXPECT_EQ(read_file(at("f4")), "f3") << "the replaced file's content is gone";
    EXPECT_TRUE(holders("f4") == std::vector<Member*>{members[0]}) << "the replaced copy is gone";
    EXPECT_EQ(read_file(at("f12")), "f12");
}

TEST_F(PoolRename, ExchangeTable)
{
    write_file(members[0]->at("e1"), "e1");
    write_file(members[0]->at("e2"), "e2");
    write_file(members[0]->at("x1"), "x1");
    write_file(members[1]->at("x2"), "x2");
    write_file(members[2]->at("ed/inner"), "inner");
    write_file(members[2]->at("ef"), "ef");
    write_file(members[0]->at("lone"), "lone");
    write_file(members[1]->at("dirA/a"), "a");
    write_file(members[1]->at("dirB/b"), "b");
    write_file(members[0]->at("dup"), "dup0");
    write_file(members[1]->at("dup"), "dup1");
    write_file(members[0]->at("solo"), "solo");
    write_file(members[0]->at("span/s0"), "s0");
    write_file(members[1]->at("span/s1"), "s1");
    write_file(members[0]->at("sf"), "sf");
    mount();

    const struct {
        const char* a;
        const char* b;
        int error;
        const char* what;
    } cases[] = {
        {"e1", "e2", 0, "two files on one member"},
        {"x1", "x2", EXDEV, "files on two members"},
        {"ed", "ef", 0, "a folder with a file, both on one member"},
        {"lone", "missing", ENOENT, "a missing name"},
        {"dirA/a", "dirB/b", 0, "across folders on one member"},
        {"solo", "dup", EXDEV, "a name present on two members"},
        {"sf", "span", EXDEV, "a folder spanning two members"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        struct stat a_before {};
        struct stat b_before {};
        ASSERT_EQ(lstat(at(c.a).c_str(), &a_before), 0);
        const bool b_exists = lstat(at(c.b).c_str(), &b_before) == 0;
        const auto a_holders = holders(c.a);
        const auto b_holders = holders(c.b);
        errno = 0;
        const int answer = rename2(at(c.a), at(c.b), RENAME_EXCHANGE);
        if (c.error != 0) {
            EXPECT_EQ(answer, -1);
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(holders(c.a), a_holders) << "nothing moved";
            EXPECT_EQ(holders(c.b), b_holders) << "nothing moved";
            struct stat after {};
            ASSERT_EQ(lstat(at(c.a).c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, a_before.st_ino);
            continue;
        }
        ASSERT_TRUE(b_exists);
        ASSERT_EQ(answer, 0) << errno;
        EXPECT_EQ(holders(c.a), b_holders);
        EXPECT_EQ(holders(c.b), a_holders);
        struct stat a_after {};
        struct stat b_after {};
        ASSERT_EQ(lstat(at(c.a).c_str(), &a_after), 0);
        ASSERT_EQ(lstat(at(c.b).c_str(), &b_after), 0);
        EXPECT_EQ(a_after.st_ino, b_before.st_ino) << "ids follow their objects";
        EXPECT_EQ(b_after.st_ino, a_before.st_ino);
        EXPECT_EQ(a_after.st_mode & S_IFMT, b_before.st_mode & S_IFMT);
        EXPECT_EQ(b_after.st_mode & S_IFMT, a_before.st_mode & S_IFMT);
    }
    EXPECT_EQ(read_file(members[0]->at("e1")), "e2");
    EXPECT_EQ(read_file(members[0]->at("e2")), "e1");
    EXPECT_EQ(read_file(members[2]->at("ef/inner")), "inner");
    EXPECT_EQ(read_file(members[2]->at("ed")), "ef");
    EXPECT_EQ(read_file(at("ef/inner")), "inner");
    EXPECT_EQ(read_file(members[1]->at("dirA/a")), "b");
    EXPECT_EQ(read_file(members[1]->at("dirB/b")), "a");
    EXPECT_EQ(read_file(at("x1")), "x1");
    EXPECT_EQ(read_file(members[0]->at("dup")), "dup0");
    EXPECT_EQ(read_file(members[1]->at("dup")), "dup1");
    EXPECT_EQ(read_file(members[0]->at("solo")), "solo");

    // Both exchanged names go on working by their new places.
    ASSERT_EQ(unlink(at("e1").c_str()), 0) << errno;
    EXPECT_FALSE(std::filesystem::exists(members[0]->at("e1")));
    ASSERT_EQ(rename(at("e2").c_str(), at("e3").c_str()), 0) << errno;
    EXPECT_EQ(read_file(members[0]->at("e3")), "e1");
    // RENAME_NOREPLACE still refuses an existing name.
    EXPECT_EQ(rename2(at("e3"), at("x1"), RENAME_NOREPLACE), -1);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(PoolRename, AFolderSpanningMembersIsRenamedOnAllOfThem)
{
    for (std::size_t i = 0; i < members.size(); ++i)
        write_file(members[i]->at("span/file" + std::to_string(i)), "x");
    mount();
    struct stat child_before {};
    ASSERT_EQ(stat(at("span/file2").c_str(), &child_before), 0);
    ASSERT_EQ(rename(at("span").c_str(), at("moved").c_str()), 0) << errno;
    for (std::size_t i = 0; i < members.size(); ++i) {
        EXPECT_TRUE(std::filesystem::exists(members[i]->at("moved/file" + std::to_string(i)))) << i;
        EXPECT_FALSE(std::filesystem::exists(members[i]->at("span"))) << i;
    }
    struct stat child_after {};
    ASSERT_EQ(stat(at("moved/file2").c_str(), &child_after), 0) << errno;
    EXPECT_EQ(child_after.st_ino, child_before.st_ino);
    EXPECT_EQ(read_file(at("moved/file2")), "x");

    // An open file renamed keeps working through its open.
    const int fd = open(at("moved/file0").c_str(), O_RDWR);
    ASSERT_GE(fd, 0) << errno;
    ASSERT_EQ(rename(at("moved/file0").c_str(), at("moved/renamed").c_str()), 0) << errno;
    EXPECT_EQ(pwrite(fd, "y", 1, 0), 1) << errno;
    EXPECT_EQ(close(fd), 0);
    EXPECT_EQ(read_file(members[0]->at("moved/renamed")), "y");

    // A file replaced while open stays readable through its open.
    const int replaced = open(at("moved/file1").c_str(), O_RDONLY);
    ASSERT_GE(replaced, 0) << errno;
    ASSERT_EQ(rename(at("moved/renamed").c_str(), at("moved/file1").c_str()), 0) << errno;
    char byte = 0;
    EXPECT_EQ(pread(replaced, &byte, 1, 0), 1) << errno;
    EXPECT_EQ(byte, 'x');
    struct stat st {};
    EXPECT_EQ(fstat(replaced, &st), 0) << errno;
    EXPECT_EQ(close(replaced), 0);
    EXPECT_EQ(read_file(at("moved/file1")), "y");
}

TEST_F(PoolRename, BetweenTwoPoolsIsExdev)
{
    write_file(members[0]->at("here.txt"), "x");
    mount();
    Member& other = member(16);
    vpcore_pool_outline second = outline({&other}, 10);
    second.pool_guid = numbered(0xB6);
    second.name = "Second";
    const std::string second_point = mount_point("Second");
    ASSERT_EQ(send(second, second_point), 0u);
    EXPECT_EQ(rename(at("here.txt").c_str(), (second_point + "/there.txt").c_str()), -1);
    EXPECT_EQ(errno, EXDEV);
    EXPECT_TRUE(std::filesystem::exists(members[0]->at("here.txt")));
    EXPECT_FALSE(std::filesystem::exists(other.at("there.txt")));
}

// A folder moved into another under a new name has the name looked up
// under the target folder's lock, which the rename holds already. A reader
// of that folder's attributes upgrades its lock to keep what it read, so a
// second read lock of the rename's thread waited behind it, and it behind
// the rename: kova stopped answering both. Here both go on.
TEST_F(PoolRename, FoldersMovedInWhileTheTargetsAttributesAreRead)
{
    mount();
    const std::string target = at("T");
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0) << errno;
    std::atomic<bool> ending{false};
    std::atomic<int> finished{0};
    std::atomic<int> errors{0};
    std::atomic<long> moves{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            const std::string away = at("m" + std::to_string(i));
            bool ok = mkdir(away.c_str(), 0755) == 0;
            for (long n = 0; ok && !ending; ++n) {
                const std::string in = target + "/m" + std::to_string(i) + "_" + std::to_string(n);
                ok = rename(away.c_str(), in.c_str()) == 0 && rename(in.c_str(), away.c_str()) == 0;
                moves += ok ? 1 : 0;
            }
            errors += ok ? 0 : 1;
            ++finished;
        });
        threads.emplace_back([&] {
            struct stat st {};
            bool ok = true;
            while (ok && !ending)
                ok = stat(target.c_str(), &st) == 0;
            errors += ok ? 0 : 1;
            ++finished;
        });
    }
    std::this_thread::sleep_for(2s);
    ending = true;
    const bool ended = eventually([&] { return finished == static_cast<int>(threads.size()); }, 15s);
    EXPECT_TRUE(ended) << "renames or attribute reads stopped being answered";
    if (!ended)
        stop(SIGKILL); // the connection goes with it, and the calls return
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(errors.load(), 0);
    EXPECT_GT(moves.load(), 0);
}

// A member's GUID in 32 hexadecimal digits: the name rename probes had in
// earlier versions, and one a user can give an item.
std::string guid_name(std::uint8_t member)
{
    const QXGUID g = numbered(member);
    char text[QX_GUID_SIMPLE_SIZE];
    return qx_guid_to_string_simple_ascii(&g, text);
}

const std::string kProbe = ".RenameProbe.vpg";

// Names in a pool folder as a listing shows them.
std::set<std::string> listed(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        names.insert(e.path().filename());
    return names;
}

// A user's items named like the members' GUIDs, each on the member it is
// named after (where that member's probe ran in earlier versions): an empty
// folder, a file with data, a folder holding a file. Renames of a folder
// spanning the members beside them work again and again, and each item
// stays as it was: listed, a folder still a folder, the file still
// writable.
TEST_F(PoolRename, UsersItemsNamedLikeTheMembersAreLeftAlone)
{
    for (const std::string in : {"", "d/"}) {
        SCOPED_TRACE("in '" + in + "'");
        std::filesystem::create_directories(members[0]->at(in + guid_name(1)));
        write_file(members[1]->at(in + guid_name(2)), "userdata");
        write_file(members[2]->at(in + guid_name(3) + "/kept"), "kept");
        for (std::size_t i = 0; i < members.size(); ++i)
            write_file(members[i]->at(in + "D1/file" + std::to_string(i)), "x");
    }
    mount();
    for (const std::string in : {"", "d/"}) {
        SCOPED_TRACE("in '" + in + "'");
        std::string from = "D1";
        for (const char* to : {"D2", "D3", "D1"}) {
            ASSERT_EQ(rename(at(in + from).c_str(), at(in + to).c_str()), 0) << std::strerror(errno);
            EXPECT_EQ(holders(in + to).size(), 3u);
            from = to;
        }
        struct stat st {};
        ASSERT_EQ(stat(at(in + guid_name(1)).c_str(), &st), 0) << errno;
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_TRUE(std::filesystem::is_directory(members[0]->at(in + guid_name(1))));
        EXPECT_EQ(read_file(at(in + guid_name(2))), "userdata");
        std::ofstream(at(in + guid_name(2)), std::ios::binary) << "changed";
        EXPECT_EQ(read_file(members[1]->at(in + guid_name(2))), "changed");
        EXPECT_EQ(read_file(at(in + guid_name(3) + "/kept")), "kept");
        const auto names = listed(at(in));
        for (std::uint8_t m = 1; m <= 3; ++m)
            EXPECT_EQ(names.count(guid_name(m)), 1u) << guid_name(m);
        EXPECT_EQ(names.count(kProbe), 0u);
    }
}

// The probe's name is the pool's own, in every folder: no user makes an
// item of that name or renames one to it, and a lookup never finds one.
TEST_F(PoolRename, TheProbesNameIsNoUsers)
{
    write_file(members[0]->at("d/x"), "x");
    write_file(members[1]->at("file"), "data");
    mount();
    for (const std::string in : {"", "d/"}) {
        for (const std::string& name :
             {kProbe, std::string(".renameprobe.VPG"), std::string(".RenameRecord.vpg")}) {
            SCOPED_TRACE(in + name);
            const std::string path = at(in + name);
            EXPECT_EQ(mkdir(path.c_str(), 0755), -1);
            EXPECT_EQ(errno, EPERM);
            EXPECT_EQ(open(path.c_str(), O_WRONLY | O_CREAT, 0644), -1);
            EXPECT_EQ(errno, EPERM);
            EXPECT_EQ(rename(at("file").c_str(), path.c_str()), -1);
            EXPECT_EQ(errno, EPERM);
            struct stat st {};
            EXPECT_EQ(lstat(path.c_str(), &st), -1);
            EXPECT_EQ(errno, ENOENT);
            EXPECT_TRUE(holders(in + name).empty());
        }
    }
    EXPECT_EQ(read_file(at("file")), "data");
}

// kova killed between the making and the removal of a rename's probe object
// (kova_probe_kill dies there) leaves that object, under the probe's own
// name, in the target folder. The pool never shows it, and mounted again it
// renames the folder all the same and the leftover goes.
class RenameProbeCrash : public ThreeMemberPool, public ::testing::WithParamInterface<const char*> {};

TEST_P(RenameProbeCrash, TheLeftoverBlocksNoLaterRename)
{
    const std::string folder = GetParam();
    const std::string parent = std::filesystem::path(folder).parent_path();
    const std::string in = parent.empty() ? "" : parent + "/";
    for (Member* m : members)
        write_file(m->at(folder + "/" + std::to_string(m == members[0] ? 1 : 2)), "data");
    stop(SIGTERM);
    start(KOVA_PROBE_KILL_PROGRAM);
    mount();
    EXPECT_NE(rename(at(folder).c_str(), at(in + "first").c_str()), 0);
    ASSERT_TRUE(eventually([&] { return connection_ended(point); }));
    ASSERT_TRUE(stop(SIGKILL).has_value());
    ASSERT_EQ(::umount2(point.c_str(), MNT_DETACH), 0) << errno;
    const std::string leftover = in + kProbe;
    ASSERT_TRUE(std::filesystem::is_directory(members[0]->at(leftover))) << "the probe was not left";

    start();
    mount();
    EXPECT_EQ(listed(at(parent)).count(kProbe), 0u);
    ASSERT_EQ(rename(at(folder).c_str(), at(in + "second").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(holders(in + "second").size(), 3u);
    EXPECT_TRUE(holders(leftover).empty());
    struct stat st {};
    EXPECT_NE(lstat(at(leftover).c_str(), &st), 0);
    EXPECT_EQ(errno, ENOENT);
}

INSTANTIATE_TEST_SUITE_P(Targets, RenameProbeCrash, ::testing::Values("big", "d/big"), [](const auto& info) {
    return std::string(info.param) == "big" ? "InTheRoot" : "InAFolder";
});

// kova killed after the first member's part of a folder's rename and before
// the others' (kova_rename_kill dies there) leaves the folder split across
// its old and new names on the members. The pool mounted again shows it
// whole under the new name, every file in it, and renames it further.
struct SplitRename {
    const char* what;
    const char* from;
    const char* to;
    const char* empty_target; // an empty folder of the target's name, on the second member
};

class RenameCrash : public ThreeMemberPool, public ::testing::WithParamInterface<SplitRename> {};

TEST_P(RenameCrash, TheFolderIsWholeUnderOneNameAtTheNextStart)
{
    const SplitRename& c = GetParam();
    constexpr int kFiles = 30;
    for (int f = 0; f < kFiles; ++f)
        write_file(members[f % 3]->at(std::string(c.from) + "/" + std::to_string(f)), std::to_string(f));
    if (c.empty_target != nullptr)
        std::filesystem::create_directories(members[1]->at(c.empty_target));
    // A target folder that only the first member has: the others make it.
    const std::string target_parent = std::filesystem::path(c.to).parent_path();
    if (!target_parent.empty())
        std::filesystem::create_directories(members[0]->at(target_parent));
    stop(SIGTERM);
    start(KOVA_RENAME_KILL_PROGRAM);
    mount();
    EXPECT_NE(rename(at(c.from).c_str(), at(c.to).c_str()), 0);
    ASSERT_TRUE(eventually([&] { return connection_ended(point); }));
    ASSERT_TRUE(stop(SIGKILL).has_value());
    ASSERT_EQ(::umount2(point.c_str(), MNT_DETACH), 0) << errno;
    ASSERT_EQ(holders(c.to).size(), 1u) << "not killed between two members";
    ASSERT_EQ(holders(c.from).size(), 2u);

    start();
    mount();
    std::set<std::string> names;
    for (int f = 0; f < kFiles; ++f) {
        names.insert(std::to_string(f));
        EXPECT_EQ(read_file(at(std::string(c.to) + "/" + std::to_string(f))), std::to_string(f)) << f;
    }
    EXPECT_EQ(listed(at(c.to)), names);
    struct stat st {};
    EXPECT_EQ(lstat(at(c.from).c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(holders(c.to).size(), 3u);
    EXPECT_TRUE(holders(c.from).empty());
    EXPECT_TRUE(holders(".RenameRecord.vpg").empty());
    ASSERT_EQ(rename(at(c.to).c_str(), at("further").c_str()), 0) << std::strerror(errno);
    EXPECT_EQ(listed(at("further")), names);
}

INSTANTIATE_TEST_SUITE_P(Folders, RenameCrash,
                         ::testing::Values(SplitRename{"InTheRoot", "D2", "D", nullptr},
                                           SplitRename{"OntoAnEmptyFolder", "D2", "D", "D"},
                                           SplitRename{"IntoFoldersMadeOnTheWay", "a/D2", "b/c/D", nullptr}),
                         [](const auto& info) { return std::string(info.param.what); });

} // namespace
} // namespace talvek::kova::test
