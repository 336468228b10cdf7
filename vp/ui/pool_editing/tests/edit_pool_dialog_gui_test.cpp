// The edit pool dialog and its General page under Xvfb, read from the
// controls: a new pool's state, the location following typing, the name's
// limit, Remove's question and focus, Set Color for a missing member, Up
// and Down, the column narrowing, Cancel, and the position kept.
#include <gtest/gtest.h>

#include <wx/button.h>
#include <wx/listctrl.h>
#include <wx/settings.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <string>
#include <vector>

#include "box_text.h"
#include "vplib/vp_file_helpers.h"
#include "vpui/edit_pool_dialog.h"
#include "vpui/general_page.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_run.h"
#include "vpui_testing/gui_test.h"
#include "vpui_testing/modal_script.h"

namespace VP_UI::testing {
namespace {

// The main window's part: dismounts recorded.
class TestDialog final : public EditPoolDialog {
  public:
    TestDialog(VP_POOL_HANDLE pool, std::vector<void*>& unmounted)
        : EditPoolDialog(nullptr, pool), unmounted_(unmounted)
    {
    }
    bool UnmountPool(void* pool) override
    {
        unmounted_.push_back(pool);
        return true;
    }
    bool UpdateAmbiguityAnalysisIfNeeded(void*) override { return true; }

  private:
    std::vector<void*>& unmounted_;
};

class EditPoolDialogTest : public GuiTest {
  protected:
    void SetUp() override { ASSERT_TRUE(fake.Started()); }

    // A pool of `count` members /vol/m0...; member `missing` (if any) offline.
    void* AddPool(std::size_t count, long missing = -1)
    {
        FakePool pool{"Media", "/Volumes/Media", 2, {}};
        for (std::size_t k = 0; k < count; ++k) {
            const std::string path = "/vol/m" + std::to_string(k);
            pool.members.push_back(
                {static_cast<long>(k) == missing ? "" : path, 1, static_cast<unsigned>(k + 1)});
            if (static_cast<long>(k) != missing)
                fake.AddVolume({path, "m" + std::to_string(k)});
        }
        void* handle = fake.AddPool(pool);
        if (missing >= 0) {
            FakeMemberProperties p;
            p.suggestedName = "gone";
            fake.SetMemberProperties(fake.Member(handle, static_cast<std::size_t>(missing)), p);
        }
        return handle;
    }
    TestDialog* Open(void* pool)
    {
        auto* dialog = new TestDialog(static_cast<VP_POOL_HANDLE>(pool), unmounted);
        EXPECT_TRUE(dialog->IsOk());
        dialog->Show();
        EXPECT_TRUE(PumpUntil([&] { return dialog->IsShownOnScreen(); }));
        return dialog;
    }
    static void Click(wxButton* button)
    {
        wxCommandEvent click(wxEVT_BUTTON, button->GetId());
        click.SetEventObject(button);
        wxPostEvent(button, click);
    }
    static bool HasFocus(wxWindow* window)
    {
        for (wxWindow* w = wxWindow::FindFocus(); w != nullptr; w = w->GetParent())
            if (w == window)
                return true;
        return false;
    }
    static std::vector<bool> States(GeneralPage& page)
    {
        return {page.Add->IsEnabled(), page.Remove->IsEnabled(), page.SetColour->IsEnabled(),
                page.Up->IsEnabled(), page.Down->IsEnabled()};
    }
    static void Select(GeneralPage& page, long row)
    {
        page.Members->Select(row);
        page.Members->Focus(row);
        PumpFor(50ms);
    }

    FakeService fake;
    std::vector<void*> unmounted;
};

TEST_F(EditPoolDialogTest, ANewPoolOpensWithMyPoolAndOnlyAddAndItsLocationFollowsTyping)
{
    TestDialog* dialog = Open(nullptr);
    GeneralPage& page = dialog->General();
    EXPECT_EQ(dialog->GetTitle(), "Edit Pool");
    EXPECT_EQ(page.Name->GetValue(), "My Pool");
    EXPECT_EQ(page.Members->GetItemCount(), 0);
    EXPECT_EQ(States(page), (std::vector<bool>{true, false, false, false, false}));
    EXPECT_FALSE(page.MountLocation->IsShown());
    EXPECT_EQ(page.MountLocation->GetValue(), VP::OSXMountPointPrefix() + "My Pool");

    // Real keys with the pointer over the field, which has the focus.
    page.Name->SetFocus();
    wxUIActionSimulator keys;
    keys.MouseMove(page.Name->GetScreenRect().GetBottomRight() - wxPoint(4, 4));
    ASSERT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == page.Name; }));
    page.Name->SelectAll();
    std::string typed;
    for (char c : std::string("films")) {
        keys.Char(c);
        typed += c;
        ASSERT_TRUE(PumpUntil([&] { return page.Name->GetValue() == typed; })) << page.Name->GetValue();
        EXPECT_EQ(page.MountLocation->GetValue(), VP::OSXMountPointPrefix() + typed);
    }
    for (int k = 0; k < 30; ++k)
        keys.Char('x');
    PumpUntil([&] { return page.Name->GetValue().length() >= 32; });
    PumpFor(200ms);
    EXPECT_EQ(page.Name->GetValue().length(), 32u);
    EXPECT_EQ(page.MountLocation->GetValue(), VP::OSXMountPointPrefix() + page.Name->GetValue());
}

TEST_F(EditPoolDialogTest, MemberButtonsFollowTheSelectionAndUpLeavesTheFocusOnDown)
{
    void* pool = AddPool(3, 2);
    TestDialog* dialog = Open(pool);
    GeneralPage& page = dialog->General();
    ASSERT_EQ(page.Members->GetItemCount(), 3);
    EXPECT_EQ(page.Members->GetItemText(2), "gone (missing)");
    EXPECT_EQ(page.Members->GetItemTextColour(2), *wxRED);
    EXPECT_EQ(page.Members->GetFirstSelected(), 0);

    Select(page, 2);
    EXPECT_EQ(States(page), (std::vector<bool>{true, true, false, true, false}));
    Select(page, 1);
    EXPECT_EQ(States(page), (std::vector<bool>{true, true, true, true, true}));

    Click(page.Up);
    ASSERT_TRUE(PumpUntil([&] { return page.Members->GetFirstSelected() == 0; }));
    EXPECT_EQ(page.Members->GetItemText(0), "m1");
    EXPECT_EQ(page.Members->GetItemText(1), "m0");
    EXPECT_EQ(page.Members->GetItemText(0, 2), "1");
    EXPECT_FALSE(page.Up->IsEnabled());
    EXPECT_TRUE(PumpUntil([&] { return HasFocus(page.Down); }));
}

TEST_F(EditPoolDialogTest, RemoveAsksAndTheLastRemovalLeavesTheListFocused)
{
    void* pool = AddPool(2);
    TestDialog* dialog = Open(pool);
    GeneralPage& page = dialog->General();
    {
        ModalScript script;
        script.Then(DialogAnswer::Press("No"));
        Click(page.Remove);
        ASSERT_TRUE(PumpUntil([&] { return script.AnswersLeft() == 0 && !script.Dialogs().empty(); }));
        PumpFor(100ms);
        EXPECT_EQ(script.Last().title, "Confirm Removal");
        EXPECT_EQ(
            Unwrapped(script.Last().text),
            "You will lose all settings for the volume if you remove it from the pool.\n\nDo you want to "
            "continue?");
        EXPECT_EQ(page.Members->GetItemCount(), 2);
    }
    for (int left : {1, 0}) {
        ModalScript script;
        script.Then(DialogAnswer::Press("Yes"));
        Click(page.Remove);
        ASSERT_TRUE(PumpUntil([&] { return page.Members->GetItemCount() == left; }));
        if (left == 1) {
            EXPECT_TRUE(PumpUntil([&] { return HasFocus(page.Remove); }));
        }
    }
    EXPECT_TRUE(PumpUntil([&] { return HasFocus(page.Members); }));
    EXPECT_EQ(States(page), (std::vector<bool>{true, false, false, false, false}));
}

TEST_F(EditPoolDialogTest, TheFirstColumnNarrowsForTheScrollBarAndWidensAgain)
{
    void* pool = AddPool(20);
    TestDialog* dialog = Open(pool);
    GeneralPage& page = dialog->General();
    ASSERT_LT(page.Members->GetCountPerPage(), 20);
    EXPECT_TRUE(dialog->ScrollbarWidthSubtracted());
    const int narrowed = page.Members->GetColumnWidth(0);
    while (page.Members->GetItemCount() > page.Members->GetCountPerPage()) {
        const int before = page.Members->GetItemCount();
        ModalScript script;
        script.Then(DialogAnswer::Press("Yes"));
        Click(page.Remove);
        ASSERT_TRUE(PumpUntil([&] { return page.Members->GetItemCount() == before - 1; }));
    }
    EXPECT_FALSE(dialog->ScrollbarWidthSubtracted());
    EXPECT_EQ(page.Members->GetColumnWidth(0),
              narrowed + wxSystemSettings::GetMetric(wxSYS_VSCROLL_X, page.Members));
}

TEST_F(EditPoolDialogTest, CancelDismountsNothingAndThePositionIsBackAtTheNextOpening)
{
    void* other = AddPool(1);
    TestDialog* dialog = Open(nullptr);
    dialog->State().PoolsToUnmount.insert(static_cast<VP_POOL_HANDLE>(other));
    dialog->Move(137, 91);
    PumpFor(100ms);
    const wxPoint where = dialog->GetPosition();
    Click(static_cast<wxButton*>(dialog->FindWindow(wxID_CANCEL)));
    ASSERT_TRUE(PumpUntil([&] { return wxTopLevelWindows.IsEmpty(); }));
    EXPECT_TRUE(unmounted.empty());
    EXPECT_TRUE(fake.Unmounts().empty());

    TestDialog* again = Open(nullptr);
    EXPECT_EQ(again->GetPosition(), where);
}

} // namespace
} // namespace VP_UI::testing
