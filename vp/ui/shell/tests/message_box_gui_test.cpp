// The product's message box and the toolkit's, answered with real clicks and
// keys, and ended by shutdown's walk over modal children.
#include <wx/dialog.h>
#include <wx/frame.h>

#include "vpui/shell/message_boxes.h"
#include "vpui/shell/window_helpers.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

using MessageBoxes = GuiTest;

// One style of box, the button labels it has to show, and the value returned for each way of
// answering it.
struct Row {
    const char* name;
    long style;
    std::vector<std::string> buttons;
    std::vector<std::pair<DialogAnswer, int>> answers;
};

TEST_F(MessageBoxes, EachButtonRowAnswersAsAUserPresses)
{
    const DialogAnswer yes = DialogAnswer::Press("Yes"), no = DialogAnswer::Press("No"),
                       cancel = DialogAnswer::Press("Cancel"), ok = DialogAnswer::Press("OK"),
                       escape = DialogAnswer::Key("Escape");
    // Yes returns wxID_OK, not wxID_YES. No returns wxID_NO only when there is a Cancel button as
    // well; in a plain Yes/No box it returns wxID_CANCEL, just as Escape does. wxCANCEL alone
    // still brings an OK button.
    const Row rows[] = {
        {"yes no cancel",
         wxYES | wxNO | wxCANCEL,
         {"Yes", "No", "Cancel"},
         {{yes, wxID_OK}, {no, wxID_NO}, {cancel, wxID_CANCEL}, {escape, wxID_CANCEL}}},
        {"yes no", wxYES | wxNO, {"Yes", "No"}, {{yes, wxID_OK}, {no, wxID_CANCEL}, {escape, wxID_CANCEL}}},
        {"cancel", wxCANCEL, {"OK", "Cancel"}, {{ok, wxID_OK}, {cancel, wxID_CANCEL}, {escape, wxID_CANCEL}}},
        // With no Cancel button the toolkit lets Escape press OK.
        {"ok", wxOK, {"OK"}, {{ok, wxID_OK}, {escape, wxID_OK}}},
    };
    for (const Row& row : rows) {
        for (const auto& [answer, expected] : row.answers) {
            // The answer is queued before the box opens, since the call blocks until the box is
            // closed. Each answer gets a box of its own.
            script_.Then(answer);
            EXPECT_EQ(TalvekMessageBox(nullptr, "Question", "Go on with the change?", row.style), expected)
                << row.name;
            const DialogRecord shown = script_.Last();
            EXPECT_EQ(shown.title, "Question");
            EXPECT_EQ(shown.text, "Go on with the change?");
            EXPECT_EQ(shown.buttons, row.buttons) << row.name;
        }
    }
}

TEST_F(MessageBoxes, LongMessagesWrapAtHalfTheScreen)
{
    script_.Then(DialogAnswer::Run([](wxDialog& box) {
        // Half of a 1280 pixel wide screen is 640; the other 200 leave room for what surrounds the
        // text, 840 in all.
        EXPECT_LE(box.GetSize().x, 1280 / 2 + 200);
        // Nothing is pressed in this test, so the callback has to end the box itself or the call
        // below would not return.
        box.EndModal(wxID_OK);
    }));
    std::string message;
    // 300 characters, with a space after each word where the line can break.
    for (int k = 0; k < 60; ++k)
        message += "word ";
    EXPECT_EQ(TalvekMessageBox(nullptr, "Long", message, wxOK), wxID_OK);
}

TEST_F(MessageBoxes, ToolkitBoxAnswersTheButtonsStyleBitAndPicksAnIcon)
{
    struct Case {
        long style;
        DialogAnswer answer;
        int expected;
        long icon;
    };
    // The results are style bits such as wxYES, not the wxID_ values that TalvekMessageBox
    // returns. With no icon in the style, Yes/No brings the question icon and OK the information
    // icon; an icon that is given is kept.
    const Case cases[] = {
        {wxYES_NO, DialogAnswer::Press("Yes"), wxYES, wxICON_QUESTION},
        {wxYES_NO, DialogAnswer::Press("No"), wxNO, wxICON_QUESTION},
        {wxOK, DialogAnswer::Press("OK"), wxOK, wxICON_INFORMATION},
        {wxOK | wxCANCEL | wxICON_WARNING, DialogAnswer::Press("Cancel"), wxCANCEL, wxICON_WARNING},
    };
    for (const Case& c : cases) {
        script_.Then(c.answer);
        EXPECT_EQ(ShowMessageBoxAddingDialogAsChildToParent("Text", "Caption", c.style, nullptr), c.expected);
        const DialogRecord shown = script_.Last();
        // The toolkit's own generic dialog, not a native one.
        EXPECT_EQ(shown.class_name, "wxGenericMessageDialog");
        EXPECT_EQ(shown.title, "Caption");
        EXPECT_NE(shown.style & c.icon, 0) << c.style;
    }
}

TEST_F(MessageBoxes, ShutdownEndsAShownBoxThroughItsParent)
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Main", wxPoint(0, 0), wxSize(400, 300));
    frame->Show();
    ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
    bool child_while_shown = false;
    // Runs while the box is modal, the only time its parent can be seen to have a modal child;
    // closing the children is what lets the blocked call return.
    auto shut_down = [&](wxDialog&) {
        child_while_shown = WindowHasModalChildren(frame);
        CloseAllModalWindowChildren(frame);
    };
    // Two answers, one for each of the two boxes below.
    script_.Then(DialogAnswer::Run(shut_down)).Then(DialogAnswer::Run(shut_down));
    // Ended from outside, the box reports wxCANCEL although it has no Cancel button, so this is
    // never taken for a Yes or a No.
    EXPECT_EQ(ShowMessageBoxAddingDialogAsChildToParent("Still there?", "Question", wxYES_NO, frame),
              wxCANCEL);
    EXPECT_TRUE(child_while_shown);
    EXPECT_FALSE(WindowHasModalChildren(frame)); // gone with the box
    // Cleared, or the first box's result would pass for the second's.
    child_while_shown = false;
    // The title comes before the text here; the toolkit's box above takes them the other way
    // round.
    EXPECT_EQ(TalvekMessageBox(frame, "Question", "Still there?", wxYES | wxNO), wxID_CANCEL);
    EXPECT_TRUE(child_while_shown);
}

} // namespace
} // namespace VP_UI::testing
