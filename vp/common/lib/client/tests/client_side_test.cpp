// The parts of the client API that run in the calling program: stored share
// credentials in a private root, and folder statistics on a tmpfs tree.
#include <wx/dir.h>
#include <wx/init.h>
#include <wx/thread.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "client_fixture.h"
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
