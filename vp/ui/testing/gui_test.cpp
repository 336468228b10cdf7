// The GUI test fixture's end: no window outlives its test.
#include "vpui_testing/gui_test.h"

#include <wx/toplevel.h>

namespace VP_UI::testing {

void DestroyTopLevelWindows()
{
    for (wxWindow* window : wxTopLevelWindows)
        window->Destroy();
    EXPECT_TRUE(PumpUntil([] { return wxTopLevelWindows.empty(); })) << "a window was not destroyed";
}

void GuiTest::TearDown()
{
    DestroyTopLevelWindows();
}

} // namespace VP_UI::testing
