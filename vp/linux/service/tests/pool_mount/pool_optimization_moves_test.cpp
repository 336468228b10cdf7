// A plan carried out by the optimization engine on a pool that talvekd
// mounted itself: every file ends on its planned member (a file locked by
// another holder with status 6), a reader of the pool always gets whole
// contents, and the empty folder copies are tidied.
#include <atomic>
#include <map>
#include <thread>

#include <wx/init.h>

#include "pool_mount_fixture.h"
#include "vplib/vp_client.h"
#include "vpopt/vpopt_folder_cleanup.h"
#include "vpopt/vpopt_move_execution.h"
#include "vpopt/vpopt_pool_image.h"

namespace talvek::testing::pool_mount {
namespace {

namespace fs = std::filesystem;
using VP_OPT::PoolContents;

class NeverStops : public VP_OPT::OptimizationThreadBase {
  public:
    bool TestDestroy() override { return false; }
    void NotifyDialogAboutCurrentObject(const wxString&) override {}
};

std::string contents_for(std::size_t index)
{
    const std::size_t size = (index % 7 == 0) ? 200000 + index : (index * 131) % 9000;
    std::string text(size, 0);
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('a' + (index + i) % 26);
    return text;
}

class MountedPoolOptimizationMoves : public PoolMountFixture {
  protected:
    void SetUp() override
    {
        PoolMountFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(use_client_api("32m", members_.size()));
        pool_ = make_pool("Pool", 3);
        ASSERT_TRUE(qx_succeeded(vp_rpc_SetPoolStrategy(ctx_, pool_, VP_POOL_STRATEGY_FILL_UP)));
    }
    std::string in_pool(const std::string& relative) const { return volumes("Pool") + "/" + relative; }

    wxInitializer wx_;
    VP_POOL_HANDLE pool_ = nullptr;
};

TEST_F(MountedPoolOptimizationMoves, APlanIsCarriedOutWhileReadersSeeWholeFiles)
{
    constexpr std::size_t kFiles = 300;
    std::map<std::string, std::string> expected; // relative path -> contents
    for (std::size_t i = 0; i < kFiles; ++i) {
        const std::string relative = "d" + std::to_string(i % 5) + "/f" + std::to_string(i);
        expected[relative] = contents_for(i);
        fs::create_directories(fs::path(members_[0] + "/" + relative).parent_path());
        std::ofstream(members_[0] + "/" + relative, std::ios::binary) << expected[relative];
    }
    fs::create_directories(members_[1] + "/d0/empty/deeper");
    fs::create_directories(members_[2] + "/only_here");
    ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, pool_, 0))) << user_log();

    auto service = VP_OPT::MakeServiceOverRpc(ctx_);
    bool consistent = false;
    ASSERT_TRUE(service->IsPoolConsistent(pool_, consistent));
    EXPECT_TRUE(consistent);
    NeverStops thread;
    std::unique_ptr<VP_OPT::PoolImage> image;
    try {
        image = std::make_unique<VP_OPT::PoolImage>(pool_, volumes("Pool"), &thread, *service);
    } catch (const VP_OPT::ConstructionError& error) {
        FAIL() << "image: " << error.GetCode();
    }
    ASSERT_EQ(image->Members.size(), 3u);
    // The plan: file i goes to member i % 3 (in the image's order).
    std::map<std::string, std::string> planned; // relative path -> member root
    PoolContents& contents = *image->Contents;
    std::vector<PoolContents::FileEntry> files;
    PoolContents::FileEntry entry;
    for (auto r = contents.GetFirstFile(entry, PoolContents::SORT_MOD_TIME_DESCENDING);
         r == VP_OPT::OPT_SUCCESS; r = contents.GetNextFile(entry))
        files.push_back(entry);
    ASSERT_EQ(files.size(), kFiles);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const VP_OPT::PoolMember& target = image->Members[i % 3];
        const std::string relative =
            contents.GetFileFullPath(files[i]).substr(contents.GetRootDirPath().size());
        planned[relative] = target.MountPath;
        ASSERT_EQ(contents.MoveFileToMember(files[i], target.MemberHandle, VP_OPT::POLICY_FILL_UP, nullptr,
                                            nullptr),
                  VP_OPT::OPT_SUCCESS);
    }

    // One file another holder keeps locked in the driver: refused (in use).
    std::string held;
    for (const auto& [relative, root] : planned)
        if (held.empty() && root != members_[0])
            held = relative;
    ASSERT_TRUE(VP::svc_LockFileInDriver(wxString::FromUTF8(in_pool(held))));

    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::thread reader([&] {
        while (!stop) {
            for (const auto& [relative, text] : expected) {
                std::ifstream in(in_pool(relative), std::ios::binary);
                if (!in)
                    continue; // between two names for a moment: never a part of one
                std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (seen != text)
                    ++wrong;
                if (stop)
                    break;
            }
        }
    });
    const VP_OPT::OptimizeReturnCode moved = VP_OPT::MoveFilesAccordingToImage(&thread, *image);
    stop = true;
    reader.join();
    EXPECT_TRUE(VP::svc_UnlockFileInDriver(wxString::FromUTF8(in_pool(held))));
    ASSERT_EQ(moved, VP_OPT::OPT_SUCCESS) << user_log();
    EXPECT_EQ(wrong.load(), 0);

    // A file the reader held at the wrong moment fails with its status and
    // stays whole where it was; every other is on its planned member.
    std::map<std::string, std::int32_t> failed;
    for (auto r = contents.GetFirstUnoptimizedFile(entry); r == VP_OPT::OPT_SUCCESS;
         r = contents.GetNextUnoptimizedFile(entry))
        failed[contents.GetFileFullPath(entry).substr(contents.GetRootDirPath().size())] = entry.Status;
    EXPECT_LT(failed.size(), kFiles / 10);
    EXPECT_EQ(failed[held], PoolContents::STATUS_IN_USE);
    for (auto [relative, root] : planned) {
        if (auto it = failed.find(relative); it != failed.end()) {
            EXPECT_EQ(it->second, PoolContents::STATUS_IN_USE) << relative;
            root = members_[0];
        }
        EXPECT_EQ(read_text(root + "/" + relative), expected[relative]) << relative;
        EXPECT_EQ(read_text(in_pool(relative)), expected[relative]) << relative;
        for (const std::string& member : members_)
            if (member != root) {
                EXPECT_FALSE(fs::exists(member + "/" + relative)) << relative << " on " << member;
            }
    }

    ASSERT_EQ(VP_OPT::DeleteEmptyDirectories(&thread, *image), VP_OPT::OPT_SUCCESS) << user_log();
    // Empty copies joined a copy with files; the folder empty everywhere
    // kept one copy, on the highest-priority member.
    EXPECT_TRUE(fs::is_directory(in_pool("d0/empty/deeper")));
    int only_here = 0;
    for (const std::string& member : members_)
        only_here += fs::is_directory(member + "/only_here") ? 1 : 0;
    EXPECT_EQ(only_here, 1);
    EXPECT_TRUE(fs::is_directory(in_pool("only_here")));
}

} // namespace
} // namespace talvek::testing::pool_mount
