// The pool list against the real service (talvekd, kova and kovabd in the
// test's root) with tmpfs volumes as members: raising, lowering and removing
// change the priorities the service holds, and a member whose volume is
// gone shows its suggested name as missing, in red.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "pool_list_support.h"
#include "vplib/vp_client.h"
#include "vplib/vp_service_contract.h"
#include "vpui_testing/real_service.h"

namespace VP_UI::testing {
namespace {

class RealPoolList : public PoolListWindow {
  protected:
    void SetUp() override
    {
        for (const char* name : {"M1", "M2", "M3"}) {
            const std::string path = root_.join(std::string("Volumes/") + name);
            std::filesystem::create_directories(path);
            ASSERT_EQ(mount("talvek-test", path.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
            mounted_.push_back(path);
        }
        ASSERT_TRUE(service_.Start()) << service_.Output();
        unsigned result = 0;
        ASSERT_TRUE(VP::svc_CreatePool(&pool_, &result));
        ASSERT_TRUE(VP::svc_SetPoolName(pool_, "Media", &result));
        // As the pool editor saves them: priorities 1 to n and the names the
        // definition keeps for a member that is away.
        for (std::size_t k = 0; k < mounted_.size(); ++k) {
            void* member = nullptr;
            ASSERT_TRUE(VP::svc_AddVolumeToPool(pool_, mounted_[k], VP_MEMBER_TYPE_LOCAL, &member, &result));
            ASSERT_TRUE(VP::svc_SetVolumePriority(member, static_cast<unsigned>(k + 1)));
            ASSERT_TRUE(VP::svc_SetVolumeSuggestedName(member, wxString::Format("Saved M%zu", k + 1)));
            members_.push_back(member);
        }
        ShowList();
        list->Expand(list->GetItemIdForPool(pool_));
        PumpFor(100ms);
    }
    void TearDown() override
    {
        PoolListWindow::TearDown();
        service_.Stop();
        for (auto at = mounted_.rbegin(); at != mounted_.rend(); ++at)
            umount2(at->c_str(), MNT_DETACH);
    }
    unsigned Priority(void* member)
    {
        unsigned priority = 0;
        EXPECT_TRUE(VP::svc_GetVolumePriority(member, priority));
        return priority;
    }
    wxDataViewItem Row(std::size_t place)
    {
        return list->Model().Members(list->GetItemIdForPool(pool_)).at(place);
    }
    void Command(int id)
    {
        wxCommandEvent event(wxEVT_MENU, id);
        list->GetEventHandler()->ProcessEvent(event);
        PumpFor(100ms);
    }

    RealService service_{root_.path()};
    std::vector<std::string> mounted_;
    void* pool_ = nullptr;
    std::vector<void*> members_;
};

TEST_F(RealPoolList, RaiseLowerAndRemoveChangeTheServicesPriorities)
{
    ASSERT_EQ(list->Model().Members(list->GetItemIdForPool(pool_)).size(), 3u);
    list->FakeItemMouseSelection(Row(1));
    Command(MainWindowPoolList::kRaisePriority);
    EXPECT_EQ(Priority(members_[1]), 1u);
    EXPECT_EQ(Priority(members_[0]), 2u);
    EXPECT_EQ(list->Model().Handle(Row(0)), members_[1]);

    list->FakeItemMouseSelection(Row(1));
    Command(MainWindowPoolList::kLowerPriority);
    EXPECT_EQ(Priority(members_[0]), 3u);
    EXPECT_EQ(Priority(members_[2]), 2u);

    // Remove the first: the others move up to 1 and 2.
    list->FakeItemMouseSelection(Row(0));
    script_.Then(DialogAnswer::Press("Yes"));
    Command(MainWindowPoolList::kRemove);
    EXPECT_EQ(script_.AnswersLeft(), 0u);
    unsigned count = 0;
    ASSERT_TRUE(VP::svc_GetNumberOfMembersInPool(pool_, count));
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(Priority(members_[2]), 1u);
    EXPECT_EQ(Priority(members_[0]), 2u);
    EXPECT_EQ(list->Model().Members(list->GetItemIdForPool(pool_)).size(), 2u);
    EXPECT_EQ(owner.commands, (std::vector<std::string>{"Update analysis"}));
}

TEST_F(RealPoolList, AMemberWhoseVolumeIsGoneShowsItsSavedNameAsMissing)
{
    ASSERT_EQ(umount2(mounted_[2].c_str(), MNT_DETACH), 0) << std::strerror(errno);
    mounted_.pop_back();
    ASSERT_TRUE(PumpUntil(
        [&] {
            unsigned status = 0;
            // Before the service sees the unmount, the bare folder left behind
            // reads as a member without its identity ("Error").
            VP::svc_GetVolumeStats(members_[2], nullptr, nullptr, &status);
            return status == VP_MEMBER_NOT_ONLINE;
        },
        30s));
    list->RefreshList();
    const wxDataViewItem pool = list->GetItemIdForPool(pool_);
    const wxDataViewItem gone = Row(2);
    EXPECT_EQ(list->Model().Text(gone, 0), "Saved M3");
    EXPECT_EQ(list->Model().Text(gone, 4), "Missing");
    EXPECT_TRUE(list->Model().IsWarning(gone));
    EXPECT_TRUE(list->Model().IsWarning(pool));
    EXPECT_FALSE(list->Model().IsWarning(Row(0)));
    EXPECT_EQ(list->Model().Text(Row(0), 4), "Online");
    EXPECT_EQ(list->Model().Text(pool, 4), "Not mounted");
}

} // namespace
} // namespace VP_UI::testing
