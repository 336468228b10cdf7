// The parts of the client API that run in the calling program: stored share
// credentials in a private root, and folder statistics on a tmpfs tree.
#include <wx/dir.h>
#include <wx/init.h>
#include <wx/thread.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string.h>
#include <vector>

#include "client_fixture.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_poolable_volumes.h"
#include "vplib/vp_stored_credentials.h"

namespace talvek::vplib::client::test {
namespace {

void write(const std::string& path, const std::string& bytes, std::ios::openmode mode = std::ios::trunc)
{
    std::ofstream(path, std::ios::binary | mode) << bytes;
}
std::string slurp_tree(const std::string& folder)
{
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(folder))
        if (e.is_regular_file()) {
            std::ifstream in(e.path(), std::ios::binary);
            all += std::string(std::istreambuf_iterator<char>(in), {});
        }
    return all;
}

// Whether any writable mapping of this process holds `text` as wxString
// keeps it (UTF-32), freed memory included; only pages in memory are read
// (the kernel's page map says which). The bytes sought are kept one higher,
// so that the search holds no copy of its own to find; the buffer of what
// is read holds one only when it was found, and is wiped.
bool ProcessMemoryHolds(const std::string& text)
{
    std::string raised;
    for (const char c : text) {
        const char32_t wide = static_cast<unsigned char>(c);
        for (std::size_t b = 0; b < sizeof wide; ++b)
            raised.push_back(static_cast<char>(((wide >> (8 * b)) + 1) & 0xFF));
    }
    const auto same = [](char read, char sought) { return static_cast<char>(read + 1) == sought; };
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    const int pages = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    if (mem < 0 || pages < 0)
        return true;
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    constexpr std::uint64_t kInMemory = 3ull << 62; // present or swapped
    constexpr std::size_t kRun = 256;               // pages read at once
    std::ifstream maps("/proc/self/maps");
    std::string line;
    bool found = false;
    // One buffer, never grown: the end of the previous run (for a match
    // across two), then the run.
    std::vector<char> window(raised.size() + kRun * page);
    std::vector<std::uint64_t> entries(kRun);
    while (!found && std::getline(maps, line)) {
        unsigned long long begin = 0, end = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%llx-%llx %4s", &begin, &end, perms) != 3 || perms[0] != 'r' ||
            perms[1] != 'w' || end - begin > (64ull << 30)) // the sanitizers' shadow
            continue;
        std::size_t carried = 0;
        for (std::uint64_t at = begin; !found && at < end; at += kRun * page) {
            const std::size_t count =
                static_cast<std::size_t>(std::min<std::uint64_t>(kRun, (end - at) / page));
            if (::pread(pages, entries.data(), count * 8, static_cast<off_t>(at / page * 8)) !=
                static_cast<ssize_t>(count * 8))
                break;
            for (std::size_t first = 0; !found && first < count;) {
                if ((entries[first] & kInMemory) == 0) {
                    carried = 0;
                    ++first;
                    continue;
                }
                std::size_t last = first;
                while (last < count && (entries[last] & kInMemory) != 0)
                    ++last;
                const ssize_t got = ::pread(mem, window.data() + carried, (last - first) * page,
                                            static_cast<off_t>(at + first * page));
                if (got <= 0) {
                    carried = 0;
                    first = last;
                    continue;
                }
                const auto stop =
                    window.begin() + static_cast<std::ptrdiff_t>(carried + static_cast<std::size_t>(got));
                found = std::search(window.begin(), stop, raised.begin(), raised.end(), same) != stop;
                carried = std::min(carried + static_cast<std::size_t>(got), raised.size());
                std::memmove(window.data(), &*(stop - static_cast<std::ptrdiff_t>(carried)), carried);
                first = last;
            }
        }
    }
    explicit_bzero(window.data(), window.size());
    ::close(pages);
    ::close(mem);
    return found;
}

class CredentialsTest : public ClientTest {
  protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        std::filesystem::create_directories(root_.path() + "/etc");
        std::filesystem::create_directories(root_.path() + "/var/lib/talvek");
        write(root_.path() + "/etc/machine-id", "0123456789abcdef0123456789abcdef\n");
        qx_log_set_level(QX_LOG_CAT_VPLIB, 0x1F);
    }
    std::string file() const { return root_.path() + "/var/lib/talvek/sc.bin"; }
    static std::uint32_t count()
    {
        std::uint32_t n = 0;
        EXPECT_TRUE(qx_succeeded(vp_GetStoredNetworkShareCredentialsCount(&n)));
        return n;
    }
};

TEST_F(CredentialsTest, LaterRecordWinsAndADamagedOneIsDeleted)
{
    // Two records for one share, as an older program left them, then damage.
    ASSERT_TRUE(qx_succeeded(vp_StoreNetworkShareCredentials("smb://nas/media", "old", "OldSecret1")));
    ASSERT_TRUE(qx_succeeded(vp_StoreNetworkShareCredentials("smb://nas/backup", "bk", "BackupSecret2")));
    ASSERT_TRUE(qx_succeeded(vp_StoreNetworkShareCredentials("smb://nas/media", "new", "NewSecret3")));
    write(file(), std::string("\x05\x00\x00\x00garbl", 9), std::ios::app);
    ASSERT_EQ(count(), 4u);

    std::map<wxString, std::pair<wxString, wxString>> creds;
    EXPECT_FALSE(VP::svc_GetAllNetworkShareCredentials(creds));
    EXPECT_EQ(creds.size(), 2u);
    EXPECT_EQ(creds["smb://nas/media"], std::make_pair(wxString("new"), wxString("NewSecret3")));
    EXPECT_EQ(creds["smb://nas/backup"], std::make_pair(wxString("bk"), wxString("BackupSecret2")));
    EXPECT_EQ(count(), 3u);
    EXPECT_EQ(lines_with("Unable to acquire the stored credentials at index 3"), 1);

    EXPECT_TRUE(VP::svc_GetAllNetworkShareCredentials(creds));
}

TEST_F(CredentialsTest, StoringReplacesTheSharesRecords)
{
    ASSERT_TRUE(qx_succeeded(vp_StoreNetworkShareCredentials("smb://nas/media", "old", "OldSecret1")));
    ASSERT_TRUE(qx_succeeded(vp_StoreNetworkShareCredentials("smb://nas/media", "older", "OldSecret0")));
    ASSERT_TRUE(VP::svc_StoreNetworkShareCredentials("smb://nas/media", "new", "NewSecret3"));
    ASSERT_TRUE(VP::svc_StoreNetworkShareCredentials("smb://nas/other", "o", "OtherSecret4"));
    EXPECT_EQ(count(), 2u);
    // What the service looks up (the first record) is the new password.
    qx_char* user = nullptr;
    qx_char* password = nullptr;
    ASSERT_TRUE(qx_succeeded(vp_GetStoredCredentialsForShare("smb://nas/media/dir", &user, &password)));
    EXPECT_STREQ(password, "NewSecret3");
    vp_ReleaseNetworkShareCredentials(nullptr, user, password);

    bool stored = false;
    EXPECT_TRUE(VP::svc_AlreadyStoredCredentialsForNetworkPath("smb://nas/anything", stored));
    EXPECT_TRUE(stored);
    EXPECT_TRUE(VP::svc_AlreadyStoredCredentialsForNetworkPath("smb://elsewhere/x", stored));
    EXPECT_FALSE(stored);

    ASSERT_TRUE(VP::svc_DeleteNetworkShareCredentialsFromStore("smb://nas/media"));
    EXPECT_EQ(count(), 1u);
    // Storing the same credentials again keeps one record.
    ASSERT_TRUE(VP::svc_StoreNetworkShareCredentials("smb://nas/other", "o", "OtherSecret4"));
    EXPECT_EQ(count(), 1u);
    // A failed store (no file can be written) logs the share, never the password.
    std::filesystem::remove(file());
    std::filesystem::create_directories(file());
    EXPECT_FALSE(VP::svc_StoreNetworkShareCredentials("smb://nas/other", "o", "OtherSecret4"));
    EXPECT_EQ(lines_with("Unable to store the credentials for share smb://nas/other"), 1);

    const std::string logs = slurp_tree(root_.path() + "/var/log");
    ASSERT_FALSE(logs.empty());
    for (const char* secret : {"OldSecret", "NewSecret", "OtherSecret", "BackupSecret"})
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
}

TEST_F(CredentialsTest, ReadingThePasswordsLeavesNoCopyButTheResults)
{
    // Made at run time, never literals; their UTF-8 bytes are not what is sought.
    std::ostringstream made;
    made << "pw" << ::getpid() << "-Wq7zLm";
    std::string password = made.str();
    std::string old = "old" + password;
    ASSERT_TRUE(qx_succeeded(vp_StoreNetworkShareCredentials("smb://nas/a", "jane", password.c_str())));
    ASSERT_TRUE(qx_succeeded(vp_StoreNetworkShareCredentials("smb://nas/a", "older", password.c_str())));
    ASSERT_TRUE(qx_succeeded(vp_StoreNetworkShareCredentials("smb://nas/b", "bob", password.c_str())));
    const std::string sought = password.substr(2), soughtOld = old.substr(0, 8);
    ASSERT_FALSE(ProcessMemoryHolds(sought)) << "a copy before the read";

    // The map brought in holds an old password.
    std::map<wxString, std::pair<wxString, wxString>> creds;
    VP::SecretFromBytes(old, creds["smb://old"].second);
    ASSERT_TRUE(ProcessMemoryHolds(soughtOld)); // the search finds what is there
    ASSERT_TRUE(VP::svc_GetAllNetworkShareCredentials(creds));
    EXPECT_FALSE(ProcessMemoryHolds(soughtOld)) << "the old password is wiped, not just freed";
    ASSERT_EQ(creds.size(), 2u);
    // Compared as UTF-8, which is not what is sought.
    EXPECT_EQ(VP::BytesFromPath(creds["smb://nas/a"].second), password);
    EXPECT_EQ(VP::BytesFromPath(creds["smb://nas/b"].second), password);

    // Once the caller wipes the results, no copy is left anywhere.
    for (auto& entry : creds)
        VP::WipeString(entry.second.second);
    explicit_bzero(password.data(), password.size());
    explicit_bzero(old.data(), old.size());
    EXPECT_FALSE(ProcessMemoryHolds(sought));
}

TEST_F(ClientTest, ServerOfANetworkPath)
{
    wxString server;
    ASSERT_TRUE(VP::svc_ExtractServerFromNetworkPath("smb://fileserver/share/dir", server));
    EXPECT_EQ(server, "fileserver");
}

// A tmpfs tree: 8 folders with one 10-byte file each, and a link to the top.
class FolderStatsTest : public ClientTest {
  protected:
    void SetUp() override
    {
        ClientTest::SetUp();
        ASSERT_TRUE(wx_.IsOk());
        vol_ = root_.path() + "/vol";
        std::filesystem::create_directories(vol_);
        ASSERT_EQ(::mount("tmpfs", vol_.c_str(), "tmpfs", 0, "size=4m"), 0);
        mounted_ = true;
        for (int k = 0; k < 8; ++k) {
            const std::string d = vol_ + "/d" + std::to_string(k);
            std::filesystem::create_directories(d);
            write(d + "/f", "0123456789");
        }
        ASSERT_EQ(::symlink("..", (vol_ + "/d0/up").c_str()), 0);
    }
    void TearDown() override
    {
        if (mounted_)
            ::umount2(vol_.c_str(), MNT_DETACH);
        ClientTest::TearDown();
    }
    wxInitializer wx_;
    std::string vol_;
    bool mounted_ = false;
};

struct StopAfter : wxThread {
    explicit StopAfter(int calls) : wxThread(wxTHREAD_JOINABLE), left(calls) {}
    ExitCode Entry() override { return nullptr; }
    bool TestDestroy() override { return left-- <= 0; }
    int left;
};

TEST_F(FolderStatsTest, LinkCycleEndsAndAStopIsHonoured)
{
    unsigned long long files = 5, folders = 5, bytes = 5;
    ASSERT_TRUE(VP::svc_GetFolderStats(wxString::FromUTF8(vol_), &files, &folders, &bytes, nullptr, nullptr));
    EXPECT_EQ(folders, 8u);
    EXPECT_EQ(files, 9u); // the link counts as an entry, never entered
    EXPECT_EQ(bytes % 10, 2u);

    VP::FolderStatsGatherer all(nullptr);
    wxDir dir(wxString::FromUTF8(vol_));
    dir.Traverse(all);
    EXPECT_EQ(all.folders, 8u);
    EXPECT_EQ(all.files, 8u);
    EXPECT_EQ(all.bytes, 80u);

    StopAfter stop(5);
    VP::FolderStatsGatherer some(&stop);
    dir.Traverse(some);
    EXPECT_EQ(some.files + some.folders, 5u);
    EXPECT_GE(lines_with("User aborted stats gathering"), 1);

    EXPECT_FALSE(VP::svc_GetFolderStats(wxString::FromUTF8(vol_ + "/missing"), &files, nullptr, nullptr,
                                        nullptr, nullptr));
    EXPECT_EQ(lines_with("Unable to get stats for folder"), 1);
}

} // namespace
} // namespace talvek::vplib::client::test
