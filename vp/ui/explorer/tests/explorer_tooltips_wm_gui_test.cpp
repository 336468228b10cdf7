// The explorer's tools on a desktop (openbox), against the fake service: a
// click leaves the pointer where it was, as a user's hand does, and no
// tooltip of the clicked tool is on the screen a second later, over the
// dialog the click opened.
#include <wx/dialog.h>
#include <wx/uiaction.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "no_owner.h"
#include "vpui/explorer/pool_explorer_frame.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_test.h"
#include "vpui_testing/window_places.h"

namespace VP_UI::testing {
namespace {

namespace fs = std::filesystem;

using ExplorerTools = GuiTest;

TEST_F(ExplorerTools, NoTooltipStaysAfterAClick)
{
    FakeService fake;
    ASSERT_TRUE(fake.Started());
    for (const char* folder : {"Volumes/Media", "m1", "m2"})
        fs::create_directories(root_.join(folder));
    void* pool = fake.AddPool(FakePool{
        "Media", root_.join("Volumes/Media"), 1, {{root_.join("m1"), 1, 1}, {root_.join("m2"), 1, 2}}});
    for (std::size_t i = 0; i < 2; ++i)
        fake.SetMemberSize(fake.Member(pool, i), 3000, 1000);
    std::ofstream(root_.join("m1/f.txt")) << "f";

    auto* explorer = new PoolExplorerFrame(nullptr, pool, std::make_shared<NoOwner>());
    ASSERT_TRUE(PumpUntilPlaced(explorer));
    PoolContentPanel* content = explorer->Panel()->Explore()->Content();
    ASSERT_TRUE(PumpUntil([&] { return content->GetItemCount() > 0; }));

    struct Case {
        const char* name;
        int tool; // its place in the toolbar
    };
    for (const Case& c : {Case{"Move To", 1}, Case{"Delete", 2}}) {
        SCOPED_TRACE(c.name);
        content->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        explorer->Panel()->Explore()->OnChildFocus(content);
        explorer->Panel()->OnItemSelected(false);
        const wxPoint centre = ToolCentreOnScreen(explorer->Tools(), c.tool);
        ASSERT_NE(centre, wxPoint());
        wxUIActionSimulator input;
        input.MouseMove(centre.x, centre.y + 1);
        PumpFor(50ms);
        input.MouseMove(centre.x, centre.y);
        ASSERT_TRUE(PumpUntil([] { return TooltipOnScreen(); }));
        bool looked = false;
        script_.Then(DialogAnswer::Run([&](wxDialog& dialog) {
            // The pointer stays where it clicked, as a user's hand does.
            PumpFor(1s);
            EXPECT_FALSE(TooltipOnScreen()) << "over " << dialog.GetTitle();
            TakeScreenshot(std::string("ExplorerTools.AfterClickOn") + c.name);
            looked = true;
            dialog.EndModal(wxID_CANCEL);
        }));
        input.MouseClick();
        ASSERT_TRUE(PumpUntil([&] { return script_.AnswersLeft() == 0 && looked; }));
        input.MouseMove(centre.x, centre.y + 300);
        ASSERT_TRUE(PumpUntil([] { return !TooltipOnScreen(); }));
    }
}

} // namespace
} // namespace VP_UI::testing
