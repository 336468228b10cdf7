// The Add File Types dialog: its layout, the presets, the checks of typed
// extensions and the list's editing.
#include "private/add_file_types_dialog.h"

#include <wx/button.h>
#include <wx/choice.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include <algorithm>
#include <set>

#include "qx/qx_log.h"
#include "vplib/vp_product.h"
#include "vplib/vp_text_forms.h"
#include "vpui/shell/message_boxes.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {

// Lets a user edit which file types a volume member takes. The list box is the working copy: it is
// filled from the volume's Affinity at construction, changed by the presets, the typed extensions,
// Remove and Clear All, and turned back into one string by GetSelectedFileTypes. New entries,
// preset or typed, pass through InsertTypeToSelectedTypes, which drops duplicates. Remove depends
// on the selection and Clear All on the list's length, so code that changes the list has to bring
// both up to date. These labels also serve as the keys by which PresetOf finds a set.
const wxString AddFileTypesDialog::ImagesStr = "Images";
const wxString AddFileTypesDialog::VideoStr = "Video";
const wxString AddFileTypesDialog::AudioStr = "Audio";
const wxString AddFileTypesDialog::DocumentsStr = "Documents";
const wxString AddFileTypesDialog::WebStr = "Web";

namespace {

// Gives a pointer to the shared VP preset, not a copy. The table holds references, so the pointer
// stays good after the table is gone. An unknown label gives nullptr.
const std::set<wxString>* PresetOf(const wxString& label)
{
    const struct {
        const wxString& label;
        const std::set<wxString>& set;
    } presets[] = {
        {AddFileTypesDialog::VideoStr, VP::VideoFiletypesPreset},
        {AddFileTypesDialog::AudioStr, VP::AudioFiletypesPreset},
        {AddFileTypesDialog::ImagesStr, VP::ImagesFiletypesPreset},
        {AddFileTypesDialog::DocumentsStr, VP::DocumentsFiletypesPreset},
        {AddFileTypesDialog::WebStr, VP::WebFiletypesPreset},
    };
    for (const auto& preset : presets)
        if (preset.label == label)
            return &preset.set;
    return nullptr;
}

wxSizerFlags LabelFlags()
{
    return wxSizerFlags().Border(wxTOP, 3);
}

} // namespace

AddFileTypesDialog::AddFileTypesDialog(wxWindow* parent, const VolumeInfoAndProps& volume)
    : wxDialog(parent, wxID_ANY, "Add File Types"), volume_(volume)
{
    presets_ = new wxChoice(this, wxID_ANY);
    for (const wxString* label : {&ImagesStr, &VideoStr, &AudioStr, &DocumentsStr, &WebStr})
        presets_->Append(*label);
    presets_->SetSelection(0);
    // Without wxTE_PROCESS_ENTER the field sends no wxEVT_TEXT_ENTER, and Enter would not add the
    // typed text.
    customType_ = new wxTextCtrl(this, kFileTypeFieldId, wxEmptyString, wxDefaultPosition, wxDefaultSize,
                                 wxTE_PROCESS_ENTER);
    types_ = new wxListBox(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, 0, nullptr,
                           wxLB_EXTENDED | wxBORDER_RAISED);
    remove_ = new wxButton(this, kRemoveTypesId, "&Remove");
    remove_->Disable();
    addCustom_ = new wxButton(this, kAddCustomTypeId, "A&dd");
    clearAll_ = new wxButton(this, kClearAllTypesId, "C&lear All");
    addPreset_ = new wxButton(this, kAddPresetTypesId, "&Add");

    // Nine text lines high. Equal minimum and maximum keep that height when the list grows longer.
    const int listHeight = 9 * GetTextSize("F", nullptr).GetHeight();
    types_->SetMinSize(wxSize(wxDefaultCoord, listHeight));
    types_->SetMaxSize(wxSize(wxDefaultCoord, listHeight));

    auto* sizer = new wxBoxSizer(wxVERTICAL);
    sizer->AddSpacer(10);
    sizer->Add(new wxStaticText(this, wxID_ANY, "Pooled volume: " + volume_.DisplayedName),
               wxSizerFlags().Border(wxLEFT, 16));
    sizer->AddSpacer(10);

    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Affinity settings");
    auto* grid = new wxFlexGridSizer(3, 3, 8, 7);
    grid->Add(new wxStaticText(this, wxID_ANY, "Presets:"), LabelFlags());
    grid->Add(presets_, wxSizerFlags().Expand());
    grid->Add(addPreset_);
    grid->Add(new wxStaticText(this, wxID_ANY, "Enter file type:"), LabelFlags());
    auto* custom = new wxBoxSizer(wxVERTICAL);
    custom->Add(customType_, wxSizerFlags().Expand());
    custom->Add(addCustom_);
    grid->Add(custom, wxSizerFlags().Expand());
    // Fills the third cell of the second row; without it the next label would land there and shift
    // the rest of the grid.
    grid->AddSpacer(0);
    grid->Add(new wxStaticText(this, wxID_ANY, "File types:"), LabelFlags());
    grid->Add(types_, wxSizerFlags().Expand());
    auto* listButtons = new wxBoxSizer(wxVERTICAL);
    listButtons->Add(remove_);
    listButtons->AddSpacer(12);
    listButtons->Add(clearAll_);
    grid->Add(listButtons, wxSizerFlags().Align(wxALIGN_BOTTOM));
    box->Add(grid, wxSizerFlags(1).Expand().Border(wxALL, 12));
    sizer->Add(box, wxSizerFlags(1).Expand().Border(wxLEFT | wxRIGHT, 12));

    sizer->AddSpacer(12);
    sizer->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL),
               wxSizerFlags().Expand().Border(wxLEFT | wxRIGHT, 4));
    sizer->AddSpacer(12);
    SetSizerAndFit(sizer);
    CenterWindowOnScreen(this);

    // Runs after the fit, so long entries do not widen the dialog. Clear All is set after it
    // because its state depends on the list.
    SyncSelectedFileTypesWithVolume();
    ManageClearAllButtonState();
    addCustom_->Enable(!customType_->IsEmpty());

    Bind(wxEVT_BUTTON, &AddFileTypesDialog::OnAddPresetTypes, this, kAddPresetTypesId);
    Bind(wxEVT_BUTTON, &AddFileTypesDialog::OnAddCustomType, this, kAddCustomTypeId);
    Bind(wxEVT_TEXT_ENTER, &AddFileTypesDialog::OnAddCustomType, this, kFileTypeFieldId);
    Bind(wxEVT_TEXT, &AddFileTypesDialog::OnCustomFileTypeEdit, this, kFileTypeFieldId);
    Bind(wxEVT_BUTTON, &AddFileTypesDialog::OnRemoveSelectedTypes, this, kRemoveTypesId);
    Bind(wxEVT_BUTTON, &AddFileTypesDialog::OnClearAllTypes, this, kClearAllTypesId);
    Bind(wxEVT_LISTBOX, &AddFileTypesDialog::OnSelectType, this);
    // Key events do not travel up to the parent window as command events do, so this one is bound
    // on the list itself.
    types_->Bind(wxEVT_CHAR, &AddFileTypesDialog::OnCharInFileTypesList, this);
    SetToolTips();
}

void AddFileTypesDialog::SetToolTips()
{
    presets_->SetToolTip("Select a category with predefined file types to store on the volume member.");
    addPreset_->SetToolTip(
        "Complement the list with file types that can be stored on this volume member with "
        "the file types of the selected category.");
    // VerifyCustomTypes must keep accepting the three forms named here; it turns each into .gif.
    customType_->SetToolTip("Write down the file type(s) that you want to be stored on this volume "
                            "member.\nYou can enter the file "
                            "type format with or without the leading dot, or with an asterisk in front.\nFor "
                            "example, gif, .gif and "
                            "*.gif are all valid file type formats.");
    addCustom_->SetToolTip(
        "Complement the list with file types that can be stored on this volume member with "
        "the file type(s) you have entered.");
    types_->SetToolTip("Lists the file types that can be stored on this volume member.");
    remove_->SetToolTip("Remove the selected file type(s) from the list for the volume member, and thus "
                        "disallow storing files of this type on it.");
    clearAll_->SetToolTip("Remove all file types from the list for this volume member to designate that any "
                          "file can be stored on it.");
}

// Joins the entries in list order. If that fails, the log quotes text as the cause and the result
// is empty.
wxString AddFileTypesDialog::GetSelectedFileTypes() const
{
    std::vector<wxString> entries;
    for (unsigned k = 0; k < types_->GetCount(); ++k)
        entries.push_back(types_->GetString(k));
    wxString text;
    if (!VP::CreateAffinityStringFromAffinities(entries, text)) {
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to concatenate file types, caused by \"%s\"",
               text.utf8_str().data());
        return wxString();
    }
    return text;
}

bool AddFileTypesDialog::VerifyCustomTypes(const wxString& text, std::vector<wxString>& extensions)
{
    extensions.clear();
    const wxString separators = " \t\r\n";
    // Returns false so that a bad piece can be reported and refused in one statement. The message
    // shows the piece as changed so far: "a.b" appears as ".a.b".
    const auto refuse = [this](const wxString& piece) {
        ShowMessageBoxAddingDialogAsChildToParent(wxString::Format("Invalid extension \"%s\".", piece),
                                                  "Error", wxOK | wxICON_ERROR, this);
        return false;
    };
    std::size_t pos = 0;
    while ((pos = text.find_first_not_of(separators, pos)) != wxString::npos) {
        std::size_t end = text.find_first_of(separators, pos);
        if (end == wxString::npos)
            end = text.length();
        wxString piece = text.substr(pos, end - pos);
        pos = end;
        // A single character takes a dot in front, so c becomes .c; a lone * becomes .* and fails
        // the wildcard check below.
        if (piece.length() == 1) {
            if (piece == ".")
                return refuse(piece);
            piece.Prepend(".");
        } else if (piece.StartsWith("*.")) {
            // Takes off the asterisk and keeps the dot. "*." leaves a bare dot, which is refused.
            piece.erase(0, 1);
            if (piece == ".")
                return refuse(piece);
        } else if (!piece.StartsWith(".")) {
            piece.Prepend(".");
        }
        // A wildcard or a second dot inside would be stored as no extension
        // at all, which lets every file onto the member.
        if (piece.find_first_of("*.?", 1) != wxString::npos)
            return refuse(piece);
        extensions.push_back(piece);
    }
    return true;
}

void AddFileTypesDialog::SyncSelectedFileTypesWithVolume()
{
    std::vector<wxString> pieces;
    VP::ParseAffinitiesToWildcards(volume_.Affinity, pieces, false);
    types_->Clear();
    for (const wxString& piece : pieces)
        types_->Append(piece);
}

// Compares without case, so .JPG is not added beside .jpg. New entries go to the end.
void AddFileTypesDialog::InsertTypeToSelectedTypes(const wxString& extension)
{
    bool listed = false;
    for (unsigned k = 0; k < types_->GetCount() && !listed; ++k)
        listed = types_->GetString(k).IsSameAs(extension, false);
    if (!listed)
        types_->Append(extension);
    ManageClearAllButtonState();
}

void AddFileTypesDialog::ManageClearAllButtonState()
{
    clearAll_->Enable(types_->GetCount() > 0);
}

void AddFileTypesDialog::OnAddPresetTypes(wxCommandEvent&)
{
    const std::set<wxString>* preset = PresetOf(presets_->GetStringSelection());
    if (preset == nullptr)
        return;
    for (const wxString& extension : *preset)
        InsertTypeToSelectedTypes(extension);
    // Appended entries land at the bottom; this brings the top back into view. An empty list has
    // no item 0 to scroll to.
    if (types_->GetCount() > 0)
        types_->SetFirstItem(0);
}

void AddFileTypesDialog::OnAddCustomType(wxCommandEvent&)
{
    std::vector<wxString> extensions;
    // A refused text stays in the field to be corrected, and nothing from it reaches the list.
    if (!VerifyCustomTypes(customType_->GetValue(), extensions))
        return;
    for (const wxString& extension : extensions)
        InsertTypeToSelectedTypes(extension);
    // Clear sends a text event, so OnCustomFileTypeEdit disables Add again.
    customType_->Clear();
}

void AddFileTypesDialog::OnCustomFileTypeEdit(wxCommandEvent&)
{
    // Blanks count as text here: they enable Add, and OnAddCustomType then finds nothing to
    // insert.
    addCustom_->Enable(!customType_->IsEmpty());
}

void AddFileTypesDialog::OnRemoveSelectedTypes(wxCommandEvent&)
{
    wxArrayInt selected;
    types_->GetSelections(selected);
    // Deletes from the highest index down, because a deletion moves later entries up. With 1 and 3
    // selected, 3 goes first; the other way round, old 3 would have become 2.
    std::sort(selected.begin(), selected.end());
    for (std::size_t k = selected.size(); k > 0; --k)
        types_->Delete(static_cast<unsigned>(selected[k - 1]));
    types_->SetFocus();
    remove_->Disable();
    ManageClearAllButtonState();
}

void AddFileTypesDialog::OnClearAllTypes(wxCommandEvent&)
{
    types_->Clear();
    types_->SetFocus();
    clearAll_->Disable();
    remove_->Disable();
}

void AddFileTypesDialog::OnSelectType(wxCommandEvent&)
{
    // The selection is counted again, since the event also comes when an entry is deselected.
    wxArrayInt selected;
    remove_->Enable(types_->GetSelections(selected) > 0);
}

void AddFileTypesDialog::OnCharInFileTypesList(wxKeyEvent& event)
{
    if (event.GetKeyCode() == WXK_CONTROL_A) {
        for (unsigned k = 0; k < types_->GetCount(); ++k)
            types_->SetSelection(static_cast<int>(k));
    } else if (event.GetKeyCode() == WXK_DELETE) {
        // Delete acts as a click on Remove: the event climbs from the button to the dialog, where
        // OnRemoveSelectedTypes is bound. With nothing selected it removes nothing.
        wxCommandEvent click(wxEVT_BUTTON, kRemoveTypesId);
        click.SetEventObject(remove_);
        remove_->GetEventHandler()->ProcessEvent(click);
    }
    event.Skip();
}

} // namespace VP_UI
