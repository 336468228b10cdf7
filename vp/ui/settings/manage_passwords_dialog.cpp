// The network-share passwords dialog: its form, the server list and the
// changes written to the store and announced to the service.
#include "private/manage_passwords_dialog.h"

#include <wx/button.h>
#include <wx/listbox.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "dialog_position.h"
#include "qx/qx_log.h"
#include "vplib/vp_client.h"
#include "vplib/vp_path_bytes.h"
#include "vplib/vp_paths.h"
#include "vpui/shell/message_boxes.h"
#include "vpui/shell/window_helpers.h"

namespace VP_UI {

// Edits the login kept for each server in places that have to agree: the credential store, the
// service that is told of each change, and the dialog's own map with its list box. One form serves
// for adding and for changing an entry: OnEdit switches it to changing, ResetForm back to adding,
// and OnAdd runs the matching method. A change goes to the store first, and only when that
// succeeds to the service, the map and the list. It takes effect at once, so closing the dialog
// has nothing left to store.
const wxString ManagePasswordsDialog::AddLabel = "&Add";
const wxString ManagePasswordsDialog::ModifyLabel = "&Modify";

namespace {

// A copy of a secret, wiped when it goes.
struct SecretText {
    wxString text;
    SecretText() = default;
    explicit SecretText(wxString value) : text(std::move(value)) {}
    // Copying is barred so that a secret is not duplicated by passing the wrapper around by value.
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    // Being a destructor, this also covers the early returns, such as the one after a failed
    // store.
    ~SecretText() { VP::WipeString(text); }
};

constexpr const char* kError = "Error";

// Wipes the user name and password but leaves the entry in the map, so callers that keep the map
// must erase the entry afterwards.
void WipeEntry(std::pair<wxString, wxString>& entry)
{
    VP::WipeString(entry.first);
    VP::WipeString(entry.second);
}

} // namespace

// clang-format off
wxBEGIN_EVENT_TABLE(ManagePasswordsDialog, wxDialog)
    EVT_TEXT(wxID_ANY, ManagePasswordsDialog::OnTextUpdated)
    EVT_BUTTON(kAddModifyButtonId, ManagePasswordsDialog::OnAdd)
    EVT_BUTTON(kClearButtonId, ManagePasswordsDialog::OnClear)
    EVT_BUTTON(kRemoveButtonId, ManagePasswordsDialog::OnRemove)
    EVT_BUTTON(kEditButtonId, ManagePasswordsDialog::OnEdit)
    EVT_BUTTON(wxID_CLOSE, ManagePasswordsDialog::OnCloseButton)
    EVT_LISTBOX(kServerListId, ManagePasswordsDialog::OnServerSelected)
    EVT_LISTBOX_DCLICK(kServerListId, ManagePasswordsDialog::OnEdit)
    EVT_CLOSE(ManagePasswordsDialog::OnClose)
wxEND_EVENT_TABLE()
    // clang-format on

    ManagePasswordsDialog::ManagePasswordsDialog(wxWindow* parent)
    : wxDialog(parent, kManagePasswordsDialogId, "Manage Passwords", wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX)
{
    constexpr int margin = nStandardPlatformMargin;
    auto* column = new wxBoxSizer(wxVERTICAL);
    column->AddSpacer(12);

    auto* box = new wxStaticBoxSizer(wxVERTICAL, this, "Server login information");
    wxWindow* inBox = box->GetStaticBox();
    auto* grid = new wxFlexGridSizer(3, 2, 10, 12);
    grid->AddGrowableCol(1);
    // Adds the text to the grid's first column, 3 pixels lower than the field beside it. The grid
    // fills row by row, so each call must be followed by adding that row's field.
    const auto label = [&](const char* text) {
        auto* lowered = new wxBoxSizer(wxVERTICAL);
        lowered->AddSpacer(3);
        lowered->Add(new wxStaticText(inBox, wxID_ANY, text));
        grid->Add(lowered);
    };
    label("Server:");
    server_ = new wxTextCtrl(inBox, wxID_ANY);
    // Room for about 40 letters; the -1 leaves the height to the control.
    server_->SetMinSize(wxSize(GetTextSize("e", server_).x * 40, -1));
    grid->Add(server_, 0, wxEXPAND);
    label("User name:");
    user_ = new wxTextCtrl(inBox, wxID_ANY);
    grid->Add(user_, 0, wxEXPAND);
    label("Password:");
    password_ = new wxTextCtrl(inBox, wxID_ANY, "", wxDefaultPosition, wxDefaultSize, wxTE_PASSWORD);
    grid->Add(password_, 0, wxEXPAND);
    box->Add(grid, 0, wxEXPAND | wxALL, 8);
    auto* formButtons = new wxBoxSizer(wxHORIZONTAL);
    addModify_ = new wxButton(inBox, kAddModifyButtonId, AddLabel);
    clear_ = new wxButton(inBox, kClearButtonId, "C&lear");
    formButtons->Add(addModify_);
    formButtons->AddSpacer(12);
    formButtons->Add(clear_);
    box->Add(formButtons, 0, wxALIGN_RIGHT | wxLEFT | wxRIGHT, 8);
    box->AddSpacer(12);
    column->Add(box, 0, wxEXPAND | wxLEFT | wxRIGHT, margin);

    column->AddSpacer(10);
    column->Add(new wxStaticText(this, wxID_ANY, "Server list:"), 0, wxLEFT | wxRIGHT, margin);
    auto* listRow = new wxBoxSizer(wxHORIZONTAL);
    servers_ = new wxListBox(this, kServerListId, wxDefaultPosition, wxDefaultSize, 0, nullptr, wxLB_SINGLE);
    // About eight lines of text high, with the width left to the sizer.
    servers_->SetMinSize(wxSize(-1, GetTextSize("A", servers_).y * 8));
    listRow->Add(servers_, 1, wxEXPAND);
    listRow->AddSpacer(6);
    auto* listButtons = new wxBoxSizer(wxVERTICAL);
    remove_ = new wxButton(this, kRemoveButtonId, "&Remove");
    edit_ = new wxButton(this, kEditButtonId, "&Edit");
    listButtons->Add(remove_);
    listButtons->AddSpacer(12);
    listButtons->Add(edit_);
    listRow->Add(listButtons);
    column->Add(listRow, 1, wxEXPAND | wxLEFT | wxRIGHT, margin);
    column->Add(new wxButton(this, wxID_CLOSE, "&Close"), 0, wxALIGN_RIGHT | wxALL, margin);
    SetSizerAndFit(column);
    PlaceDialog(*this, VP::GetManagePasswordsDialogPositionFilePathAsWxString());

    addModify_->SetToolTip(
        "Let Talvek use the server login information you have entered for access to network "
        "shares and mapped network drives exported from this server.");
    clear_->SetToolTip("Clear the fields of the server login information.");
    remove_->SetToolTip("Delete the login information for the selected server from your computer.");
    edit_->SetToolTip("Change the login information for the selected server.");
    server_->SetToolTip("Enter the name or IP address of the server exporting the shares.");
    user_->SetToolTip("Enter the user name of the account whose credentials are to be used for access to the "
                      "shares.");
    password_->SetToolTip(
        "Enter the password of the account whose credentials are to be used for access to the "
        "shares.");
    // The form is empty and no server is selected yet, so none of these has anything to act on.
    // OnTextUpdated and OnServerSelected enable them later.
    for (wxButton* button : {addModify_, clear_, remove_, edit_})
        button->Disable();
    // Done last, when the list exists and the dialog can be the parent of the error box. A failure
    // does not stop the dialog from opening with the entries that were read.
    if (!LoadCredentials())
        ShowMessageBoxAddingDialogAsChildToParent("Error loading (some of) the stored credentials.", kError,
                                                  wxOK | wxICON_ERROR, this);
    // The dialog has neither a Cancel nor an OK button for Escape to fall back on, so the key is
    // tied to Close.
    SetEscapeId(wxID_CLOSE);
}

// The child windows are destroyed by the base class after this body, so the password field can
// still be cleared here.
ManagePasswordsDialog::~ManagePasswordsDialog()
{
    for (auto& entry : credentials_)
        WipeEntry(entry.second);
    if (password_ != nullptr)
        password_->Clear();
}

// Replaces the map and the list together. The old logins are wiped before clear(), since
// afterwards the strings can no longer be reached.
bool ManagePasswordsDialog::LoadCredentials()
{
    for (auto& entry : credentials_)
        WipeEntry(entry.second);
    credentials_.clear();
    const bool ok = VP::svc_GetAllNetworkShareCredentials(credentials_);
    if (!ok)
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to load all stored credentials to the map");
    servers_->Clear();
    // Runs after a failed load too, so the list shows exactly the servers that are in the map.
    for (const auto& entry : credentials_)
        servers_->Append(entry.first);
    return ok;
}

void ManagePasswordsDialog::SetServerField(const wxString& text)
{
    server_->SetValue(text);
}

// The button's label is the only record of the mode. It is compared with the mnemonic included, so
// the label must be set from the two constants and nowhere changed to another text.
bool ManagePasswordsDialog::InModifyMode() const
{
    return addModify_->GetLabel() == ModifyLabel;
}

// Gives an empty string when nothing is selected, so a caller that must tell the two apart checks
// the selection itself.
wxString ManagePasswordsDialog::SelectedServer() const
{
    const int row = servers_->GetSelection();
    return row == wxNOT_FOUND ? wxString() : servers_->GetString(row);
}

// Clearing the fields raises text events that run OnTextUpdated, which can switch Clear on while
// another field is still filled. The buttons are therefore set after the fields.
void ManagePasswordsDialog::ResetForm()
{
    server_->Clear();
    user_->Clear();
    password_->Clear(); // the entry's buffer wipes the characters it drops
    addModify_->SetLabel(AddLabel);
    addModify_->Disable();
    clear_->Disable();
}

// Wipes before erasing, and does nothing for a server that is not in the map.
void ManagePasswordsDialog::EraseEntry(const wxString& path)
{
    const auto entry = credentials_.find(path);
    if (entry == credentials_.end())
        return;
    WipeEntry(entry->second);
    credentials_.erase(entry);
}

void ManagePasswordsDialog::OnTextUpdated(wxCommandEvent&)
{
    // Creating the text fields can already raise this event. Clear is created after the three
    // fields and the Add button, so once both buttons exist the fields can be used too.
    if (addModify_ == nullptr || clear_ == nullptr)
        return; // still being built
    // Adding needs all three fields, clearing just one: with only the server filled in, Add is off
    // and Clear is on.
    const bool all = !server_->IsEmpty() && !user_->IsEmpty() && !password_->IsEmpty();
    const bool any = !server_->IsEmpty() || !user_->IsEmpty() || !password_->IsEmpty();
    addModify_->Enable(all);
    // Clear stays off while an entry is being changed, whatever the fields hold.
    clear_->Enable(!InModifyMode() && any);
}

void ManagePasswordsDialog::OnClear(wxCommandEvent&)
{
    ResetForm();
    servers_->SetFocus();
}

// Serves the Edit button and a double click in the list. It only copies the entry into the form;
// the map and the store change when Modify is pressed.
void ManagePasswordsDialog::OnEdit(wxCommandEvent&)
{
    const auto entry = credentials_.find(SelectedServer());
    if (servers_->GetSelection() == wxNOT_FOUND || entry == credentials_.end())
        return;
    server_->SetValue(entry->first);
    user_->SetValue(entry->second.first);
    password_->SetValue(entry->second.second);
    // Modify stays off until the user changes a field.
    addModify_->SetLabel(ModifyLabel);
    // Must follow the SetValue calls, whose text events make OnTextUpdated enable the buttons for
    // the filled form.
    addModify_->Disable();
    clear_->Disable();
}

void ManagePasswordsDialog::OnServerSelected(wxCommandEvent& event)
{
    // ModifyCredentials takes the selected row as the entry to replace. Keeping the form after the
    // selection moved would write one server's edited login over another's, so the edit is
    // dropped.
    if (InModifyMode())
        ResetForm();
    // The event is also sent when a row is deselected, which has to turn Remove and Edit off
    // again.
    const bool selected = event.IsSelection() && servers_->GetSelection() != wxNOT_FOUND;
    wxASSERT(!selected || credentials_.count(SelectedServer()) != 0);
    remove_->Enable(selected);
    edit_->Enable(selected);
}

void ManagePasswordsDialog::OnAdd(wxCommandEvent&)
{
    bool done = false;
    if (addModify_->GetLabel() == AddLabel) {
        done = AddCredentials();
    } else if (InModifyMode()) {
        done = ModifyCredentials();
    } else {
        wxFAIL_MSG("Incorrect label of Add/Modify button");
        return;
    }
    // False means the user has been told why and can correct the input; true resets the form,
    // which also ends the changing of an entry.
    if (!done)
        return; // the form keeps the input for correction
    ResetForm();
    servers_->SetFocus();
}

namespace {

// The server field as a server path: two leading separators and no
// trailing one. Shows why when it is not one.
bool TakeServerPath(wxWindow* parent, const wxString& field, wxString& path)
{
    // The result is written even when the check fails, so the callers must not use it after false.
    path = field;
    if (!ManagePasswordsDialog::PathIsANetworkShare(path)) {
        ShowMessageBoxAddingDialogAsChildToParent("Entered server path is invalid.", kError, wxOK, parent);
        return false;
    }
    // Removes a single trailing separator, so a server typed with and without one gives the same
    // key in the map and the store.
    if (path.EndsWith(wxString(wcUNCPathDelimiter)))
        path.RemoveLast();
    return true;
}

bool CheckUserName(wxWindow* parent, const wxString& name)
{
    if (ManagePasswordsDialog::UsernameIsValid(name))
        return true;
    ShowMessageBoxAddingDialogAsChildToParent("Entered username is invalid.", kError, wxOK, parent);
    return false;
}

void ShowDuplicate(wxWindow* parent)
{
    ShowMessageBoxAddingDialogAsChildToParent("Login information already exists for this server.",
                                              "Duplicate Login Information", wxOK | wxICON_ERROR, parent);
}

} // namespace

// Checks the path, the user name and duplicates before anything is stored, so each of these
// refusals leaves all places unchanged.
bool ManagePasswordsDialog::AddCredentials()
{
    wxString path;
    if (!TakeServerPath(this, server_->GetValue(), path))
        return false;
    const wxString user = user_->GetValue();
    if (!CheckUserName(this, user))
        return false;
    // Looks up the path without its trailing separator; the raw field text could miss an existing
    // entry.
    if (credentials_.count(path) != 0) {
        ShowDuplicate(this);
        return false;
    }
    SecretText password(password_->GetValue());
    if (!VP::svc_StoreNetworkShareCredentials(path, user, password.text)) {
        ShowMessageBoxAddingDialogAsChildToParent("Error storing the login information.", kError,
                                                  wxOK | wxICON_ERROR, this);
        return false;
    }
    // The old user name and password are empty because this server had no login before.
    VP::svc_NotifyForCredentialsChange(path, "", "", user, password.text);
    credentials_.emplace(path, std::make_pair(user, password.text));
    servers_->Append(path);
    return true;
}

// Replaces the selected entry. With the same server its login is overwritten. With another server,
// say A changed to B, B is stored and announced first and A is deleted afterwards, so a failure in
// between leaves both logins rather than none.
bool ManagePasswordsDialog::ModifyCredentials()
{
    const int row = servers_->GetSelection();
    // With no entry left to change, this counts as done and OnAdd resets the form.
    if (row == wxNOT_FOUND)
        return true;
    const wxString oldPath = servers_->GetString(row);
    wxString path;
    if (!TakeServerPath(this, server_->GetValue(), path))
        return false;
    // Compared after the trailing separator is gone, so typing one behind the listed name does not
    // count as a move.
    const bool moved = path != oldPath;
    // Without a move the path is of course in the map already, so only a new path can be a
    // duplicate.
    if (moved && credentials_.count(path) != 0) {
        ShowDuplicate(this);
        return false;
    }
    const wxString user = user_->GetValue();
    if (!CheckUserName(this, user))
        return false;
    SecretText password(password_->GetValue());
    // The new entry is stored before anything is deleted or announced: a
    // failed store leaves the store, the service and the dialog as they were.
    if (!VP::svc_StoreNetworkShareCredentials(path, user, password.text)) {
        ShowMessageBoxAddingDialogAsChildToParent("Error storing the new login information.", kError,
                                                  wxOK | wxICON_ERROR, this);
        return false;
    }
    // The old login is copied now because the service needs it and EraseEntry wipes the map's
    // strings. If the map has no such entry, the old values are empty.
    const auto old = credentials_.find(oldPath);
    const wxString oldUser = old != credentials_.end() ? old->second.first : wxString();
    SecretText oldPassword(old != credentials_.end() ? old->second.second : wxString());
    if (!moved) {
        VP::svc_NotifyForCredentialsChange(path, oldUser, oldPassword.text, user, password.text);
        // The erase has to come first: emplace leaves an existing key untouched, and the map would
        // keep the old login. The list row already shows the right name.
        EraseEntry(oldPath);
        credentials_.emplace(path, std::make_pair(user, password.text));
        return true;
    }
    VP::svc_NotifyForCredentialsChange(path, "", "", user, password.text);
    credentials_.emplace(path, std::make_pair(user, password.text));
    if (!VP::svc_DeleteNetworkShareCredentialsFromStore(oldPath)) {
        // The old server's entry is still stored: it stays, and the service keeps it.
        QX_LOG(QX_LOG_CAT_MAIN, QX_LOG_ERROR, "Unable to delete the credentials we're about to modify");
        // Both servers now have a stored login, so the new one gets a row of its own and the
        // selected row keeps the old name.
        servers_->Append(path);
        return true;
    }
    // Empty new values tell the service that the old server no longer has a login.
    VP::svc_NotifyForCredentialsChange(oldPath, oldUser, oldPassword.text, "", "");
    EraseEntry(oldPath);
    // Renames the row in place, so the server keeps its position in the list.
    servers_->SetString(row, path);
    return true;
}

void ManagePasswordsDialog::OnRemove(wxCommandEvent&)
{
    const int row = servers_->GetSelection();
    if (row == wxNOT_FOUND)
        return;
    if (ShowMessageBoxAddingDialogAsChildToParent(
            "Login information for the selected server will be deleted.", "Warning",
            wxOK | wxCANCEL | wxICON_WARNING, this) != wxOK)
        return;
    const wxString path = servers_->GetString(row);
    // The store comes first here too: if the deletion fails, the service, the map and the list
    // still hold the entry.
    if (!VP::svc_DeleteNetworkShareCredentialsFromStore(path)) {
        ShowMessageBoxAddingDialogAsChildToParent(
            wxString::Format("Error removing credentials for server %s.", path), kError, wxOK | wxICON_ERROR,
            this);
        return;
    }
    const auto old = credentials_.find(path);
    // Has to run before EraseEntry, which wipes the old login that is passed here.
    if (old != credentials_.end())
        VP::svc_NotifyForCredentialsChange(path, old->second.first, old->second.second, "", "");
    EraseEntry(path);
    servers_->Delete(row);
    // The selected row is gone, so the buttons that act on it stay off until another server is
    // picked.
    remove_->Disable();
    edit_->Disable();
    // Also ends the changing of the removed entry, if the form was showing it.
    ResetForm();
    servers_->SetFocus();
}

void ManagePasswordsDialog::OnCloseButton(wxCommandEvent&)
{
    DoCloseDialog(wxID_CLOSE);
}

void ManagePasswordsDialog::OnClose(wxCloseEvent&)
{
    DoCloseDialog(wxID_CLOSE);
}

void ManagePasswordsDialog::DoCloseDialog(int id)
{
    // Cleared now rather than left to the destructor, because the dialog object lives on after
    // EndModal, and after Destroy until its deferred deletion.
    password_->Clear();
    CloseDialogSavingPosition(*this, VP::GetManagePasswordsDialogPositionFilePathAsWxString(), id,
                              "Unable to save Manage passwords dialog's position");
}

} // namespace VP_UI
