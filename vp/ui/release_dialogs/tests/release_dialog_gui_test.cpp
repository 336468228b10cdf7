// The release dialog over the real service's pool of three members (the
// pool's order m3, then m1 and m2 at equal priority) and, for a network
// share and the service's failures, over the fake service: which members it
// lists, when OK can be pressed and what OK and Cancel hand back.
#include <sys/mount.h>

#include <wx/button.h>
#include <wx/stattext.h>

#include <filesystem>

#include "private/release_dialog.h"
#include "vplib/vp_client.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_service_contract.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/real_pool.h"

namespace VP_UI::testing {
namespace {

// Tests which members the release dialog offers, when OK is enabled and what is handed back. Rows
// and NameOf turn the list and the member handles into comparable strings, while Toggle and
// CheckRowsAndOk play the user's clicks through the event queue. One fixture mounts a real pool
// for the order of members, missing folders and an unmounted volume. The other builds pools in a
// fake service, which allows network members and makes chosen queries fail. In both, the expected
// state of OK follows from checked rows against the pool's member count.
std::vector<std::string> Rows(const ReleaseDialog& dialog)
{
    std::vector<std::string> rows;
    for (unsigned row = 0; row < dialog.GetMembersList()->GetCount(); ++row)
        rows.push_back(dialog.GetMembersList()->GetString(row).utf8_string());
    return rows;
}

// A failed query is recorded as a test failure but does not end the test; the name is then
// whatever the call left in the string.
std::string NameOf(void* member)
{
    wxString name;
    EXPECT_TRUE(VP::svc_GetVolumeName(member, name));
    return name.utf8_string();
}

// Checks or unchecks the row as a click on its box does: the box changes,
// then the list tells the dialog.
void Toggle(ReleaseDialog& dialog, unsigned row, bool on)
{
    wxCheckListBox* list = dialog.GetMembersList();
    // Check changes the box without sending an event, so the dialog would not learn of it. The
    // event is therefore built by hand below.
    list->Check(row, on);
    wxCommandEvent toggled(wxEVT_CHECKLISTBOX, list->GetId());
    toggled.SetEventObject(list);
    toggled.SetInt(static_cast<int>(row));
    list->GetEventHandler()->AddPendingEvent(toggled);
    // The event above is only queued; this runs the loop so that OnToggleItem has set the OK
    // button before the caller looks at it.
    PumpFor(std::chrono::milliseconds(30));
}

bool OkEnabled(ReleaseDialog& dialog)
{
    return dialog.FindWindow(wxID_OK)->IsEnabled();
}

// Once the dialog is on screen: checks the rows and clicks OK.
DialogAnswer CheckRowsAndOk(std::vector<unsigned> rows)
{
    // The rows are captured by value because the function runs later, inside ShowModal, when the
    // parameter is gone.
    return DialogAnswer::Run([rows](wxDialog& shown) {
        auto& dialog = static_cast<ReleaseDialog&>(shown);
        for (unsigned row : rows)
            Toggle(dialog, row, true);
        EXPECT_TRUE(OkEnabled(dialog));
        // A posted click: a real one where the pointer already rests is lost.
        wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
        click.SetEventObject(dialog.FindWindow(wxID_OK));
        wxPostEvent(dialog.FindWindow(wxID_OK), click);
    });
}

// Asks for both halves of the swap: the list hidden and the error text visible in its place.
bool ShowsErrorInsteadOfList(const ReleaseDialog& dialog)
{
    if (dialog.GetMembersList()->IsShown())
        return false;
    for (const wxWindow* child : dialog.GetChildren())
        if (const auto* text = dynamic_cast<const wxStaticText*>(child);
            text != nullptr && text->IsShown() && text->GetLabel() == ReleaseDialog::ErrorMsg)
            return true;
    return false;
}

class ReleaseMembersDialog : public RealPool {
  protected:
    ReleaseMembersDialog() : RealPool(Sharing::PerSuite) {}
    void SetUp() override
    {
        RealPool::SetUp();
        // A fatal assertion leaves only the function it is in, so a failed base SetUp still
        // returns here and mounting must be skipped by hand.
        if (!HasFatalFailure())
            Mount(VP_AMBIGUITY_RESOLUTION_SHOW_FIRST);
    }
};

TEST_F(ReleaseMembersDialog, ListsEveryLocalMemberInPriorityOrderAndNeverOffersThemAll)
{
    // An empty path stands for the pool's root, which every mounted member has, so no member is
    // left out for lack of the folder.
    ReleaseDialog dialog(nullptr, pool_, pool_path(""));
    // Equal priorities are both listed, in the pool's member order.
    ASSERT_EQ(Rows(dialog),
              (std::vector<std::string>{NameOf(member(2)), NameOf(member(0)), NameOf(member(1))}));
    EXPECT_EQ(dialog.GetTitle(), "Release Members");
    EXPECT_EQ(dialog.GetMembersList()->GetToolTipText(),
              "Select the check box next to each member you want to remove from the pool and move all its "
              "contents to other pool members.");
    const wxSize screen = wxGetDisplaySize();
    // The same rounding down as in the dialog: a screen 1366 pixels wide asks for 409, not 410.
    EXPECT_GE(dialog.GetSize().x, static_cast<int>(0.3 * screen.x));
    EXPECT_GE(dialog.GetSize().y, static_cast<int>(0.3 * screen.y));
    EXPECT_FALSE(OkEnabled(dialog));

    // The checked count runs through 1, 2, 3, 2 and 0 of three members. OK must be off at both
    // ends and come back when one row is cleared after all were checked.
    Toggle(dialog, 1, true);
    EXPECT_TRUE(OkEnabled(dialog));
    Toggle(dialog, 0, true);
    EXPECT_TRUE(OkEnabled(dialog));
    Toggle(dialog, 2, true);
    EXPECT_FALSE(OkEnabled(dialog)) << "every member of the pool checked";
    Toggle(dialog, 0, false);
    EXPECT_TRUE(OkEnabled(dialog));
    Toggle(dialog, 1, false);
    Toggle(dialog, 2, false);
    EXPECT_FALSE(OkEnabled(dialog));
}

TEST_F(ReleaseMembersDialog, OkHandsBackTheCheckedMembersAndCancelNone)
{
    {
        ReleaseDialog dialog(nullptr, pool_, pool_path(""));
        // Rows 0 and 2 are m3 and m2 in the pool's order, that is member(2) and member(1). A
        // mix-up of row number and member index would give member(0) and member(2).
        script_.Then(CheckRowsAndOk({0, 2}));
        EXPECT_EQ(dialog.ShowModal(), wxID_OK);
        EXPECT_EQ(dialog.GetChosenMembers(), (std::set<void*>{member(2), member(1)}));
    }
    ReleaseDialog dialog(nullptr, pool_, pool_path(""));
    script_.Then(DialogAnswer::Run([](wxDialog& shown) {
        Toggle(static_cast<ReleaseDialog&>(shown), 1, true);
        wxCommandEvent click(wxEVT_BUTTON, wxID_CANCEL);
        click.SetEventObject(shown.FindWindow(wxID_CANCEL));
        wxPostEvent(shown.FindWindow(wxID_CANCEL), click);
    }));
    // A row was checked, yet the set stays empty because only OnOk fills it and Cancel does not go
    // through it.
    EXPECT_EQ(dialog.ShowModal(), wxID_CANCEL);
    EXPECT_TRUE(dialog.GetChosenMembers().empty());
}

TEST_F(ReleaseMembersDialog, MembersWithoutTheFolderOrOfflineAreLeftOutButCounted)
{
    // Only m1 and m3 get the folder. m2 has no row but still counts, so checking both rows gives 2
    // < 3 and OK stays enabled.
    std::filesystem::create_directories(on(0, "docs"));
    std::filesystem::create_directories(on(2, "docs"));
    {
        ReleaseDialog dialog(nullptr, pool_, pool_path("docs"));
        ASSERT_EQ(Rows(dialog), (std::vector<std::string>{NameOf(member(2)), NameOf(member(0))}));
        Toggle(dialog, 0, true);
        Toggle(dialog, 1, true);
        EXPECT_TRUE(OkEnabled(dialog)) << "m2 stays";
    }
    // MNT_DETACH takes the volume out of the tree at once even if something still has files open
    // on it.
    ASSERT_EQ(umount2(volumes_[1].c_str(), MNT_DETACH), 0);
    // The service notices the lost volume in its own time, so the test polls until the mount point
    // is reported empty, which is how the dialog recognises an offline member.
    ASSERT_TRUE(PumpUntil(
        [&] {
            wxString mount;
            // Both parts are needed: a query that fails is an error to the dialog, not an offline
            // member.
            return VP::svc_GetVolumeMountPoint(member(1), mount) && mount.empty();
        },
        30s));
    ReleaseDialog dialog(nullptr, pool_, pool_path(""));
    ASSERT_EQ(Rows(dialog), (std::vector<std::string>{NameOf(member(2)), NameOf(member(0))}));
    Toggle(dialog, 0, true);
    Toggle(dialog, 1, true);
    EXPECT_TRUE(OkEnabled(dialog)) << "the offline member stays";
}

// Pools the fake service serves: a pool's members, each a real folder.
class ReleaseMembersDialogFake : public GuiTest {
  protected:
    // Makes one pool with a member of each given type and returns its handle. Member i is named
    // "n" followed by i, which is what the tests expect to find in the rows.
    void* MakePool(const std::vector<unsigned>& types)
    {
        FakePool pool{"P", root_.join("pool"), 1, {}};
        std::filesystem::create_directories(pool.mountPoint);
        for (std::size_t i = 0; i < types.size(); ++i) {
            // The pool's number is part of the folder name, so the second pool gets "v1_0" and
            // does not share "v0_0" with the first.
            const std::string folder = root_.join("v" + std::to_string(pools_) + "_" + std::to_string(i));
            std::filesystem::create_directories(folder);
            pool.members.push_back({folder, types[i], static_cast<unsigned>(i + 1)});
        }
        ++pools_;
        void* handle = fake_.AddPool(pool);
        // Names can be set only now, since the member handles come from the pool that AddPool
        // returned.
        for (std::size_t i = 0; i < types.size(); ++i)
            fake_.SetMemberNames(fake_.Member(handle, i), "n" + std::to_string(i), "");
        return handle;
    }
    wxString Root() const { return VP::PathFromBytes(root_.join("pool")); }

    FakeService fake_;
    int pools_ = 0;
};

TEST_F(ReleaseMembersDialogFake, OkNeedsOneCheckedMemberAndOneThatStays)
{
    ASSERT_TRUE(fake_.Started());
    struct Case {
        const char* what;
        std::vector<unsigned> types;
        std::vector<std::string> rows;
        std::vector<std::pair<std::vector<unsigned>, bool>> checks; // checked rows, OK enabled
    };
    // The network share has no row but counts as a member that stays, so one checked row gives 1 <
    // 2 and enables OK. A lone member gives 1 < 1 and can never be released.
    const Case cases[] = {
        {"two local members",
         {VP_MEMBER_TYPE_LOCAL, VP_MEMBER_TYPE_LOCAL},
         {"n0", "n1"},
         {{{0}, true}, {{1}, true}, {{0, 1}, false}}},
        {"a local member and a network share",
         {VP_MEMBER_TYPE_LOCAL, VP_MEMBER_TYPE_NETWORK},
         {"n0"},
         {{{0}, true}}},
        {"a lone member", {VP_MEMBER_TYPE_LOCAL}, {"n0"}, {{{0}, false}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* pool = MakePool(c.types);
        for (const auto& [checked, enabled] : c.checks) {
            // A new dialog for each set of rows, so that boxes checked in one step do not carry
            // over into the next.
            ReleaseDialog dialog(nullptr, pool, Root());
            ASSERT_EQ(Rows(dialog), c.rows);
            for (unsigned row : checked)
                Toggle(dialog, row, true);
            EXPECT_EQ(OkEnabled(dialog), enabled) << checked.size();
        }
    }
}

TEST_F(ReleaseMembersDialogFake, AMemberThatCannotBeReadShowsTheErrorAndNoOk)
{
    ASSERT_TRUE(fake_.Started());
    // Each name is one of the queries made while the list is filled, so every one of them must
    // lead to the error text.
    for (const char* operation :
         {"GetMemberPriority", "GetMemberMountPoint", "GetMemberType", "GetMemberName"}) {
        SCOPED_TRACE(operation);
        void* pool = MakePool({VP_MEMBER_TYPE_LOCAL, VP_MEMBER_TYPE_LOCAL});
        // Only the second member fails. In the later queries the first member's row has already
        // been added, so this also shows that a half-filled list is not offered.
        fake_.Fail(operation, fake_.Member(pool, 1));
        ReleaseDialog dialog(nullptr, pool, Root());
        EXPECT_TRUE(ShowsErrorInsteadOfList(dialog));
        EXPECT_FALSE(OkEnabled(dialog));
    }
    // The number of members unknown: nothing can be released.
    void* pool = MakePool({VP_MEMBER_TYPE_LOCAL, VP_MEMBER_TYPE_LOCAL});
    // Filling the list does not need the count, so both rows appear as usual. The count is then
    // taken as 0, and one checked row gives 1 < 0, which keeps OK disabled.
    fake_.Fail("GetNumberOfMembersInPool", pool);
    ReleaseDialog dialog(nullptr, pool, Root());
    ASSERT_EQ(Rows(dialog), (std::vector<std::string>{"n0", "n1"}));
    Toggle(dialog, 0, true);
    EXPECT_FALSE(OkEnabled(dialog));
}

} // namespace
} // namespace VP_UI::testing
