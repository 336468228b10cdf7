// Moves between the members of a pool that talvekd mounted itself (through
// mount(8) and mount.kova), driven through the client API: what a move
// keeps, what the pool shows meanwhile and afterwards, and the lock that
// keeps other clients off the item.
#include <sys/xattr.h>

#include <atomic>
#include <cstring>
#include <set>

#include <wx/init.h>

#include "child_process.h"
#include "pool_mount_fixture.h"
#include "vplib/vp_client.h"
#include "vplib/vp_file_helpers.h"
#include "vplib/vp_native_dir.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_pool_items.h"

namespace talvek::testing::pool_mount {
namespace {

namespace fs = std::filesystem;

std::string pattern(std::size_t size, char seed)
{
    std::string s(size, 0);
    for (std::size_t i = 0; i < size; ++i)
        s[i] = static_cast<char>(seed + i * 7 + i / 4096);
    return s;
}

void write(const std::string& path, const std::string& text)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Mode, owner, times and "user." attributes of an item, as compared.
struct Kept {
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    timespec mtime{};
    std::string colour;
    bool operator==(const Kept& o) const
    {
        return mode == o.mode && uid == o.uid && gid == o.gid && mtime.tv_sec == o.mtime.tv_sec &&
               mtime.tv_nsec == o.mtime.tv_nsec && colour == o.colour;
    }
};
Kept kept_of(const std::string& path)
{
    Kept k;
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    k.mode = st.st_mode;
    k.uid = st.st_uid;
    k.gid = st.st_gid;
    k.mtime = st.st_mtim;
    char value[64] = {};
    const ssize_t n = ::lgetxattr(path.c_str(), "user.colour", value, sizeof value);
    k.colour = n > 0 ? std::string(value, static_cast<std::size_t>(n)) : std::string();
    return k;
}
// Gives an item a mode, an owner, an old time and a "user." attribute.
void dress(const std::string& path, mode_t mode, const char* colour)
{
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
    ASSERT_EQ(::setxattr(path.c_str(), "user.colour", colour, std::strlen(colour), 0), 0);
    const timespec times[2] = {{1000000000, 5}, {1100000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::set<std::string> names_in(const std::string& folder)
{
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(folder))
        out.insert(e.path().filename().string());
    return out;
}

// The client API's context is the fixture's own connection to talvekd.
class MountedPoolItemMoves : public PoolMountFixture {
  protected:
    void SetUp() override
    {
        PoolMountFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // Room for the reader's 4 MiB file on either member.
        ASSERT_NO_FATAL_FAILURE(use_client_api("32m", count_));
        pool_ = make_pool("Pool", count_);
        ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, pool_, 0))) << user_log();
        for (std::size_t i = 0; i < count_; ++i) {
            member_handles_.push_back(member_at(members_[i]));
            ASSERT_NE(member_handles_[i], nullptr);
        }
    }
    void* member_at(const std::string& path) const
    {
        VP_MEMBER_HANDLE member = nullptr;
        while (qx_succeeded(vp_rpc_GetMemberFromPool(ctx_, pool_, &member)) && member != nullptr) {
            wxString mount;
            if (VP::svc_GetVolumeMountPoint(member, mount) && VP::BytesFromPath(mount) == path)
                return member;
        }
        return nullptr;
    }
    void* member(int i) const { return member_handles_.at(static_cast<std::size_t>(i)); }
    std::string on(int i, const std::string& relative) const
    {
        return members_.at(static_cast<std::size_t>(i)) + "/" + relative;
    }
    std::string in_pool(const std::string& relative) const { return volumes("Pool") + "/" + relative; }
    // Moves, retrying while the item is in use (125) up to a deadline.
    bool move(const std::string& relative, int from, int to, VP::CopyFileFlags flags = 0,
              VP::CopyProgressCallback progress = nullptr, void* data = nullptr)
    {
        unsigned result = 0;
        return eventually([&] {
                   if (VP::svc_MoveFileToAnotherVolumeInPool(VP::PathFromBytes(in_pool(relative)), pool_,
                                                             member(from), member(to), flags, result,
                                                             progress, data))
                       return true;
                   EXPECT_TRUE(qx_is_code(result, QX_CODE_SHARING_VIOLATION)) << std::hex << result;
                   return !qx_is_code(result, QX_CODE_SHARING_VIOLATION);
               }) &&
               qx_succeeded(result);
    }
    void* holder_of(const std::string& relative) const
    {
        void* holder = reinterpret_cast<void*>(1);
        EXPECT_TRUE(VP::svc_GetVolumeForItem(pool_, VP::PathFromBytes(in_pool(relative)), &holder));
        return holder;
    }

    std::size_t count_ = 2; // members in the pool
    wxInitializer wx_;
    VP_POOL_HANDLE pool_ = nullptr;
    std::vector<void*> member_handles_;
};

TEST_F(MountedPoolItemMoves, AFileAndAPackageMoveWithWhatTheyAre)
{
    const std::string text = pattern(100000, 'a');
    write(on(0, "docs/a.txt"), text);
    write(on(0, "docs/Doc.rtfd/TXT.rtf"), "rich");
    write(on(0, "docs/Doc.rtfd/Pictures/p.png"), "png");
    dress(on(0, "docs/a.txt"), 0640, "blue");
    dress(on(0, "docs/Doc.rtfd/Pictures/p.png"), 0604, "green");
    dress(on(0, "docs/Doc.rtfd"), 0750, "red");
    dress(on(0, "docs"), 0751, "grey");
    const Kept file = kept_of(on(0, "docs/a.txt"));
    const Kept picture = kept_of(on(0, "docs/Doc.rtfd/Pictures/p.png"));
    const Kept package = kept_of(on(0, "docs/Doc.rtfd"));
    const Kept folder = kept_of(on(0, "docs"));
    EXPECT_EQ(read_text(in_pool("docs/a.txt")), text) << "seen through the pool before the move";
    EXPECT_EQ(holder_of("docs/a.txt"), member(0));

    ASSERT_TRUE(move("docs/a.txt", 0, 1, VP::COPY_FILE_KEEP_ATTRIBUTES));
    ASSERT_TRUE(move("docs/Doc.rtfd", 0, 1, VP::COPY_FILE_KEEP_ATTRIBUTES));

    EXPECT_EQ(read_text(on(1, "docs/a.txt")), text);
    EXPECT_EQ(kept_of(on(1, "docs/a.txt")), file);
    EXPECT_EQ(kept_of(on(1, "docs/Doc.rtfd/Pictures/p.png")), picture);
    EXPECT_EQ(read_text(on(1, "docs/Doc.rtfd/TXT.rtf")), "rich");
    EXPECT_EQ(kept_of(on(1, "docs/Doc.rtfd")), package);
    const Kept made = kept_of(on(1, "docs"));
    EXPECT_EQ(made.mode, folder.mode) << "the new member's folder is made after the pool's";
    EXPECT_EQ(made.uid, folder.uid);
    EXPECT_EQ(made.colour, folder.colour);
    EXPECT_FALSE(fs::exists(on(0, "docs/a.txt")));
    EXPECT_FALSE(fs::exists(on(0, "docs/Doc.rtfd")));

    // The pool shows one copy of each, on the new member.
    EXPECT_EQ(names_in(in_pool("docs")), (std::set<std::string>{"a.txt", "Doc.rtfd"}));
    EXPECT_EQ(read_text(in_pool("docs/a.txt")), text);
    EXPECT_EQ(read_text(in_pool("docs/Doc.rtfd/Pictures/p.png")), "png");
    EXPECT_EQ(holder_of("docs/a.txt"), member(1));
    EXPECT_EQ(holder_of("docs/Doc.rtfd"), member(1));
    EXPECT_EQ(holder_of("docs"), nullptr) << "the folder is on both members now";
}

TEST_F(MountedPoolItemMoves, AReaderSeesTheOldOrTheNewFileNeverAPartOfOne)
{
    const std::string text = pattern(4u << 20, 'r');
    write(on(0, "big.bin"), text);
    std::atomic<bool> stop{false};
    std::atomic<int> whole{0};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        std::string buffer(text.size() + 1, 0);
        while (!stop.load()) {
            const int fd = ::open(in_pool("big.bin").c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                // Held back while locked, or between the node's two lives.
                if (errno != EAGAIN && errno != ENOENT && errno != ESTALE)
                    ++wrong;
                std::this_thread::yield();
                continue;
            }
            std::size_t got = 0;
            for (ssize_t n; (n = ::read(fd, buffer.data() + got, buffer.size() - got)) > 0;)
                got += static_cast<std::size_t>(n);
            ::close(fd);
            if (got == text.size() && buffer.compare(0, got, text) == 0)
                ++whole;
            else
                ++wrong;
        }
    });
    bool moved = true;
    for (int i = 0; i < 6 && moved; ++i)
        moved = move("big.bin", i % 2, (i + 1) % 2);
    eventually([&] { return whole.load() > 0; });
    stop = true;
    reader.join();
    EXPECT_TRUE(moved);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_GT(whole.load(), 0);
    EXPECT_EQ(read_text(in_pool("big.bin")), text);
    EXPECT_EQ(holder_of("big.bin"), member(0));
}

// The second client of the test below: this program again, run for this
// test alone, with the path to lock in TALVEK_SECOND_CLIENT_PATH and the
// root and port offset of the mounted pool in its environment.
TEST(MountedPoolSecondClient, IsRefusedTheLockOfAnItemBeingMoved)
{
    const char* path = getenv("TALVEK_SECOND_CLIENT_PATH");
    if (path == nullptr)
        GTEST_SKIP() << "run by TheItemIsLockedForTheWholeMove";
    talvek::testing::RpcRuntime runtime("TALVEK_TEST_LOG");
    wxInitializer wx;
    ASSERT_TRUE(runtime.started());
    ASSERT_TRUE(qx_succeeded(qx_rpc_enable_mport(VP_RPC_MPORT)));
    ASSERT_TRUE(qx_succeeded(RpcCreateContext(0x7F000001u, talvek::port_of(talvek::kServicePort),
                                              VP_SERVICE_RPC_TIMEOUT_MS, &VP::g_hServiceRpcContext)));
    VP::g_hServiceFastRpcContext = VP::g_hServiceRpcContext;
    EXPECT_TRUE(VP::svc_fast_Ping()) << "the service answers this client";
    EXPECT_FALSE(VP::svc_LockFileInDriver(wxString::FromUTF8(path)));
    RpcCloseContext(VP::g_hServiceRpcContext);
    VP::g_hServiceRpcContext = nullptr;
    VP::g_hServiceFastRpcContext = nullptr;
    qx_rpc_disable_mport(VP_RPC_MPORT);
}

// During the copy, the item is the mover's: another client's lock of it is
// refused and an open through the pool is held back.
struct DuringTheMove {
    std::string pool_path;
    std::string log_path;
    bool asked = false;
    int second_client = -1; // its exit status
    int open_errno = 0;
};
bool look_during_the_move(qx_ui64, qx_ui64, void* data)
{
    auto* d = static_cast<DuringTheMove*>(data);
    if (d->asked)
        return true;
    d->asked = true;
    setenv("TALVEK_SECOND_CLIENT_PATH", d->pool_path.c_str(), 1);
    {
        talvek::testing::ChildProcess second(
            "/proc/self/exe", d->log_path,
            {"--gtest_filter=MountedPoolSecondClient.IsRefusedTheLockOfAnItemBeingMoved"});
        d->second_client = second.wait();
    }
    unsetenv("TALVEK_SECOND_CLIENT_PATH");
    const int fd = ::open(d->pool_path.c_str(), O_RDONLY | O_CLOEXEC);
    d->open_errno = fd < 0 ? errno : 0;
    if (fd >= 0)
        ::close(fd);
    return true;
}

TEST_F(MountedPoolItemMoves, TheItemIsLockedForTheWholeMove)
{
    write(on(0, "a.txt"), "text");
    EXPECT_EQ(read_text(in_pool("a.txt")), "text");
    DuringTheMove during;
    during.pool_path = in_pool("a.txt");
    during.log_path = root_.join("var/log/second-client.err");
    ASSERT_TRUE(move("a.txt", 0, 1, 0, &look_during_the_move, &during));
    EXPECT_TRUE(during.asked);
    EXPECT_EQ(during.second_client, 0) << read_text(during.log_path);
    EXPECT_NE(read_text(during.log_path).find("[       OK ] MountedPoolSecondClient"), std::string::npos)
        << read_text(during.log_path);
    EXPECT_EQ(during.open_errno, EAGAIN);
    // Let go afterwards: the path can be locked and unlocked again.
    EXPECT_TRUE(VP::svc_LockFileInDriver(wxString::FromUTF8(in_pool("a.txt"))));
    EXPECT_TRUE(VP::svc_UnlockFileInDriver(wxString::FromUTF8(in_pool("a.txt"))));
    EXPECT_EQ(read_text(in_pool("a.txt")), "text");
}

// Names are bytes: on a pool of three members, names that are not UTF-8 or
// hold control characters are listed, counted, locked and moved by their
// exact bytes.
class MountedPoolByteNames : public MountedPoolItemMoves {
  protected:
    MountedPoolByteNames() { count_ = 3; }
};

std::string name_of_255_bytes()
{
    std::string name;
    while (name.size() < 255)
        name += "n\xC3\xA9\x80\nx\xE2\x82";
    name.resize(255);
    return name;
}

// A folder's name made from a file's (at most 202 bytes).
std::string folder_of(const std::string& name)
{
    return name.substr(0, 200) + ".d";
}

// One name of each kind.
const std::vector<std::string>& byte_names()
{
    static const std::vector<std::string> names = {
        "plain.txt",
        "\xC3\xA9t\xC3\xA9 \xE2\x82\xAC",
        "lone\x80",
        "ff\xFF",
        "cut\xE2\x82",
        "overlong\xC0\xAF",
        "surrogate\xED\xB2\x80",
        "new\nline E(01) forged",
        name_of_255_bytes(),
    };
    return names;
}

TEST_F(MountedPoolByteNames, ListedCountedAndLockedByTheirBytes)
{
    const std::string folder = "odd\xFF\x80 dir";
    const std::string sub = folder + "/sub\x81\n";
    std::size_t total = 0;
    std::set<std::string> created;
    unsigned long long per_member[3] = {0, 0, 0};
    for (std::size_t i = 0; i < byte_names().size(); ++i) {
        const std::string& name = byte_names()[i];
        const std::string text = pattern(100 + i, 'c');
        write(on(static_cast<int>(i % 3), folder + "/" + name), text);
        ++per_member[i % 3];
        total += text.size();
        created.insert(name);
    }
    ASSERT_EQ(created.size(), byte_names().size());
    write(on(2, sub + "/f\xFE"), "in sub");
    ++per_member[2];
    created.insert("sub\x81\n");

    // Listed through the pool: every name, its bytes back exactly, a display
    // form without control characters.
    VP::NativeDir dir(VP::PathFromBytes(in_pool(folder)));
    VP::NativeDirBase::FileAttributes entry;
    std::set<std::string> listed;
    int answer = dir.GetFirstFile(entry, 7);
    for (; answer == VP::NativeDirBase::ENTRY; answer = dir.GetNextFile(entry)) {
        const std::string bytes = VP::BytesFromPath(entry.Name);
        listed.insert(bytes);
        EXPECT_EQ(entry.NameIsUtf8, VP::BytesAreValidUtf8(bytes)) << VP::DisplayTextOfBytes(bytes);
        EXPECT_EQ(entry.DisplayName, VP::DisplayFormOfBytes(bytes));
        for (wxUniChar c : entry.DisplayName)
            EXPECT_TRUE(c.GetValue() >= 0x20 && c.GetValue() != 0x7F) << VP::DisplayTextOfBytes(bytes);
    }
    EXPECT_EQ(answer, VP::NativeDirBase::NO_MORE_ENTRIES);
    EXPECT_EQ(listed, created);

    // Counted: through the pool, and on each member.
    unsigned long long files = 0, folders = 0, bytes = 0;
    ASSERT_TRUE(VP::svc_GetFolderStats(VP::PathFromBytes(in_pool(folder)), &files, &folders, &bytes, nullptr,
                                       nullptr));
    EXPECT_EQ(files, byte_names().size() + 1);
    EXPECT_EQ(folders, 1u);
    EXPECT_EQ(bytes, total + 6);
    for (int m = 0; m < 3; ++m) {
        files = folders = bytes = 0;
        ASSERT_TRUE(VP::svc_GetFolderStatsForVolume(pool_, member(m), VP::PathFromBytes(in_pool(folder)),
                                                    &files, &folders, &bytes, nullptr, nullptr));
        EXPECT_EQ(files, per_member[m]) << m;
    }

    // The path crosses RPC to kova unchanged: kova finds and locks that very
    // item (an open is held back), and lets it go again.
    for (const std::string& name : byte_names()) {
        const std::string path = in_pool(folder + "/" + name);
        ASSERT_TRUE(VP::svc_LockFileInDriver(VP::PathFromBytes(path))) << VP::DisplayTextOfBytes(name);
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_TRUE(fd < 0 && errno == EAGAIN) << VP::DisplayTextOfBytes(name);
        if (fd >= 0)
            ::close(fd);
        EXPECT_TRUE(VP::svc_UnlockFileInDriver(VP::PathFromBytes(path)));
        EXPECT_FALSE(read_text(path).empty()) << VP::DisplayTextOfBytes(name);
    }
}

TEST_F(MountedPoolByteNames, MovedBetweenMembersWithWhatTheyAre)
{
    // Each name as a file in the root and as a folder holding one, so the
    // move also makes that folder on the destination.
    for (std::size_t i = 0; i < byte_names().size(); ++i) {
        const std::string& name = byte_names()[i];
        const std::string text = pattern(70000 + i, 'm');
        const std::string inner = folder_of(name) + "/in" + std::to_string(i);
        for (const std::string& relative : {name, inner}) {
            write(on(0, relative), text);
            dress(on(0, relative), 0640, "blue");
        }
        dress(on(0, folder_of(name)), 0750, "grey");
        const Kept file = kept_of(on(0, name));
        const Kept folder = kept_of(on(0, folder_of(name)));
        const std::string shown = VP::DisplayTextOfBytes(name);

        ASSERT_TRUE(move(name, 0, 1, VP::COPY_FILE_KEEP_ATTRIBUTES)) << shown;
        ASSERT_TRUE(move(inner, 0, 2, VP::COPY_FILE_KEEP_ATTRIBUTES)) << shown;

        EXPECT_EQ(read_text(on(1, name)), text) << shown;
        EXPECT_EQ(kept_of(on(1, name)), file) << shown;
        EXPECT_FALSE(fs::exists(on(0, name))) << shown;
        EXPECT_EQ(read_text(on(2, inner)), text) << shown;
        EXPECT_EQ(kept_of(on(2, inner)), file) << shown;
        EXPECT_FALSE(fs::exists(on(0, inner))) << shown;
        const Kept made = kept_of(on(2, folder_of(name)));
        EXPECT_EQ(made.mode, folder.mode) << shown;
        EXPECT_EQ(made.uid, folder.uid) << shown;
        EXPECT_EQ(made.colour, folder.colour) << shown;

        EXPECT_EQ(read_text(in_pool(name)), text) << shown;
        EXPECT_EQ(read_text(in_pool(inner)), text) << shown;
        EXPECT_EQ(holder_of(name), member(1)) << shown;
        EXPECT_EQ(holder_of(inner), member(2)) << shown;
    }
    // Nothing else appeared: the pool's root lists each name once as a file
    // and once as a folder.
    std::set<std::string> expected;
    for (const std::string& name : byte_names()) {
        expected.insert(name);
        expected.insert(folder_of(name));
    }
    std::set<std::string> seen;
    for (const std::string& name : names_in(volumes("Pool")))
        if (name[0] != '.')
            seen.insert(name);
    EXPECT_EQ(seen, expected);
}

} // namespace
} // namespace talvek::testing::pool_mount
