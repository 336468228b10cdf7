// The GUI test fixture's start and end: the cases of a program share one
// process, so each starts with no window and leaves none behind.
#include "vpui_testing/gui_test.h"

#include <wx/app.h>
#include <wx/toplevel.h>

#include <string>

namespace VP_UI::testing {
namespace {

std::string window_titles()
{
    std::string titles;
    for (const wxWindow* window : wxTopLevelWindows)
        titles += " \"" + window->GetLabel().utf8_string() + "\" (" +
                  wxString(window->GetClassInfo()->GetClassName()).utf8_string() + ")";
    return titles;
}

} // namespace

void DestroyTopLevelWindows()
{
    for (wxWindow* window : wxTopLevelWindows)
        window->Destroy();
    // Destroy() defers to idle time; what the windows posted goes with them.
    EXPECT_TRUE(PumpUntil([] { return wxTopLevelWindows.empty() && !wxTheApp->HasPendingEvents(); }))
        << "not destroyed:" << window_titles();
}

GuiTest::GuiTest(const talvek::testing::TempRoot* shared)
    : root_(shared != nullptr
                ? *shared
                : own_root_.emplace(std::initializer_list<std::string_view>{"var/lib/talvek", "var/log"}))
{
    // Here, not in SetUp, which the suites' fixtures override: an earlier
    // case of this process left a window (that case's fault, seen here too).
    EXPECT_TRUE(wxTopLevelWindows.empty()) << "left by an earlier case:" << window_titles();
}

void GuiTest::TearDown()
{
    DestroyTopLevelWindows();
}

} // namespace VP_UI::testing
