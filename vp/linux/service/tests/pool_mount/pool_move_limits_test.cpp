// Move execution at its limits on pools talvekd mounted itself: a
// destination that fills up before the plan thought, paths another holder
// keeps locked in the driver, and a fill-up plan onto a small ext4 member on
// a loop device, while a reader of the pool always gets whole contents.
#include <sys/statvfs.h>

#include <atomic>
#include <map>
#include <thread>

#include <wx/init.h>

#include "pool_mount_fixture.h"
#include "vplib/vp_client.h"
#include "vplib/vp_copy.h"
#include "vplib/vp_pool_items.h"
#include "vpopt/vpopt_folder_cleanup.h"
#include "vpopt/vpopt_move_execution.h"
#include "vpopt/vpopt_policies.h"
#include "vpopt/vpopt_pool_image.h"

namespace talvek::testing::pool_mount {
namespace {

namespace fs = std::filesystem;
using VP_OPT::PoolContents;

class RunsToTheEnd : public VP_OPT::OptimizationThreadBase {
  public:
    bool TestDestroy() override { return false; }
    void NotifyDialogAboutCurrentObject(const wxString&) override {}
};

std::string text_for(std::size_t index, std::size_t size)
{
    std::string text(size, 0);
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>('A' + (index * 7 + i) % 53);
    return text;
}

// Reads every file through the pool until stopped; counts what is not whole.
class PoolReader {
  public:
    PoolReader(const std::string& pool_root, const std::map<std::string, std::string>& expected)
        : thread_([this, pool_root, &expected] {
              while (!stop_) {
                  for (const auto& [relative, text] : expected) {
                      std::ifstream in(pool_root + "/" + relative, std::ios::binary);
                      if (!in)
                          continue; // between two names for a moment: never a part of one
                      std::string seen((std::istreambuf_iterator<char>(in)),
                                       std::istreambuf_iterator<char>());
                      if (seen != text)
                          ++wrong_;
                      ++reads_;
                      if (stop_)
                          break;
                  }
              }
          })
    {
    }
    // Stops the reader; the number of reads that were not whole.
    int finish()
    {
        stop_ = true;
        thread_.join();
        return wrong_;
    }
    int reads() const { return reads_; }

  private:
    std::atomic<bool> stop_{false};
    std::atomic<int> wrong_{0}, reads_{0};
    std::thread thread_;
};

class MountedPoolMoveLimits : public PoolMountFixture {
  protected:
    void SetUp() override
    {
        PoolMountFixture::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_NO_FATAL_FAILURE(use_client_api("32m", 1));
        service_ = VP_OPT::MakeServiceOverRpc(ctx_);
    }
    std::string in_pool(const std::string& relative) const { return volumes("Pool") + "/" + relative; }

    // `files` on member 0 under the pool's folder "d", their contents kept.
    void make_files(const std::string& member, std::size_t files, std::size_t (*size_of)(std::size_t))
    {
        for (std::size_t i = 0; i < files; ++i) {
            const std::string relative = "d" + std::to_string(i % 4) + "/f" + std::to_string(i);
            expected_[relative] = text_for(i, size_of(i));
            fs::create_directories(fs::path(member + "/" + relative).parent_path());
            std::ofstream(member + "/" + relative, std::ios::binary) << expected_[relative];
        }
    }

    std::unique_ptr<VP_OPT::PoolImage> image_of(VP_POOL_HANDLE pool)
    {
        try {
            return std::make_unique<VP_OPT::PoolImage>(pool, volumes("Pool"), &thread_, *service_);
        } catch (const VP_OPT::ConstructionError& error) {
            ADD_FAILURE() << "image: " << error.GetCode() << "\n" << user_log();
            return nullptr;
        }
    }

    // Every indexed file, those whose move failed included.
    std::vector<PoolContents::FileEntry> files_of(PoolContents& contents)
    {
        std::map<std::uint64_t, PoolContents::FileEntry> files;
        PoolContents::FileEntry entry;
        for (auto r = contents.GetFirstFile(entry, PoolContents::SORT_MOD_TIME_DESCENDING);
             r == VP_OPT::OPT_SUCCESS; r = contents.GetNextFile(entry))
            files[entry.ID] = entry;
        for (auto r = contents.GetFirstUnoptimizedFile(entry); r == VP_OPT::OPT_SUCCESS;
             r = contents.GetNextUnoptimizedFile(entry))
            files[entry.ID] = entry;
        std::vector<PoolContents::FileEntry> all;
        for (const auto& [id, file] : files)
            all.push_back(file);
        return all;
    }
    std::string relative_of(PoolContents& contents, const PoolContents::FileEntry& entry)
    {
        return contents.GetFileFullPath(entry).substr(contents.GetRootDirPath().size());
    }
    // A fill-up pool of the first two members, mounted and imaged, with
    // every file planned onto the second; null after a failure.
    std::unique_ptr<VP_OPT::PoolImage> plan_everything_onto_second()
    {
        VP_POOL_HANDLE pool = make_pool("Pool", 2);
        EXPECT_TRUE(qx_succeeded(vp_rpc_SetPoolStrategy(ctx_, pool, VP_POOL_STRATEGY_FILL_UP)));
        EXPECT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, pool, 0))) << user_log();
        auto image = image_of(pool);
        VP_MEMBER_HANDLE second = nullptr;
        for (const VP_OPT::PoolMember& m : image ? image->Members : std::vector<VP_OPT::PoolMember>())
            if (m.MountPath == members_[1])
                second = m.MemberHandle;
        if (second == nullptr)
            return nullptr;
        for (const PoolContents::FileEntry& file : files_of(*image->Contents))
            if (image->Contents->MoveFileToMember(file, second, VP_OPT::POLICY_FILL_UP, nullptr, nullptr) !=
                VP_OPT::OPT_SUCCESS)
                return nullptr;
        return image;
    }
    std::string root_of(const VP_OPT::PoolImage& image, VP_MEMBER_HANDLE member)
    {
        for (const VP_OPT::PoolMember& m : image.Members)
            if (m.MemberHandle == member)
                return m.MountPath;
        return {};
    }
    // Every file whole on exactly `where[relative]` and through the pool.
    void expect_whole_once(const std::map<std::string, std::string>& where,
                           const std::vector<std::string>& roots)
    {
        for (const auto& [relative, text] : expected_) {
            if (where.count(relative) == 0) {
                ADD_FAILURE() << relative << " is not indexed";
                continue;
            }
            const std::string& root = where.at(relative);
            EXPECT_EQ(read_text(root + "/" + relative), text) << relative;
            EXPECT_EQ(read_text(in_pool(relative)), text) << relative;
            for (const std::string& other : roots)
                if (other != root) {
                    EXPECT_FALSE(fs::exists(other + "/" + relative)) << relative << " also on " << other;
                }
        }
        for (const std::string& root : roots)
            for (const auto& item : fs::recursive_directory_iterator(root))
                EXPECT_FALSE(VP::IsTemporaryCopyName(item.path().filename().string())) << item.path();
    }

    wxInitializer wx_;
    RunsToTheEnd thread_;
    std::unique_ptr<VP_OPT::PoolService> service_;
    std::map<std::string, std::string> expected_; // relative path -> contents
};

// Small files take a whole page each on tmpfs: the destination fills up
// long before the plan's byte count says. The first refusal after moves in
// the pass leaves the file scheduled; the pass after it finds too little
// room, and the run ends with "moves incomplete" (14).
TEST_F(MountedPoolMoveLimits, AFullDestinationLeavesTheRestScheduled)
{
    ASSERT_EQ(mount("tmpfs", members_[1].c_str(), "tmpfs", MS_REMOUNT, "size=256k"), 0);
    make_files(members_[0], 120, [](std::size_t i) { return 900 + i; });
    auto image = plan_everything_onto_second();
    ASSERT_TRUE(image);
    PoolContents& contents = *image->Contents;

    PoolReader reader(volumes("Pool"), expected_);
    EXPECT_EQ(VP_OPT::MoveFilesAccordingToImage(&thread_, *image), VP_OPT::OPT_MOVES_INCOMPLETE)
        << user_log();
    EXPECT_EQ(reader.finish(), 0);

    std::map<std::string, std::string> where;
    std::map<std::int32_t, int> statuses;
    for (const PoolContents::FileEntry& file : files_of(contents)) {
        ++statuses[file.Status];
        where[relative_of(contents, file)] =
            file.Status == PoolContents::STATUS_MOVED ? members_[1] : members_[0];
    }
    EXPECT_GT(statuses[PoolContents::STATUS_MOVED], 10);
    EXPECT_GT(statuses[PoolContents::STATUS_SCHEDULED], 0)
        << "a refusal after progress keeps the file scheduled";
    // The reader may hold a file open just when its move locks it (6).
    EXPECT_EQ(statuses[PoolContents::STATUS_MOVED] + statuses[PoolContents::STATUS_SCHEDULED] +
                  statuses[PoolContents::STATUS_MOVE_FAILED] + statuses[PoolContents::STATUS_IN_USE],
              120)
        << ::testing::PrintToString(statuses);
    struct statvfs room;
    ASSERT_EQ(statvfs(members_[1].c_str(), &room), 0);
    EXPECT_LT(room.f_bavail * room.f_frsize, 1800u) << "the walk stopped while there was room";
    expect_whole_once(where, {members_[0], members_[1]});
}

// A file another holder keeps locked in the driver is not moved (status 6)
// and stays whole where it was; a folder it keeps locked is left as it is
// and the clean-up ends with 22.
TEST_F(MountedPoolMoveLimits, RefusedDriverLocksLeaveFilesAndFoldersInPlace)
{
    make_files(members_[0], 12, [](std::size_t i) { return 1000 * i; });
    fs::create_directories(members_[0] + "/empty");
    fs::create_directories(members_[1] + "/empty");
    auto image = plan_everything_onto_second();
    ASSERT_TRUE(image);
    PoolContents& contents = *image->Contents;
    const std::string held = "d1/f5";
    ASSERT_TRUE(VP::svc_LockFileInDriver(wxString::FromUTF8(in_pool(held))));
    const VP_OPT::OptimizeReturnCode moved = VP_OPT::MoveFilesAccordingToImage(&thread_, *image);
    EXPECT_TRUE(VP::svc_UnlockFileInDriver(wxString::FromUTF8(in_pool(held))));
    EXPECT_EQ(moved, VP_OPT::OPT_SUCCESS) << user_log();

    std::map<std::string, std::string> where;
    for (const PoolContents::FileEntry& file : files_of(contents)) {
        const std::string relative = relative_of(contents, file);
        EXPECT_EQ(file.Status, relative == held ? PoolContents::STATUS_IN_USE : PoolContents::STATUS_MOVED)
            << relative;
        where[relative] = relative == held ? members_[0] : members_[1];
    }
    expect_whole_once(where, {members_[0], members_[1]});

    // The folder empty on both members would keep one copy; locked, it keeps both.
    ASSERT_TRUE(VP::svc_LockFileInDriver(wxString::FromUTF8(in_pool("empty"))));
    EXPECT_EQ(VP_OPT::DeleteEmptyDirectories(&thread_, *image), VP_OPT::OPT_FOLDER_NOT_LOCKABLE);
    EXPECT_TRUE(VP::svc_UnlockFileInDriver(wxString::FromUTF8(in_pool("empty"))));
    EXPECT_TRUE(fs::is_directory(members_[0] + "/empty"));
    EXPECT_TRUE(fs::is_directory(members_[1] + "/empty"));
    EXPECT_TRUE(fs::is_directory(in_pool("empty")));
}

// A member on a loop device: an ext4 image in the test's root.
class MountedPoolOnLoopMember : public MountedPoolMoveLimits {
  protected:
    void SetUp() override
    {
        MountedPoolMoveLimits::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const std::string image = root_.join("e1.img");
        loop_member_ = root_.join("e1");
        fs::create_directories(loop_member_);
        std::ofstream(image).close();
        fs::resize_file(image, 12u << 20);
        using talvek::testing::run_command;
        if (run_command({"mkfs.ext4", "-q", "-F", image}) != 0)
            GTEST_SKIP() << "no mkfs.ext4";
        // A loop mount's device goes once its file system is unmounted.
        ASSERT_EQ(run_command({"mount", "-t", "ext4", "-o", "loop", image, loop_member_}), 0) << image;
    }

    std::string loop_member_;
};

// A fill-up plan onto the ext4 member, carried out while a reader of the
// pool reads every file over and over: each file ends on its planned member
// with status 2, whole.
TEST_F(MountedPoolOnLoopMember, AFillUpPlanIsCarriedOutOntoTheLoopMember)
{
    constexpr std::size_t kFiles = 1000;
    make_files(members_[0], kFiles,
               [](std::size_t i) { return i % 10 == 0 ? 100000 + i : (i * 977) % 12000; });
    VP_POOL_HANDLE pool = nullptr;
    ASSERT_TRUE(qx_succeeded(vp_rpc_CreatePool(ctx_, &pool)));
    ASSERT_TRUE(qx_succeeded(vp_rpc_SetPoolName(ctx_, pool, "Pool")));
    ASSERT_TRUE(qx_succeeded(vp_rpc_SetPoolStrategy(ctx_, pool, VP_POOL_STRATEGY_FILL_UP)));
    VP_MEMBER_HANDLE member = nullptr;
    ASSERT_TRUE(qx_succeeded(vp_rpc_AddVolumeToPool(ctx_, pool, loop_member_.c_str(), 1, &member)));
    add_member(pool, 0);
    ASSERT_TRUE(qx_succeeded(vp_rpc_MountPool(ctx_, pool, 0))) << user_log();

    auto image = image_of(pool);
    ASSERT_TRUE(image);
    // The budgets the run prepares: the loop member first, each member up to
    // 90 % of its size, its files counted as placed.
    for (VP_OPT::PoolMember& m : image->Members) {
        m.Priority = m.MountPath == loop_member_ ? 1 : 2;
        m.Limit = VP_OPT::PercentOf(m.TotalBytes, 90);
        ASSERT_EQ(image->Contents->GetTotalSizeOfAllFilesOnMember(m.MemberHandle, m.Used),
                  VP_OPT::OPT_SUCCESS);
    }
    ASSERT_EQ(VP_OPT::FillUpOptimization(&thread_, *image, false), VP_OPT::OPT_SUCCESS) << user_log();
    PoolContents& contents = *image->Contents;
    std::map<std::string, std::string> planned;
    int onto_loop = 0;
    for (const PoolContents::FileEntry& file : files_of(contents)) {
        planned[relative_of(contents, file)] = root_of(*image, file.CurrentMember);
        onto_loop += file.Status == PoolContents::STATUS_SCHEDULED ? 1 : 0;
    }
    ASSERT_EQ(planned.size(), kFiles);
    std::ostringstream members;
    for (const VP_OPT::PoolMember& m : image->Members)
        members << m.MountPath << " priority " << m.Priority << " limit " << m.Limit << " used " << m.Used
                << " free " << m.FreeBytes << "\n";
    ASSERT_GT(onto_loop, 50) << "the plan moves files onto the loop member\n" << members.str();
    ASSERT_LT(onto_loop, static_cast<int>(kFiles)) << "the loop member cannot take every file";

    // The reader keeps to the folders d0 and d1; how often it holds a file
    // just when its move locks it depends on the machine's load, but a file
    // nobody opened is never in use.
    std::map<std::string, std::string> read_set;
    for (const auto& [relative, text] : expected_)
        if (relative.starts_with("d0/") || relative.starts_with("d1/"))
            read_set.emplace(relative, text);
    PoolReader reader(volumes("Pool"), read_set);
    EXPECT_EQ(VP_OPT::MoveFilesAccordingToImage(&thread_, *image), VP_OPT::OPT_SUCCESS) << user_log();
    EXPECT_EQ(reader.finish(), 0);
    EXPECT_GT(reader.reads(), 0);

    // Moved or left alone as planned; a file the reader held open just when
    // its move locked it stays where it was, in use (6).
    int moved_unread = 0;
    for (const PoolContents::FileEntry& file : files_of(contents)) {
        const std::string relative = relative_of(contents, file);
        if (file.Status == PoolContents::STATUS_IN_USE) {
            EXPECT_EQ(read_set.count(relative), 1u) << relative << " is in use but was never opened";
            planned[relative] = members_[0];
            continue;
        }
        EXPECT_TRUE(file.Status == PoolContents::STATUS_MOVED ||
                    file.Status == PoolContents::STATUS_NOT_SCHEDULED)
            << relative << " " << file.Status;
        moved_unread += file.Status == PoolContents::STATUS_MOVED && read_set.count(relative) == 0;
    }
    EXPECT_GT(moved_unread, 0) << "files nobody reads are moved";
    expect_whole_once(planned, {members_[0], loop_member_});
}

} // namespace
} // namespace talvek::testing::pool_mount
