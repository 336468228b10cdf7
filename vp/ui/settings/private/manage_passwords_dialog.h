// The network-share passwords: the servers whose login information is
// stored, and a form to add, change and remove entries. Every change is
// written to the store at once (in this process, through the client API)
// and announced to the service. The dialog's copies of passwords are wiped
// when an entry is replaced or removed and when the dialog goes.
#pragma once

#include <wx/dialog.h>

#include <map>
#include <utility>

class wxButton;
class wxListBox;
class wxTextCtrl;

namespace VP_UI {

inline constexpr int kManagePasswordsDialogId = 6059;
inline constexpr int kAddModifyButtonId = 6063;
inline constexpr int kClearButtonId = 6064;
inline constexpr int kRemoveButtonId = 6065;
inline constexpr int kEditButtonId = 6066;
inline constexpr int kServerListId = 6067;

inline constexpr wxChar wcUNCPathDelimiter = wxT('\\');

// Server path -> (user name, password).
using ShareCredentialsMap = std::map<wxString, std::pair<wxString, wxString>>;

class ManagePasswordsDialog : public wxDialog {
  public:
    explicit ManagePasswordsDialog(wxWindow* parent);
    ~ManagePasswordsDialog() override;

    static const wxString AddLabel;    // "&Add"
    static const wxString ModifyLabel; // "&Modify"

    bool LoadCredentials();
    bool AddCredentials();
    bool ModifyCredentials();
    // Gives the path two leading separators and checks its host and share
    // part; the path is changed in place.
    static bool PathIsANetworkShare(wxString& path);
    static bool UsernameIsValid(const wxString& name);
    void SetServerField(const wxString& text);

    wxTextCtrl& ServerField() { return *server_; }
    wxTextCtrl& UserField() { return *user_; }
    wxTextCtrl& PasswordField() { return *password_; }
    wxListBox& ServerList() { return *servers_; }
    wxButton& AddModifyButton() { return *addModify_; }
    const ShareCredentialsMap& Credentials() const { return credentials_; }

  private:
    void OnTextUpdated(wxCommandEvent& event);
    void OnAdd(wxCommandEvent& event);
    void OnClear(wxCommandEvent& event);
    void OnRemove(wxCommandEvent& event);
    void OnEdit(wxCommandEvent& event);
    void OnServerSelected(wxCommandEvent& event);
    void OnCloseButton(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void DoCloseDialog(int id);

    bool InModifyMode() const;
    // Empties the fields and returns the form to add mode.
    void ResetForm();
    void EraseEntry(const wxString& path);
    wxString SelectedServer() const;

    wxTextCtrl* server_ = nullptr;
    wxTextCtrl* user_ = nullptr;
    wxTextCtrl* password_ = nullptr;
    wxListBox* servers_ = nullptr;
    wxButton* addModify_ = nullptr;
    wxButton* clear_ = nullptr;
    wxButton* remove_ = nullptr;
    wxButton* edit_ = nullptr;
    ShareCredentialsMap credentials_;

    wxDECLARE_EVENT_TABLE();
};

} // namespace VP_UI
