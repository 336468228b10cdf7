// The Move To dialog over the real service's pool of three members (the
// pool's order m3, then m1 and m2 at equal priority): what the list shows
// and when OK can be pressed.
#include <sys/mount.h>

#include <wx/button.h>
#include <wx/frame.h>

#include "private/move_to_dialog.h"
#include "vplib/vp_client.h"
#include "vplib/vp_rpc_server.h"
#include "vpui_testing/real_pool.h"

namespace VP_UI::testing {
namespace {

class MoveToMemberDialog : public RealPool {
  protected:
    MoveToMemberDialog() : RealPool(Sharing::PerSuite) {}
};

std::vector<std::string> Rows(const MoveToDialog& dialog)
{
    std::vector<std::string> rows;
    for (long row = 0; row < dialog.GetVolumesList()->GetItemCount(); ++row)
        rows.push_back(dialog.GetVolumesList()->GetItemText(row).utf8_string());
    return rows;
}

std::string NameOf(void* member)
{
    wxString name;
    EXPECT_TRUE(VP::svc_GetVolumeName(member, name));
    return name.utf8_string();
}

void Select(MoveToDialog& dialog, long row, bool on)
{
    dialog.GetVolumesList()->SetItemState(row, on ? wxLIST_STATE_SELECTED : 0, wxLIST_STATE_SELECTED);
    PumpFor(std::chrono::milliseconds(50));
}

bool OkEnabled(MoveToDialog& dialog)
{
    return dialog.FindWindow(wxID_OK)->IsEnabled();
}

// Once the dialog is on screen: selects the row and clicks OK.
DialogAnswer ChooseRow(long row)
{
    return DialogAnswer::Run([row](wxDialog& shown) {
        auto& dialog = static_cast<MoveToDialog&>(shown);
        Select(dialog, row, true);
        EXPECT_TRUE(OkEnabled(dialog));
        // A posted click: a real one where the pointer already rests is lost.
        wxCommandEvent click(wxEVT_BUTTON, wxID_OK);
        click.SetEventObject(dialog.FindWindow(wxID_OK));
        wxPostEvent(dialog.FindWindow(wxID_OK), click);
    });
}

TEST_F(MoveToMemberDialog, ListsTheMembersThatCanTakeTheItemsInPriorityOrder)
{
    // Equal priorities are both listed, in the pool's member order.
    {
        MoveToDialog dialog(nullptr, pool_, nullptr);
        EXPECT_EQ(Rows(dialog),
                  (std::vector<std::string>{NameOf(member(2)), NameOf(member(0)), NameOf(member(1))}));
        EXPECT_EQ(dialog.GetTitle(), "Move to Member");
        EXPECT_FALSE(OkEnabled(dialog));
        const wxSize screen = wxGetDisplaySize();
        EXPECT_GE(dialog.GetSize().x, static_cast<int>(0.3 * screen.x));
        EXPECT_GE(dialog.GetSize().y, static_cast<int>(0.3 * screen.y));
    }
    // The member holding the items and a member being released.
    ASSERT_TRUE(VP::svc_SetVolumeBeingReleased(member(1), true));
    {
        MoveToDialog dialog(nullptr, pool_, member(2));
        ASSERT_EQ(Rows(dialog), (std::vector<std::string>{NameOf(member(0)),
                                                          NameOf(member(1)) + " (release in progress)"}));
        EXPECT_EQ(dialog.GetVolumesList()->GetItemTextColour(1), *wxLIGHT_GREY);
        Select(dialog, 1, true);
        EXPECT_FALSE(OkEnabled(dialog));
        Select(dialog, 0, true);
        EXPECT_TRUE(OkEnabled(dialog));
        Select(dialog, 0, false);
        EXPECT_FALSE(OkEnabled(dialog));
        script_.Then(ChooseRow(0));
        EXPECT_EQ(dialog.ShowModal(), wxID_OK);
        EXPECT_EQ(dialog.GetTargetMember(), member(0));
    }
    ASSERT_TRUE(VP::svc_SetVolumeBeingReleased(member(1), false));
    // An offline member is left out.
    ASSERT_EQ(umount2(volumes_[0].c_str(), MNT_DETACH), 0);
    ASSERT_TRUE(PumpUntil(
        [&] {
            wxString mount;
            return VP::svc_GetVolumeMountPoint(member(0), mount) && mount.empty();
        },
        30s));
    MoveToDialog dialog(nullptr, pool_, nullptr);
    EXPECT_EQ(Rows(dialog), (std::vector<std::string>{NameOf(member(2)), NameOf(member(1))}));
}

TEST_F(MoveToMemberDialog, AServiceFailureShowsTheErrorRowWhoseOkChoosesNothing)
{
    // Without a connection every question to the service fails.
    qx_rpc_parameters* const context = VP::g_hServiceRpcContext;
    VP::g_hServiceRpcContext = nullptr;
    MoveToDialog dialog(nullptr, pool_, nullptr);
    VP::g_hServiceRpcContext = context;
    EXPECT_EQ(Rows(dialog), std::vector<std::string>{MoveToDialog::ErrorMsg});
    Select(dialog, 0, true);
    EXPECT_TRUE(OkEnabled(dialog));
    script_.Then(ChooseRow(0));
    EXPECT_EQ(dialog.ShowModal(), wxID_OK);
    EXPECT_EQ(dialog.GetTargetMember(), nullptr);
}

} // namespace
} // namespace VP_UI::testing
