// The main window and the message boxes on a desktop (openbox): what the
// window manager offers for them and their titles shown whole, a maximize
// request to the fixed-size main window, and the toolbar's tooltips after a
// click.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <wx/dcscreen.h>
#include <wx/uiaction.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "scripted_windows.h"
#include "vpui/event_log/event_log_pane.h"
#include "vpui/main_window/main_window_frame.h"
#include "vpui/main_window/main_window_panel.h"
#include "vpui/shell/message_boxes.h"
#include "vpui_testing/fake_service.h"
#include "vpui_testing/gui_test.h"
#include "vpui_testing/window_places.h"

namespace VP_UI::testing {
namespace {

bool Offers(const std::vector<std::string>& actions, const std::string& action)
{
    return std::find(actions.begin(), actions.end(), "_NET_WM_ACTION_" + action) != actions.end();
}

std::string Joined(const std::vector<std::string>& actions)
{
    std::string text;
    for (const std::string& a : actions)
        text += a + " ";
    return text;
}

class MainWindowOnDesktop : public GuiTest {
  protected:
    void SetUp() override { ASSERT_TRUE(fake.Started()); }
    void Show(std::unique_ptr<WindowFactory> factory = std::make_unique<ScriptedFactory>())
    {
        frame = new MainWindowFrame(std::move(factory));
        frame->Show();
        ASSERT_TRUE(PumpUntilPlaced(frame));
    }

    FakeService fake;
    MainWindowFrame* frame = nullptr;
};

TEST_F(MainWindowOnDesktop, IsOfferedNeitherMaximizeNorResize)
{
    Show();
    const std::vector<std::string> actions = AllowedActions(frame);
    EXPECT_TRUE(Offers(actions, "CLOSE")) << Joined(actions);
    EXPECT_TRUE(Offers(actions, "MINIMIZE")) << Joined(actions);
    for (const char* refused : {"MAXIMIZE_HORZ", "MAXIMIZE_VERT", "RESIZE"})
        EXPECT_FALSE(Offers(actions, refused)) << refused << " offered: " << Joined(actions);

    // A double click on the title bar maximizes a window that may be.
    const wxRect before = FrameOnScreen(frame);
    const wxRect client(frame->ClientToScreen(wxPoint(0, 0)), frame->GetClientSize());
    wxUIActionSimulator input;
    input.MouseMove(before.x + before.width / 2, (before.y + client.y) / 2);
    PumpFor(100ms);
    input.MouseDblClick();
    // So does the toolkit's request; a move asked after both shows they were handled.
    frame->Maximize(true);
    PumpFor(100ms);
    frame->Move(before.GetPosition() + wxPoint(10, 10));
    ASSERT_TRUE(PumpUntil(
        [&] { return FrameOnScreen(frame).GetPosition() == before.GetPosition() + wxPoint(10, 10); }));
    EXPECT_EQ(FrameOnScreen(frame).GetSize(), before.GetSize());
    EXPECT_FALSE(frame->IsMaximized());
    TakeScreenshot("MainWindowOnDesktop.MainWindow");
}

// The tooltip text the toolkit holds for the n-th tool.
std::string ToolkitTip(wxToolBar* bar, int n)
{
    using NthItem = void* (*)(void* toolbar, int n);
    using BinChild = void* (*)(void* bin);
    using TooltipText = char* (*)(void* widget);
    using Free = void (*)(void* memory);
    static const auto nth_item = reinterpret_cast<NthItem>(dlsym(RTLD_DEFAULT, "gtk_toolbar_get_nth_item"));
    static const auto bin_child = reinterpret_cast<BinChild>(dlsym(RTLD_DEFAULT, "gtk_bin_get_child"));
    static const auto tooltip_text =
        reinterpret_cast<TooltipText>(dlsym(RTLD_DEFAULT, "gtk_widget_get_tooltip_text"));
    static const auto free = reinterpret_cast<Free>(dlsym(RTLD_DEFAULT, "g_free"));
    void* toolbar = bin_child != nullptr ? bin_child(bar->GetHandle()) : nullptr;
    void* item = toolbar != nullptr && nth_item != nullptr ? nth_item(toolbar, n) : nullptr;
    // The item's button holds it.
    void* button = item != nullptr ? bin_child(item) : nullptr;
    char* text = button != nullptr && tooltip_text != nullptr ? tooltip_text(button) : nullptr;
    const std::string result = text != nullptr ? text : "";
    if (text != nullptr)
        free(text);
    return result;
}

// A click leaves the pointer where it was, as a user's hand does: no
// tooltip of the clicked control is on the screen a second later, over the
// window the click opened or after the command ran. `open` runs the click
// and returns once the window is up; `close` closes it.
TEST_F(MainWindowOnDesktop, NoTooltipStaysAfterAClick)
{
    for (const char* folder : {"Volumes/Media", "m1"})
        std::filesystem::create_directories(root_.join(folder));
    void* pool = fake.AddPool(FakePool{"Media", root_.join("Volumes/Media"), 2, {{root_.join("m1"), 1, 1}}});
    Show(MakeApplicationWindowFactory());
    MainWindowPoolList& list = frame->Panel().PoolList();
    ASSERT_TRUE(PumpUntil([&] { return list.GetItemIdForPool(pool).IsOk(); }));
    list.FakeItemMouseSelection(list.GetItemIdForPool(pool));
    PumpFor(100ms);
    wxWindow* showLog = frame->FindWindow(EventLogPane::ID_SHOW_LOG);
    ASSERT_NE(showLog, nullptr);
    const auto topLevel = [](const wxString& title) -> wxWindow* {
        for (wxWindow* window : wxTopLevelWindows)
            if (window->IsShownOnScreen() && window->GetLabel() == title)
                return window;
        return nullptr;
    };

    struct Case {
        const char* name;
        wxPoint centre;
        bool modal;                                       // the click opens a modal dialog
        std::function<bool()> done = [] { return true; }; // the command ran (for a window, it is up)
        std::function<void()> close = [] {};
    };
    const wxRect logButton = showLog->GetScreenRect();
    const Case cases[] = {
        {"New", ToolCentreOnScreen(frame->GetToolBar(), 0), true},
        {"Import", ToolCentreOnScreen(frame->GetToolBar(), 5), true},
        {"Settings", ToolCentreOnScreen(frame->GetToolBar(), 7), true},
        {"Show Log", wxPoint(logButton.x + logButton.width / 2, logButton.y + logButton.height / 2), false,
         [&] { return topLevel("Talvek Log") != nullptr; }, [&] { topLevel("Talvek Log")->Close(); }},
        // Mount turns into Dismount, which lays the toolbar out again.
        {"Mount", ToolCentreOnScreen(frame->GetToolBar(), 3), false,
         [&] { return fake.Mounts().size() == 1 && !frame->Panel().MountRunning(); }},
        {"Explore", ToolCentreOnScreen(frame->GetToolBar(), 4), false,
         [&] { return topLevel("Pool Explorer - Media") != nullptr; },
         [&] { topLevel("Pool Explorer - Media")->Close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.centre, wxPoint());
        wxUIActionSimulator input;
        input.MouseMove(c.centre.x, c.centre.y + 1);
        PumpFor(50ms);
        input.MouseMove(c.centre.x, c.centre.y);
        ASSERT_TRUE(PumpUntil([] { return TooltipOnScreen(); }));
        bool looked = false;
        // The pointer stays where it clicked, as a user's hand does.
        const auto lookASecondLater = [&] {
            PumpFor(1s);
            EXPECT_FALSE(TooltipOnScreen());
            TakeScreenshot(std::string("MainWindowOnDesktop.AfterClickOn") + c.name);
            looked = true;
        };
        if (c.modal)
            script_.Then(DialogAnswer::Run([&](wxDialog& dialog) {
                lookASecondLater();
                dialog.EndModal(wxID_CANCEL);
            }));
        input.MouseClick();
        if (c.modal) {
            ASSERT_TRUE(PumpUntil([&] { return script_.AnswersLeft() == 0 && looked; }));
        } else {
            ASSERT_TRUE(PumpUntil(c.done));
            lookASecondLater();
            c.close();
        }
        input.MouseMove(c.centre.x, c.centre.y + 200);
        ASSERT_TRUE(PumpUntil([] { return !TooltipOnScreen(); }));
    }
    // Once the pointer left, the toolkit has the tooltip of the Dismount face.
    EXPECT_EQ(
        ToolkitTip(frame->GetToolBar(), 3),
        "Disconnect the selected pool from your computer. All data will remain accessible through its pool "
        "members.");
}

TEST_F(MainWindowOnDesktop, MessageBoxesAreOfferedOnlyMoveAndClose)
{
    std::vector<std::vector<std::string>> seen;
    std::vector<long> asked;
    const auto record = [&] {
        return DialogAnswer::Run([&](wxDialog& dialog) {
            // Read once the window manager manages the box: a loaded
            // machine shows it before openbox has said what it offers.
            PumpUntil([&] { return !AllowedActions(&dialog).empty(); });
            seen.push_back(AllowedActions(&dialog));
            asked.push_back(AskedFunctions(&dialog));
            dialog.EndModal(wxID_OK);
        });
    };
    script_.Then(record()).Then(record());
    TalvekMessageBox(nullptr, "Error", "Could not find the last ambiguity report file.", wxOK | wxICON_ERROR);
    ShowMessageBoxAddingDialogAsChildToParent("Delete pool \"P\"?", "Delete Pool", wxYES_NO, nullptr);
    ASSERT_EQ(seen.size(), 2u);
    for (const std::vector<std::string>& actions : seen) {
        EXPECT_TRUE(Offers(actions, "MOVE")) << Joined(actions);
        EXPECT_TRUE(Offers(actions, "CLOSE")) << Joined(actions);
        for (const char* refused : {"MAXIMIZE_HORZ", "MAXIMIZE_VERT", "RESIZE"})
            EXPECT_FALSE(Offers(actions, refused)) << refused << " offered: " << Joined(actions);
    }
    // openbox offers minimize to every dialog; the boxes ask for move and close only.
    for (long functions : asked)
        EXPECT_EQ(functions, 4 | 32);
}

// The width openbox, as its package sets it up (the Clearlooks theme, titles
// in Sans Bold 8, the icon and the iconify, maximize and close buttons beside
// the title), takes to show a window's title whole: the title at the
// server's resolution, each button at most as wide as the title bar is
// high, and the theme's padding of 3 pixels between the parts and at the
// ends.
int OpenboxTitleWidth(const wxString& title, int titleBarHeight)
{
    wxScreenDC dc;
    dc.SetFont(wxFont(wxFontInfo(8).FaceName("Sans").Bold()));
    const double dpi = ServerDotsPerInch();
    const int text = static_cast<int>(std::ceil(dc.GetTextExtent(title).x * (dpi > 0 ? dpi : 96) / 96));
    constexpr int kButtons = 4;
    constexpr int kPadding = 3;
    return text + kButtons * titleBarHeight + (kButtons + 2) * kPadding;
}

// Every message box is wide enough for the window manager to show its title
// whole, however short its text: a blank pool name's box read "Error Co…ng Pool".
TEST_F(MainWindowOnDesktop, MessageBoxTitlesShowWhole)
{
    struct Box {
        const char* title;
        const char* text;
    };
    const Box boxes[] = {{"Error Configuring Pool", "Error creating pool"},
                         {"Invalid Mount Location", "In use."},
                         {"Incorrect Command", "No."}};
    int shown = 0;
    const auto check = [&](const std::string& kind) {
        return DialogAnswer::Run([&, kind](wxDialog& box) {
            EXPECT_TRUE(PumpUntilPlaced(&box)) << kind;
            const wxRect frame = FrameOnScreen(&box);
            const int bar = box.ClientToScreen(wxPoint(0, 0)).y - frame.y;
            EXPECT_GE(frame.width, OpenboxTitleWidth(box.GetTitle(), bar))
                << kind << " \"" << box.GetTitle() << "\" is cut: its frame is " << frame.width << " wide";
            if (++shown == 1)
                TakeScreenshot("MainWindowOnDesktop.MessageBoxTitle");
            box.EndModal(wxID_OK);
        });
    };
    for (const Box& b : boxes) {
        script_.Then(check("the product's box")).Then(check("the toolkit's box"));
        TalvekMessageBox(nullptr, b.title, b.text, wxOK | wxICON_ERROR);
        ShowMessageBoxAddingDialogAsChildToParent(b.text, b.title, wxOK | wxICON_ERROR, nullptr);
    }
    EXPECT_EQ(shown, 6);
}

TEST_F(MainWindowOnDesktop, ExportAndImportChoosersOpenCentredOnTheWindowWhollyOnTheScreen)
{
    void* pool = fake.AddPool(FakePool{"Media", "/Volumes/Media", 2, {{"/V/m1", 1, 1}}});
    Show();
    const wxRect screen = ScreenOnDisplay();
    struct Case {
        const char* where;
        std::optional<wxPoint> at; // the main window's frame; centred when none
    };
    const Case cases[] = {
        {"the main window centred", std::nullopt},
        {"the main window at the left edge", wxPoint(0, 120)},
        {"the main window at the lower right corner", wxPoint(screen.width - 853, screen.height - 659)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        if (c.at) {
            frame->Move(*c.at);
            ASSERT_TRUE(PumpUntil([&] { return FrameOnScreen(frame).GetPosition() == *c.at; }));
            ASSERT_TRUE(PumpUntilPlaced(frame));
        }
        const wxRect main = FrameOnScreen(frame);
        for (const bool exporting : {true, false}) {
            SCOPED_TRACE(exporting ? "Export" : "Import");
            wxRect placed;
            std::string cut;
            script_.Then(DialogAnswer::Run([&](wxDialog& dialog) {
                // Shown and given its width, every column of its list whole.
                PumpUntil([&] {
                    cut.clear();
                    return !FrameOnScreen(&dialog).IsEmpty() && ListColumnsShowWhole(&dialog, cut);
                });
                PumpFor(300ms);
                placed = FrameOnScreen(&dialog);
                cut.clear();
                EXPECT_TRUE(ListColumnsShowWhole(&dialog, cut)) << "cut: " << cut;
                if (exporting && !c.at)
                    TakeScreenshot("MainWindowOnDesktop.ExportChooser");
                dialog.EndModal(wxID_CANCEL);
            }));
            frame->Panel().PoolList().SelectPool(pool);
            if (exporting)
                frame->Panel().OnExportPool();
            else
                frame->Panel().OnImportPool();
            ASSERT_EQ(script_.AnswersLeft(), 0u);
            EXPECT_TRUE(screen.Contains(placed)) << Text(placed) << " over " << Text(main);
            // Centred on the main window, as far as the screen lets it.
            const wxPoint centred(main.x + (main.width - placed.width) / 2,
                                  main.y + (main.height - placed.height) / 2);
            const wxPoint expected(std::clamp(centred.x, 0, screen.width - placed.width),
                                   std::clamp(centred.y, 0, screen.height - placed.height));
            EXPECT_NEAR(placed.x, expected.x, 4) << Text(placed) << " over " << Text(main);
            EXPECT_NEAR(placed.y, expected.y, 4) << Text(placed) << " over " << Text(main);
        }
    }
}

} // namespace
} // namespace VP_UI::testing
