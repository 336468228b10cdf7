// Window positions, centring, modal children, text wrapping and the OS
// description, on real windows.
#include <sys/utsname.h>
#include <wx/dialog.h>
#include <wx/frame.h>

#include <wx/arrstr.h>
#include <wx/panel.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <fstream>

#include "log_capture.h"
#include "vpui/shell/window_helpers.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

// Checks the window helpers against real frames, dialogs and key input, inside the event loop that
// GuiTest provides. Most tests take their frame from frame(), which returns only after pumping
// events until the frame is on the screen. Files are written below root_, and log_ captures the
// messages that the position tests compare word for word. The expected centring coordinates assume
// a screen of 1280 by 1024.
class WindowHelpers : public GuiTest {
  protected:
    wxFrame* frame(wxPoint at = wxPoint(50, 60), wxSize size = wxSize(300, 200))
    {
        auto* f = new wxFrame(nullptr, wxID_ANY, "Helpers", at, size);
        f->Show();
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_TRUE(PumpUntil([&] { return f->IsShownOnScreen(); }));
        return f;
    }
    void write_bytes(const std::string& path, const std::string& bytes)
    {
        // The stream is a temporary, so it is closed at the end of this statement and the bytes
        // are in the file before a helper reads it.
        std::ofstream(path, std::ios::binary) << bytes;
    }
    // Built from root_ of the base class, which is constructed before this member.
    LogCapture log_{root_.path()};
};

TEST_F(WindowHelpers, PositionFilesRoundTripAndKeepNegativeCoordinates)
{
    const wxString path = root_.join("var/lib/talvek/ui_position.bin");
    wxFrame* first = frame(wxPoint(-40, -25));
    first->Move(-40, -25);
    ASSERT_TRUE(SaveWindowPosition(first, path));
    // Little-endian x then y.
    EXPECT_EQ(talvek::testing::read_whole_file(path.utf8_string()),
              std::string("\xD8\xFF\xFF\xFF\xE7\xFF\xFF\xFF", 8));
    // Starts somewhere else, so the final position can only come from the file.
    wxFrame* second = frame(wxPoint(300, 300));
    ASSERT_TRUE(RestoreWindowPosition(second, path));
    EXPECT_EQ(second->GetPosition(), wxPoint(-40, -25));
}

TEST_F(WindowHelpers, PositionFilesOfAnotherSizeOrNoneAreIgnored)
{
    wxFrame* f = frame(wxPoint(70, 80));
    // One byte below and one above the 8 bytes that two 32-bit coordinates take.
    for (const std::size_t size : {7u, 9u}) {
        const std::string path = root_.join("var/lib/talvek/p" + std::to_string(size) + ".bin");
        write_bytes(path, std::string(size, '\x01'));
        EXPECT_FALSE(RestoreWindowPosition(f, path)) << size;
        EXPECT_TRUE(log_.has("Invalid file size of position file '" + path + "': " + std::to_string(size) +
                             " bytes, expected 8 bytes"))
            << log_.text();
    }
    const std::string missing = root_.join("var/lib/talvek/missing.bin");
    EXPECT_FALSE(RestoreWindowPosition(f, missing));
    EXPECT_TRUE(log_.has("Window's position file '" + missing + "' does not exist")) << log_.text();
    // None of the three refused restores may have moved the frame.
    EXPECT_EQ(f->GetPosition(), wxPoint(70, 80));
    // A folder that cannot hold the file: logged, nothing written.
    EXPECT_FALSE(SaveWindowPosition(f, root_.join("no/such/folder/x.bin")));
    EXPECT_TRUE(log_.has("Unable to create the file where the window's position is stored")) << log_.text();
}

TEST_F(WindowHelpers, CentringKeepsTheWindowOnTheScreen)
{
    wxFrame* small = frame(wxPoint(0, 0), wxSize(200, 100));
    CenterWindowOnScreen(small);
    const wxSize size = small->GetSize();
    // Worked out from the size the frame really has: an outer size of 200 by 100 would give (540,
    // 462).
    EXPECT_EQ(small->GetPosition(), wxPoint((1280 - size.x) / 2, (1024 - size.y) / 2));
    wxFrame* large = frame(wxPoint(10, 10), wxSize(1600, 1200));
    // The case means something only if the frame really became wider than the screen.
    ASSERT_GT(large->GetSize().x, 1280);
    CenterWindowOnScreen(large);
    // Plain centring of 1600 by 1200 would give (-160, -88), so both coordinates are held at 0.
    EXPECT_EQ(large->GetPosition(), wxPoint(0, 0));
}

TEST_F(WindowHelpers, ModalChildrenAreFoundAndEnded)
{
    wxFrame* f = frame();
    auto* panel = new wxPanel(f);
    EXPECT_FALSE(WindowHasModalChildren(f));
    EXPECT_FALSE(WindowHasModalChildren(nullptr));
    // A child of the panel, not of the frame, so the search from the frame has to go deeper than
    // its direct children.
    auto* modeless = new wxDialog(panel, wxID_ANY, "Modeless");
    EXPECT_TRUE(WindowHasModalChildren(modeless)); // a dialog, shown or not
    EXPECT_TRUE(WindowHasModalChildren(f));
    modeless->Destroy();
    // Destroying a top-level window is deferred to the event loop; without this pumping the old
    // dialog could still be counted in the second half.
    PumpFor(50ms);

    // A shown modal dialog deep below the frame is ended with Cancel.
    bool had_children = false;
    // Queued before ShowModal, which blocks in its own event loop until the dialog ends; the
    // lambda runs while it is open.
    script_.Then(DialogAnswer::Run([&](wxDialog&) {
        had_children = WindowHasModalChildren(f);
        EXPECT_TRUE(CloseAllModalWindowChildren(f));
    }));
    wxDialog inner(panel, wxID_ANY, "Inner");
    new wxStaticText(&inner, wxID_ANY, "Waiting");
    EXPECT_EQ(inner.ShowModal(), wxID_CANCEL);
    EXPECT_TRUE(had_children);
    // With no window there is nothing left to close, which counts as success, while the search
    // above answers false for null.
    EXPECT_TRUE(CloseAllModalWindowChildren(nullptr));
}

TEST_F(WindowHelpers, KeyDownOfEveryChildReachesOneHandler)
{
    struct Sink : wxEvtHandler {
        int keys = 0;
        void OnKey(wxKeyEvent& e)
        {
            ++keys;
            // Lets the key go on to the text control; without it the letter would not arrive and
            // the last check would fail.
            e.Skip();
        }
    } sink;
    wxFrame* f = frame();
    auto* panel = new wxPanel(f);
    auto* text = new wxTextCtrl(panel, wxID_ANY, "", wxPoint(10, 10), wxSize(200, 30));
    ConnectChildrenToKeyDownEvent(f, wxKeyEventHandler(Sink::OnKey), &sink);
    PumpFor(200ms);
    ASSERT_TRUE(ClickWindow(text));
    ASSERT_TRUE(PressKeyOver(text, "a"));
    EXPECT_TRUE(PumpUntil([&] { return sink.keys >= 1; }));
    EXPECT_EQ(text->GetValue(), "a");
}

TEST_F(WindowHelpers, LongTextsAreBrokenEveryNCharacters)
{
    struct Case {
        const char* text;
        unsigned n;
        const char* expected;
    };
    // The second and third rows end exactly on a boundary, where no line feed may follow the last
    // piece; a count of 0 turns breaking off.
    const Case cases[] = {
        {"abcdefghij", 3, "abc\ndef\nghi\nj"},
        {"abcdefghij", 10, "abcdefghij"},
        {"abcdef", 3, "abc\ndef"},
        {"ab", 3, "ab"},
        {"abc", 0, "abc"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(BreakLongStringIntoLines(c.text, c.n), c.expected) << c.text << " " << c.n;
}

TEST_F(WindowHelpers, WrappingKeepsLineFeedsAndEveryCharacter)
{
    wxFrame* f = frame();
    const wxString text = "The quick brown fox\njumps over\n\nthe lazy dog, again and again and again.";
    // Measured in the frame's own font, so the limit suits whatever font the machine has.
    const int max = f->GetTextExtent("The quick").x;
    const wxString wrapped = WrapTextInWindow(f, text, max);
    // With the line feeds taken out of both texts, equality shows that wrapping dropped and
    // changed no other character.
    wxString without_breaks = wrapped;
    without_breaks.Replace("\n", "");
    wxString original = text;
    original.Replace("\n", "");
    EXPECT_EQ(without_breaks, original);
    EXPECT_NE(wrapped.Find("\n\nthe"), wxNOT_FOUND) << wrapped; // the empty line stays
    // The escape character is set to none, so wxSplit cuts at each line feed.
    for (const wxString& line : wxSplit(wrapped, '\n', '\0'))
        EXPECT_LE(f->GetTextExtent(line).x, max) << line;
    EXPECT_EQ(WrapTextInWindow(f, "", 10), "");
    // A character wider than the limit stays on a line of its own.
    EXPECT_EQ(WrapTextInWindow(f, "WW", 1), "W\nW");
    EXPECT_GT(GetTextSize("Wide text", nullptr).x, GetTextSize("W", nullptr).x);
}

TEST_F(WindowHelpers, MainWindowIsFoundByItsId)
{
    EXPECT_EQ(GetMainWindowFrame(), nullptr);
    // Never shown: the lookup has to work on a hidden frame too.
    auto* main = new wxFrame(nullptr, kMainWindowFrameId, "Talvek");
    auto* panel = new wxPanel(main, kMainWindowPanelId);
    EXPECT_EQ(GetMainWindowFrame(), main);
    EXPECT_EQ(GetMainWindowPanel(), panel);
}

TEST_F(WindowHelpers, OsDescriptionFromOsReleaseAndUname)
{
    // The kernel part is taken from the running host, so the expected texts hold on any machine.
    struct utsname host;
    ASSERT_EQ(uname(&host), 0);
    const std::string kernel =
        std::string(" (") + host.sysname + " " + host.release + " " + host.machine + ")";
    struct Case {
        const char* os_release;
        std::string expected;
    };
    // The version is filled up to three numbers, and each part is read as a number, so 22.04
    // becomes 22.4.0. A missing version gives 0.0.0, but a missing name gives plain "Linux"
    // without the kernel part.
    const Case cases[] = {
        {"NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n", "Debian GNU/Linux 12.0.0" + kernel},
        {"NAME='Ubuntu'\nVERSION_ID=22.04\n", "Ubuntu 22.4.0" + kernel},
        {"NAME=Alpine\nVERSION_ID=3.18.4\n", "Alpine 3.18.4" + kernel},
        {"NAME=Arch\n", "Arch 0.0.0" + kernel},
        {"VERSION_ID=12\n", "Linux"},
    };
    const std::string path = root_.join("os-release");
    for (const Case& c : cases) {
        write_bytes(path, c.os_release);
        EXPECT_EQ(GetOSDescriptionFrom(path).utf8_string(), c.expected) << c.os_release;
    }
    // A file that does not exist gives the same fallback as one without a name.
    EXPECT_EQ(GetOSDescriptionFrom(root_.join("none")), "Linux");
    EXPECT_NE(GetOSDescription(), "");
}

} // namespace
} // namespace VP_UI::testing
