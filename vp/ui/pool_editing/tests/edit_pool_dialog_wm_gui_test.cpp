// The Edit Pool dialog on a desktop (openbox): the member list's three
// columns fill its width, with no empty header area after them.
#include <wx/listctrl.h>

#include "vpui/pool_editing/edit_pool_dialog.h"
#include "vpui/pool_editing/general_page.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_test.h"
#include "vpui_testing/window_places.h"

namespace VP_UI::testing {
namespace {

// Both overrides report success and do nothing else, so no answer from them can hold the dialog up
// while its layout is tested.
class Dialog final : public EditPoolDialog {
  public:
    explicit Dialog(VP_POOL_HANDLE pool) : EditPoolDialog(nullptr, pool) {}
    bool UnmountPool(void*) override { return true; }
    bool UpdateAmbiguityAnalysisIfNeeded(void*) override { return true; }
};

using EditPoolWindow = GuiTest;

TEST_F(EditPoolWindow, TheMemberColumnsFillTheListWhole)
{
    FakeService fake;
    ASSERT_TRUE(fake.Started());
    FakePool pool{"Media", "/Volumes/Media", 2, {}};
    // Members and volumes are registered under the same paths, /vol/member0 to /vol/member2; k + 1
    // gives the members the numbers 1, 2 and 3.
    for (int k = 0; k < 3; ++k) {
        const std::string path = "/vol/member" + std::to_string(k);
        pool.members.push_back({path, 1, static_cast<unsigned>(k + 1)});
        fake.AddVolume({path, "member" + std::to_string(k)});
    }
    void* handle = fake.AddPool(pool);
    auto* dialog = new Dialog(static_cast<VP_POOL_HANDLE>(handle));
    ASSERT_TRUE(dialog->IsOk());
    dialog->Show();
    ASSERT_TRUE(PumpUntilPlaced(dialog));
    EXPECT_TRUE(ScreenOnDisplay().Contains(FrameOnScreen(dialog)));

    wxListView& list = *dialog->General().Members;
    // The widths are read again at each call, so both the wait below and its failure text use the
    // current layout.
    const auto columns = [&] {
        return list.GetColumnWidth(0) + list.GetColumnWidth(1) + list.GetColumnWidth(2);
    };
    // The sum must equal the client width exactly. It is polled because the window system and
    // pending events may resize the list after the dialog is first placed.
    EXPECT_TRUE(PumpUntil([&] { return columns() == list.GetClientSize().GetWidth(); }))
        << columns() << " of " << list.GetClientSize().GetWidth();
    ASSERT_TRUE(PumpUntilPlaced(dialog));
    PumpFor(300ms);
    EXPECT_FALSE(TakeScreenshot("EditPoolWindow.EditPoolDialog").empty());
}

} // namespace
} // namespace VP_UI::testing
