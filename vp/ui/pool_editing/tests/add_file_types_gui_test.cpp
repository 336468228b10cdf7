// The Add File Types dialog over a test frame: filling from the member's
// affinity, typed extensions and the refused ones with their box, presets,
// Remove and Clear All, Ctrl+A and Delete in the list, and the affinity
// text it gives back, read again through the store's parser.
#include <wx/app.h>
#include <wx/button.h>
#include <wx/choice.h>
#include <wx/frame.h>
#include <wx/listbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/uiaction.h>

#include <memory>

#include "private/add_file_types_dialog.h"
#include "vplib/vp_product.h"
#include "vplib/vp_text_forms.h"
#include "vpui_testing/gui_test.h"

namespace VP_UI::testing {
namespace {

using Entries = std::vector<wxString>;

// Fixture that drives one dialog through its own controls. Open builds a member record around an
// affinity string and shows the dialog on it; Post, Press and KeyInList then feed it events, and
// Listed, SelectedCount and Button read back what became of them. Those helpers go through the
// dialog pointer, so a test calls Open first. The ASSERTs inside the helpers end only the helper,
// not the test that called it.
class AddFileTypes : public GuiTest {
  protected:
    void SetUp() override
    {
        frame = new wxFrame(nullptr, wxID_ANY, "file types", wxPoint(0, 0), wxSize(300, 200));
        frame->Show();
        ASSERT_TRUE(PumpUntil([&] { return frame->IsShownOnScreen(); }));
    }
    // May be called again within a test: the old dialog is dropped and a fresh one built, so no
    // rows, typed text or selection carry over from one table case to the next.
    void Open(const wxString& affinity)
    {
        // Destroy puts off the deletion of a top-level window until the event loop is idle, so the
        // pointer is replaced below without waiting for it.
        if (dialog != nullptr)
            dialog->Destroy();
        VolumeInfoAndProps member;
        member.DisplayedName = "Media";
        member.Affinity = affinity;
        dialog = new AddFileTypesDialog(frame, member);
        dialog->Show();
        ASSERT_TRUE(PumpUntil([&] { return dialog->IsShownOnScreen(); }));
    }
    wxListBox* List() const { return dialog->GetFileTypesList(); }
    // The search goes by id through the nested children and the cast is unchecked, so the id must
    // be a button's. An unknown id gives null.
    wxButton* Button(int id) const { return static_cast<wxButton*>(dialog->FindWindow(id)); }
    // Rows come back in list order, so comparing with Entries checks the order and the spelling as
    // well as the content.
    Entries Listed() const
    {
        Entries entries;
        for (unsigned k = 0; k < List()->GetCount(); ++k)
            entries.push_back(List()->GetString(k));
        return entries;
    }
    unsigned SelectedCount() const
    {
        wxArrayInt selected;
        return static_cast<unsigned>(List()->GetSelections(selected));
    }
    // Posts an event to the window as the toolkit would and runs the loop
    // until it (and whatever it posted) has been handled.
    void Post(wxWindow* window, wxEvent* event)
    {
        // A queued event carries no source of its own, so the window is set here for handlers that
        // ask for it.
        event->SetEventObject(window);
        // QueueEvent takes ownership: the event must come from new and must not be touched or
        // deleted afterwards.
        window->GetEventHandler()->QueueEvent(event);
        ASSERT_TRUE(PumpUntil([] { return !wxTheApp->HasPendingEvents(); }));
        // An empty queue does not mean that idle-time work is done, so the loop runs a little
        // longer.
        PumpFor(50ms);
    }
    // The event goes straight to the handler and would reach it even on a disabled button, so the
    // tests check IsEnabled separately.
    void Press(int id) { Post(Button(id), new wxCommandEvent(wxEVT_BUTTON, id)); }
    // A real key with the pointer over the list, which has the focus.
    void KeyInList(int key, int modifiers = wxMOD_NONE)
    {
        List()->SetFocus();
        wxUIActionSimulator simulator;
        // Four pixels in from the corner keeps the pointer inside the list and away from its first
        // rows.
        simulator.MouseMove(List()->GetScreenRect().GetBottomRight() - wxPoint(4, 4));
        ASSERT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == List(); }));
        simulator.Char(key, modifiers);
        // A fixed wait, not a condition: a caller may expect the key to change nothing, and then
        // there is nothing to wait for.
        PumpFor(200ms);
    }

    wxFrame* frame = nullptr;
    AddFileTypesDialog* dialog = nullptr;
};

TEST_F(AddFileTypes, OpensWithTheMembersAffinityPresetsAndToolTips)
{
    // Comma, blank and semicolon all separate entries, and an entry keeps the form it was stored
    // in: "flac" is listed without a dot.
    Open(".mp3, flac;.ogg");
    EXPECT_EQ(dialog->GetTitle(), "Add File Types");
    EXPECT_EQ(Listed(), (Entries{".mp3", "flac", ".ogg"}));
    const wxChoice* presets = dialog->GetPresetsChoice();
    Entries labels;
    for (unsigned k = 0; k < presets->GetCount(); ++k)
        labels.push_back(presets->GetString(k));
    EXPECT_EQ(labels, (Entries{"Images", "Video", "Audio", "Documents", "Web"}));
    EXPECT_EQ(presets->GetStringSelection(), "Images");
    // The label is found by its text among the dialog's direct children; the cast passes over
    // children that are not static texts.
    bool named = false;
    for (const wxWindow* child : dialog->GetChildren())
        if (const auto* text = dynamic_cast<const wxStaticText*>(child))
            named = named || text->GetLabel() == "Pooled volume: Media";
    EXPECT_TRUE(named);
    EXPECT_EQ(dialog->FindWindow(kFileTypeFieldId), dialog->GetCustomTypeField());
    // The states follow from what was opened: the type field is empty, so its Add is off; no row
    // is selected, so Remove is off; three rows are listed, so Clear All is on.
    const struct {
        int id;
        const char* label;
        bool enabled;
    } buttons[] = {{kAddPresetTypesId, "Add", true},
                   {kAddCustomTypeId, "Add", false},
                   {kRemoveTypesId, "Remove", false},
                   {kClearAllTypesId, "Clear All", true}};
    for (const auto& b : buttons) {
        SCOPED_TRACE(b.id);
        // Fatal, because the next lines go through the pointer.
        ASSERT_NE(Button(b.id), nullptr);
        EXPECT_EQ(Button(b.id)->GetLabelText(), b.label);
        EXPECT_EQ(Button(b.id)->IsEnabled(), b.enabled);
    }
    const struct {
        wxWindow* window;
        const char* tip;
    } tips[] = {
        {dialog->GetPresetsChoice(),
         "Select a category with predefined file types to store on the volume member."},
        {Button(kAddPresetTypesId),
         "Complement the list with file types that can be stored on this volume member "
         "with the file types of the selected category."},
        {dialog->GetCustomTypeField(), "Write down the file type(s) that you want to be stored on this "
                                       "volume member.\nYou can enter the file "
                                       "type format with or without the leading dot, or with an asterisk in "
                                       "front.\nFor example, gif, .gif and "
                                       "*.gif are all valid file type formats."},
        {Button(kAddCustomTypeId),
         "Complement the list with file types that can be stored on this volume member "
         "with the file type(s) you have entered."},
        {List(), "Lists the file types that can be stored on this volume member."},
        {Button(kRemoveTypesId),
         "Remove the selected file type(s) from the list for the volume member, and thus "
         "disallow storing files of this type on it."},
        {Button(kClearAllTypesId),
         "Remove all file types from the list for this volume member to designate that "
         "any file can be stored on it."},
    };
    for (const auto& t : tips)
        EXPECT_EQ(t.window->GetToolTipText(), t.tip);

    // An empty affinity: nothing to clear.
    Open("");
    EXPECT_TRUE(Listed().empty());
    EXPECT_FALSE(Button(kClearAllTypesId)->IsEnabled());
}

TEST_F(AddFileTypes, TypedExtensionsAreCheckedBeforeAnyIsAdded)
{
    // A leading "*." or a missing dot is put right, so "*.png" and "gif" become ".png" and ".gif".
    // Anything else odd is refused under its dotted form: "*gif" is named ".*gif". In "gif *." the
    // good "gif" is not added either, because one bad piece stops the whole entry. "GIF" beside
    // ".gif" is accepted without a box but adds no second row, as case is ignored.
    const struct {
        const char* affinity;
        const char* typed;
        Entries listed;
        const char* refused; // the piece the box names; null when accepted
    } cases[] = {
        {"", "gif .jpg\t*.png", {".gif", ".jpg", ".png"}, nullptr},
        {"", "x", {".x"}, nullptr},
        {"", ".", {}, "."},
        {"", "gif *.", {}, "."},
        {".gif", "GIF", {".gif"}, nullptr},
        {"", "*gif", {}, ".*gif"},
        {"", "png tar.gz", {}, ".tar.gz"},
        {"", "?", {}, ".?"},
        {"", "a*", {}, ".a*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.typed);
        // Each box opens where the last one was: the pointer must enter
        // its OK button anew for the click to count.
        wxUIActionSimulator().MouseMove(wxPoint(5, 5));
        PumpFor(50ms);
        // One script for each case, so the count of boxes below starts from none.
        ModalScript script;
        Open(c.affinity);
        dialog->GetCustomTypeField()->SetValue(c.typed);
        // Any text switches the button on, even one that will be refused: the check comes only
        // when it is pressed.
        EXPECT_TRUE(Button(kAddCustomTypeId)->IsEnabled());
        // The answer is queued before the press, since the box opens while Press is still running
        // the loop.
        if (c.refused != nullptr)
            script.Then(DialogAnswer::Press("OK"));
        Press(kAddCustomTypeId);
        EXPECT_EQ(Listed(), c.listed);
        if (c.refused == nullptr) {
            EXPECT_TRUE(script.Dialogs().empty());
            // Acceptance empties the field, even when the type was already listed, and that
            // switches Add off again.
            EXPECT_TRUE(dialog->GetCustomTypeField()->IsEmpty());
            EXPECT_FALSE(Button(kAddCustomTypeId)->IsEnabled());
            continue;
        }
        ASSERT_EQ(script.Dialogs().size(), 1u);
        EXPECT_EQ(script.Last().title, "Error");
        EXPECT_EQ(script.Last().text, wxString::Format("Invalid extension \"%s\".", c.refused).ToStdString());
        EXPECT_TRUE(script.Last().style & wxICON_ERROR);
        // After a refusal the typed text stays as it was, ready to be corrected.
        EXPECT_EQ(dialog->GetCustomTypeField()->GetValue(), c.typed);
    }
}

TEST_F(AddFileTypes, EnterInTheFieldAddsWhatWasTyped)
{
    Open("");
    ASSERT_TRUE(ClickWindow(dialog->GetCustomTypeField()));
    ASSERT_TRUE(PumpUntil([&] { return wxWindow::FindFocus() == dialog->GetCustomTypeField(); }));
    wxUIActionSimulator simulator;
    simulator.Text("tif");
    // The button comes on only once the typed text has been handled, so Return cannot overtake the
    // letters.
    ASSERT_TRUE(PumpUntil([&] { return Button(kAddCustomTypeId)->IsEnabled(); }));
    simulator.Char(WXK_RETURN);
    ASSERT_TRUE(PumpUntil([&] { return !Listed().empty(); }));
    EXPECT_EQ(Listed(), (Entries{".tif"}));
    EXPECT_TRUE(dialog->GetCustomTypeField()->IsEmpty());
    EXPECT_FALSE(Button(kAddCustomTypeId)->IsEnabled());
}

TEST_F(AddFileTypes, APresetAddedTwiceAddsItsTypesOnce)
{
    Open(".CSS");
    dialog->GetPresetsChoice()->SetStringSelection("Web");
    Press(kAddPresetTypesId);
    // The expected rows are built from the preset table itself, so they follow changes to it. The
    // stored ".CSS" stays first in its own spelling, and the preset's ".css" is left out as its
    // duplicate.
    Entries expected{".CSS"};
    for (const wxString& extension : VP::WebFiletypesPreset)
        if (extension != ".css")
            expected.push_back(extension);
    EXPECT_EQ(Listed(), expected);
    // Every type is now listed, so a second press must leave rows and order alone.
    Press(kAddPresetTypesId);
    EXPECT_EQ(Listed(), expected);
    EXPECT_TRUE(Button(kClearAllTypesId)->IsEnabled());
}

TEST_F(AddFileTypes, CtrlAThenDeleteEmptiesTheList)
{
    Open(".a .b .c");
    // Delete with nothing selected removes nothing.
    KeyInList(WXK_DELETE);
    EXPECT_EQ(Listed(), (Entries{".a", ".b", ".c"}));
    EXPECT_FALSE(Button(kRemoveTypesId)->IsEnabled());
    EXPECT_TRUE(Button(kClearAllTypesId)->IsEnabled());

    // The list's own character handler selects all (GTK's list would too,
    // for the real key below).
    auto* ctrlA = new wxKeyEvent(wxEVT_CHAR);
    // The constructor takes only the event type, so the key code is set directly in the public
    // field.
    ctrlA->m_keyCode = WXK_CONTROL_A;
    Post(List(), ctrlA);
    EXPECT_EQ(SelectedCount(), 3u);
    // The selection is cleared so that the check after the real key cannot pass on what the posted
    // event had selected.
    List()->DeselectAll();

    KeyInList('A', wxMOD_CONTROL);
    ASSERT_TRUE(PumpUntil([&] { return SelectedCount() == 3; }));
    KeyInList(WXK_DELETE);
    ASSERT_TRUE(PumpUntil([&] { return List()->IsEmpty(); }));
    EXPECT_FALSE(Button(kRemoveTypesId)->IsEnabled());
    EXPECT_FALSE(Button(kClearAllTypesId)->IsEnabled());
    EXPECT_EQ(dialog->GetSelectedFileTypes(), "");
}

TEST_F(AddFileTypes, RemoveAndClearAllFollowTheList)
{
    Open(".a .b .c .d");
    // The list allows several selections, so the second call adds row 2 and keeps row 0.
    List()->SetSelection(0);
    List()->SetSelection(2);
    // Selecting from code sends no event, so the one a user's click would cause is posted for the
    // dialog to update its buttons.
    Post(List(), new wxCommandEvent(wxEVT_LISTBOX, List()->GetId()));
    EXPECT_TRUE(Button(kRemoveTypesId)->IsEnabled());

    Press(kRemoveTypesId);
    EXPECT_EQ(Listed(), (Entries{".b", ".d"}));
    EXPECT_FALSE(Button(kRemoveTypesId)->IsEnabled());
    EXPECT_TRUE(Button(kClearAllTypesId)->IsEnabled());
    // Remove has just gone disabled and cannot keep the focus, so the list has it.
    EXPECT_EQ(wxWindow::FindFocus(), List());

    // Row 1, ".d", is selected so that Remove is on when Clear All is pressed and has to be
    // switched off along with it.
    List()->SetSelection(1);
    Post(List(), new wxCommandEvent(wxEVT_LISTBOX, List()->GetId()));
    Press(kClearAllTypesId);
    EXPECT_TRUE(Listed().empty());
    EXPECT_FALSE(Button(kRemoveTypesId)->IsEnabled());
    EXPECT_FALSE(Button(kClearAllTypesId)->IsEnabled());
    // An empty affinity: any file may be stored on the member.
    EXPECT_EQ(dialog->GetSelectedFileTypes(), "");
}

TEST_F(AddFileTypes, SelectedTypesReadBackToTheSameExtensions)
{
    // Every accepted spelling at once. The second gif is dropped as a duplicate, the rest get a
    // leading dot, and TIFF keeps its capitals.
    Open("gif .jpg *.png .gif,TIFF");
    const wxString text = dialog->GetSelectedFileTypes();
    EXPECT_EQ(text, ".gif .jpg .png .TIFF");
    std::vector<wxString> wildcards;
    // The parser must turn each dotted entry into one wildcard, ".gif" into "*.gif", in the same
    // order.
    EXPECT_TRUE(VP::ParseAffinitiesToWildcards(text, wildcards, true));
    EXPECT_EQ(wildcards, (std::vector<wxString>{"*.gif", "*.jpg", "*.png", "*.TIFF"}));

    // A stored entry that is no extension: nothing rather than everything.
    Open(".gif .*gif");
    // The whole text comes back empty, not just the bad piece missing: ".gif" is fine by itself
    // but is not returned either.
    EXPECT_EQ(dialog->GetSelectedFileTypes(), "");
}

} // namespace
} // namespace VP_UI::testing
