// The Add Volumes dialog against the fake service: the rows, OK's merge,
// the questions when volumes are taken from other pools and the boxes after
// failed reads. Boxes are answered by the harness's script.
#include <wx/button.h>

#include <memory>

#include "box_text.h"
#include "vplib/vp_colours.h"
#include "vpui/controls/checked_list_ctrl.h"
#include "vpui/pool_editing/add_volumes_dialog.h"
#include "vpui/pool_editing/pool_edit_state.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

// Runs the dialog on a fake service and checks both what its list shows and what OK leaves in a
// PoolEditState. SetUp registers the edited pool and five volumes, and OtherPool adds further
// pools, which has to happen before the dialog is made. Open builds the state, syncs it with the
// pool and gives the dialog access to the state's volume list and dismount set; Check and PressOk
// then act as the user. The dialog works directly on that state, so the state has to outlive it.
// Tests that need ShowModal build the dialog on the stack instead.
constexpr const char* kTransferCaption = "Pool Member Transfer Confirmation";
// Compared with the unwrapped text, where the blank line before the question survives and single
// line breaks have become blanks.
constexpr const char* kGeneralQuestion =
    "Some of the volumes you are trying to add to the pool already participate in other pool(s). Removing a "
    "volume from its pool may lead to unexpected results.\n\nAre you sure you want to continue?";

// The edited pool "Edit" (members on /vol/a and /vol/Z, the second with a
// damaged identity file) and its working list.
class AddVolumes : public GuiTest {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(service.Started());
        edited = service.AddPool({"Edit", "/Volumes/Edit", 2, {{"/vol/a", 1, 1}, {"/vol/Z", 1, 2}}});
        FakeMemberProperties damaged;
        damaged.status = 3;
        damaged.suggestedName = "Zeta";
        damaged.suggestedPath = "/vol/Z";
        // Members are counted from 0, so this is /vol/Z.
        service.SetMemberProperties(service.Member(edited, 1), damaged);
        // /vol/a is listed with its pool's handle but /vol/Z is not, so the two own members reach
        // the dialog by different routes.
        service.AddVolume({"/vol/a", "alpha", edited});
        service.AddVolume({"/vol/Z", "Zeta"});
        service.AddVolume({"/vol/c", "Charlie"});
        service.AddVolume({"/vol/B", "bravo"});
        // Its pool is known only by a name and a machine address; there is no handle to it in this
        // service.
        FakeVolume far("/vol/far", "Far");
        far.foreignPool = "Remote";
        far.foreignAddress = "192.168.7.9";
        service.AddVolume(far);
    }
    void TearDown() override
    {
        // The dialog has no parent that would delete it. The pointer is null when OK closed it or
        // when a test used a dialog on the stack.
        if (dialog != nullptr)
            dialog->Destroy();
        GuiTest::TearDown();
    }
    // A pool of `members` volumes <tag><name>1.., listed for adding.
    void* OtherPool(const std::string& name, unsigned status, int members, const std::string& tag = "")
    {
        FakePool pool{name, "/Volumes/" + name, status, {}};
        // The number is appended to the name, so OtherPool("P1", 1, 1, "case2") makes the pool
        // "P1" with the volume "case2P11" at /vol/case2P11.
        const auto volume = [&](int k) { return tag + name + std::to_string(k); };
        for (int k = 1; k <= members; ++k)
            pool.members.push_back({"/vol/" + volume(k), 1, static_cast<unsigned>(k)});
        void* handle = service.AddPool(pool);
        // A second loop, because each volume carries the pool's handle and that exists only after
        // AddPool.
        for (int k = 1; k <= members; ++k)
            service.AddVolume({"/vol/" + volume(k), volume(k), handle});
        return handle;
    }
    // Opens the dialog (not modal) on the pool's state.
    void Open()
    {
        // This frees the previous state, so a dialog still working on it must be gone before Open
        // is called again.
        state = std::make_unique<PoolEditState>(static_cast<VP_POOL_HANDLE>(edited));
        ASSERT_TRUE(state->InitialSettings.Valid);
        // Fills the working list with the pool's present members; the dialog shows these as ticked
        // and fixed.
        state->SyncSelectedVolumesWithPool();
        dialog = new AddVolumesDialog(nullptr, static_cast<VP_POOL_HANDLE>(edited), &state->SelectedVolumes,
                                      state->PoolsToUnmount);
        dialog->Show();
        ASSERT_TRUE(PumpUntil([&] { return dialog->IsShownOnScreen(); }));
    }
    CheckedListCtrl& List() { return dialog->GetVolumesList(); }
    int RowOf(const wxString& start)
    {
        // Rows are found by how they start, since a row may go on with "(member of pool ...)". The
        // first match wins, so the given start must fit no earlier row.
        for (unsigned row = 0; row < List().GetItemCount(); ++row)
            if (List().GetItemText(row, 0).StartsWith(start))
                return static_cast<int>(row);
        ADD_FAILURE() << "no row " << start;
        // The failure is already recorded; 0 merely gives the caller an index to go on with.
        return 0;
    }
    void Check(const wxString& start) { List().CheckItem(static_cast<unsigned>(RowOf(start)), true); }
    // Presses OK for real; true when the dialog went (it is not modal).
    bool PressOk(const ModalScript& script, std::size_t boxes)
    {
        // The id is read before the click, because the dialog may be deleted by the time the
        // result is looked up.
        wxWindowID id = dialog->GetId();
        EXPECT_TRUE(ClickWindow(dialog->FindWindow(wxID_OK)));
        // The boxes are counted over the script's whole life, so a second press with the same
        // script passes the running total. With 0 boxes and no answers queued this is true at
        // once, and the wait below gives the dialog time to close.
        EXPECT_TRUE(PumpUntil([&] { return script.Dialogs().size() >= boxes && script.AnswersLeft() == 0; }));
        PumpFor(200ms);
        // Looked up by id, since the pointer may already be dangling.
        if (wxWindow::FindWindowById(id) == nullptr) {
            dialog = nullptr;
            return true;
        }
        return false;
    }
    std::vector<wxString> Selected() const
    {
        std::vector<wxString> names;
        // The damaged member has an empty SystemName, which is why the expected lists hold "" in
        // second place.
        for (const auto& entry : state->SelectedVolumes)
            names.push_back(entry.SystemName);
        return names;
    }

    FakeService service;
    void* edited = nullptr;
    std::unique_ptr<PoolEditState> state;
    AddVolumesDialog* dialog = nullptr;
};

TEST_F(AddVolumes, RowsSortedWithPoolsMachinesAndOwnMembersFixed)
{
    void* other = OtherPool("Other", 2, 1);
    (void)other;
    Open();
    EXPECT_EQ(dialog->GetTitle(), "Add Volumes");
    // Sorted without regard to case: "bravo" comes before "Charlie". Red marks volumes that name a
    // pool, here or elsewhere; the damaged own member is not red. Only the edited pool's own
    // members are ticked, and these cannot be changed.
    const struct {
        const char* text;
        bool red, checked, enabled;
    } rows[] = {
        {"alpha (member of pool Edit on this machine)", true, true, false},
        {"bravo", false, false, true},
        {"Charlie", false, false, true},
        {"Far (member of pool Remote on machine 192.168.7.9)", true, false, true},
        {"Other1 (member of pool Other on this machine)", true, false, true},
        {"Zeta (error)", false, true, false},
    };
    ASSERT_EQ(List().GetItemCount(), std::size(rows));
    for (unsigned row = 0; row < std::size(rows); ++row) {
        SCOPED_TRACE(rows[row].text);
        EXPECT_EQ(List().GetItemText(row, 0), rows[row].text);
        wxDataViewItemAttr attr;
        // The colour is asked of the store under column 1, while the text above is read under
        // column 0. A row without a colour of its own counts as not red.
        const bool red = List().GetStore()->GetAttrByRow(row, 1, attr) && attr.HasColour() &&
                         attr.GetColour() == wxColour(255, 0, 0);
        EXPECT_EQ(red, rows[row].red);
        EXPECT_EQ(List().IsChecked(row), rows[row].checked);
        EXPECT_EQ(List().IsEnabled(row), rows[row].enabled);
    }
    // At least 30 % of the screen, however short the list.
    const wxSize screen = wxGetDisplaySize();
    EXPECT_GE(dialog->GetSize().x, screen.x * 30 / 100);
    EXPECT_GE(dialog->GetSize().y, screen.y * 30 / 100);

    // Tab stays in the list.
    ASSERT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() != nullptr; }));
    // Known not to be null, so the comparison after Tab cannot pass just because nothing has the
    // focus.
    wxWindow* focus = wxWindow::FindFocus();
    ASSERT_TRUE(PressKeyOver(List().AsWindow(), "Tab"));
    PumpFor(200ms);
    EXPECT_EQ(wxWindow::FindFocus(), focus);
}

TEST_F(AddVolumes, OkMergesCheckedVolumesWithUnusedColoursAndDropsUnchecked)
{
    Open();
    const wxColour used = state->SelectedVolumes[0].Colour;
    Check("bravo");
    Check("Charlie");
    ASSERT_TRUE(PressOk(script_, 0));
    EXPECT_TRUE(script_.Dialogs().empty());
    // Existing entries keep their places and the new ones follow in row order.
    EXPECT_EQ(Selected(), (std::vector<wxString>{"/vol/a", "", "/vol/B", "/vol/c"}));
    // Both take palette colours no entry had, in palette order.
    std::vector<wxColour> expected;
    // A copy that replays the choice: each colour found is added to it before the next is asked
    // for, otherwise both calls would give the same one.
    VolumeList taken = state->InitialSettings.Volumes;
    for (int k = 0; k < 2; ++k) {
        expected.push_back(GetUnusedDefaultColour(taken));
        taken.emplace_back().Colour = expected.back();
    }
    EXPECT_EQ(state->SelectedVolumes[2].Colour, expected[0]);
    EXPECT_EQ(state->SelectedVolumes[3].Colour, expected[1]);
    EXPECT_NE(expected[0], used);
    // Both volumes were free, so no pool loses a member.
    EXPECT_TRUE(state->PoolsToUnmount.empty());
}

TEST_F(AddVolumes, NothingNewEndsWithOkAndChangesNothing)
{
    state = std::make_unique<PoolEditState>(static_cast<VP_POOL_HANDLE>(edited));
    state->SyncSelectedVolumesWithPool();
    AddVolumesDialog modal(nullptr, static_cast<VP_POOL_HANDLE>(edited), &state->SelectedVolumes,
                           state->PoolsToUnmount);
    // This answers the dialog itself, so the single entry counted below is the dialog and no box
    // came up besides it.
    script_.Then(DialogAnswer::Press("OK"));
    EXPECT_EQ(modal.ShowModal(), wxID_OK);
    EXPECT_EQ(script_.Dialogs().size(), 1u);
    EXPECT_EQ(Selected(), (std::vector<wxString>{"/vol/a", ""}));
}

// The focus is in the list, which would take Return for itself: Return
// confirms the dialog with what is ticked.
TEST_F(AddVolumes, ReturnConfirms)
{
    state = std::make_unique<PoolEditState>(static_cast<VP_POOL_HANDLE>(edited));
    state->SyncSelectedVolumesWithPool();
    AddVolumesDialog modal(nullptr, static_cast<VP_POOL_HANDLE>(edited), &state->SelectedVolumes,
                           state->PoolsToUnmount);
    // Lets Check and List work on the dialog on the stack.
    dialog = &modal;
    script_.Then(DialogAnswer::Run([&](wxDialog&) {
        Check("bravo");
        EXPECT_TRUE(PressKeyOver(List().AsWindow(), "Return"));
    }));
    EXPECT_EQ(modal.ShowModal(), wxID_OK);
    // Cleared before the test ends, or TearDown would call Destroy on an object that lived on the
    // stack.
    dialog = nullptr;
    EXPECT_EQ(Selected(), (std::vector<wxString>{"/vol/a", "", "/vol/B"}));
}

TEST_F(AddVolumes, TakingEveryMemberOfMountedPoolsAsksToDismountThem)
{
    // One case for each way the names are joined: one alone, two with "and", three with a comma
    // and "and". Pool and program wording turn plural from two on.
    const struct {
        int pools;
        const char* text;
    } cases[] = {
        {1, "You are about to remove all members from pool \"P1\". The pool will be dismounted and programs "
            "working with it will fail.\n\nAre you sure you want to continue?"},
        {2,
         "You are about to remove all members from pools \"P1\" and \"P2\". The pools will be dismounted and "
         "programs working with them will fail.\n\nAre you sure you want to continue?"},
        {3, "You are about to remove all members from pools \"P1\", \"P2\" and \"P3\". The pools will be "
            "dismounted and programs working with them will fail.\n\nAre you sure you want to continue?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pools);
        // A set orders the handles by value, which is the order the message is expected to name
        // the pools in.
        std::set<VP_POOL_HANDLE> pools;
        // Volumes of earlier cases stay in the service, so the tag keeps the row names and paths
        // of each case apart.
        const std::string tag = "case" + std::to_string(c.pools);
        // Names follow the handles' order: the fake's handles run downwards.
        for (int k = c.pools; k >= 1; --k)
            pools.insert(static_cast<VP_POOL_HANDLE>(OtherPool("P" + std::to_string(k), 1, 1, tag)));
        // Answered No first: the dialog stays and marks nothing.
        ModalScript script;
        Open();
        for (int k = 1; k <= c.pools; ++k)
            Check(tag + "P" + std::to_string(k) + "1");
        script.Then(DialogAnswer::Press("No"));
        EXPECT_FALSE(PressOk(script, 1));
        ASSERT_EQ(script.Dialogs().size(), 1u);
        EXPECT_EQ(script.Last().title, kTransferCaption);
        EXPECT_EQ(Unwrapped(script.Last().text), c.text);
        EXPECT_TRUE(state->PoolsToUnmount.empty());
        // The same dialog is asked again with its ticks still in place; only the answer differs.
        script.Then(DialogAnswer::Press("Yes"));
        // Two boxes, because the script still counts the one answered No.
        EXPECT_TRUE(PressOk(script, 2));
        EXPECT_EQ(state->PoolsToUnmount, pools);
        // The pool's own two members plus one volume from each pool.
        EXPECT_EQ(state->SelectedVolumes.size(), 2u + c.pools);
        // Nothing is dismounted here.
        EXPECT_TRUE(service.Unmounts().empty());
    }
}

TEST_F(AddVolumes, OtherVolumesOfPoolsAskTheGeneralQuestionAndMarkNothing)
{
    OtherPool("Idle", 2, 1); // not mounted, all its members taken
    OtherPool("Big", 1, 2);  // mounted, keeps a member
    // None of these empties a mounted pool on this machine: Idle is not mounted, Big keeps Big2,
    // and the pool of Far is on another machine. So each gets the general question.
    const struct {
        std::vector<const char*> rows;
    } cases[] = {{{"Idle1"}}, {{"Big1"}}, {{"Far"}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rows.front());
        ModalScript script;
        Open();
        for (const char* row : c.rows)
            Check(row);
        script.Then(DialogAnswer::Press("Yes"));
        EXPECT_TRUE(PressOk(script, 1));
        EXPECT_EQ(script.Last().title, kTransferCaption);
        EXPECT_EQ(Unwrapped(script.Last().text), kGeneralQuestion);
        EXPECT_TRUE(state->PoolsToUnmount.empty());
        // Two own members and the one just taken; Open builds a new state, so the cases do not add
        // up.
        EXPECT_EQ(state->SelectedVolumes.size(), 3u);
    }
}

TEST_F(AddVolumes, AFailedReadOfAContainingPoolKeepsTheDialogOpen)
{
    void* other = OtherPool("Other", 1, 1);
    for (const char* operation : {"GetPoolStats", "GetNumberOfMembersInPool", "GetPoolName"}) {
        SCOPED_TRACE(operation);
        ModalScript script;
        // The failure is tied to the other pool's handle, so reading the edited pool in Open still
        // succeeds.
        service.Fail(operation, other);
        Open();
        Check("Other1");
        script.Then(DialogAnswer::Press("OK"));
        EXPECT_FALSE(PressOk(script, 1));
        EXPECT_EQ(script.Last().title, "Volume check error");
        EXPECT_EQ(script.Last().text, "Error checking selected volumes");
        EXPECT_TRUE(dialog->IsShown());
        EXPECT_EQ(Selected(), (std::vector<wxString>{"/vol/a", ""}));
        EXPECT_TRUE(state->PoolsToUnmount.empty());
        // OK left the dialog open, so it is removed here, before the next Open frees the state it
        // works on.
        dialog->Destroy();
        dialog = nullptr;
        PumpFor(100ms);
    }
}

TEST_F(AddVolumes, UnlistedVolumesShowABoxAndAnEmptyList)
{
    service.Fail("GetPoolableVolumes");
    state = std::make_unique<PoolEditState>(nullptr);
    // Two answers in order: the first is for the error box that the constructor shows, the second
    // for the dialog's own OK.
    script_.Then(DialogAnswer::Press("OK")).Then(DialogAnswer::Press("OK"));
    AddVolumesDialog modal(nullptr, nullptr, &state->SelectedVolumes, state->PoolsToUnmount);
    // Read before ShowModal, while the last dialog in the script is still the error box.
    EXPECT_EQ(script_.Last().title, "Error");
    EXPECT_EQ(script_.Last().text, "Error showing the available volumes.");
    EXPECT_EQ(modal.GetVolumesList().GetItemCount(), 0u);
    // Even with nothing to list the dialog can be used, and OK ends it normally.
    EXPECT_EQ(modal.ShowModal(), wxID_OK);
    EXPECT_TRUE(state->SelectedVolumes.empty());
}

} // namespace
} // namespace VP_UI::testing
