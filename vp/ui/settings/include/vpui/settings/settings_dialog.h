// The general settings window: a notebook with the Settings page (whether
// pools' mount state survives a restart, and the door to the ambiguity
// settings) and the About page. The caller shows it modally and, on OK,
// stores the box with StorePreserveMountStateChoice.
#pragma once

#include <wx/dialog.h>
#include <wx/notebook.h>
#include <wx/panel.h>

class wxCheckBox;

namespace VP_UI {

inline constexpr int kSettingsNotebookId = 6054;
inline constexpr int kAmbiguitySettingsButtonId = 6055;

class SettingsNotebook : public wxNotebook {
  public:
    SettingsNotebook(wxWindow* parent, wxWindowID id);

  private:
    void OnKeyDown(wxKeyEvent& event);

    wxDECLARE_EVENT_TABLE();
};

class SettingsPage : public wxPanel {
  public:
    explicit SettingsPage(wxWindow* parent);
    bool PreserveMountState() const;

  private:
    wxCheckBox* preserve_ = nullptr;
};

class AboutPage : public wxPanel {
  public:
    explicit AboutPage(wxWindow* parent);

    static const wxString ContactInfo;
    static const wxString WebAddresses;
    static const wxString SupportContact;
    static const wxString ProductInformationHeaderString;
    static const wxString SupportHeaderString;
    static const wxString PlatformHeaderString;
    static const wxString VersionHeaderString;
    static const wxString PatentString;
};

class SettingsDialog : public wxDialog {
  public:
    // `panel`: the main window's panel, the dialog's parent.
    explicit SettingsDialog(wxWindow* panel);

    bool PreserveMountState() const;
    void ShowAboutPage();
    // Opens the ambiguity settings (one at a time) and stores them on OK.
    void OpenAmbiguitySettings();

    SettingsNotebook& Notebook() { return *notebook_; }

  private:
    void OnOk(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void OnAmbiguitySettings(wxCommandEvent& event);
    void DoCloseDialog(int id);

    wxWindow* panel_;
    SettingsNotebook* notebook_ = nullptr;
    SettingsPage* settingsPage_ = nullptr;
    AboutPage* aboutPage_ = nullptr;

    wxDECLARE_EVENT_TABLE();
};

// What the caller does once the dialog has ended with `result`: on wxID_OK
// the box (`preserveMountState`) goes to the service (a failure is logged).
// True when it was stored.
bool StorePreserveMountStateChoice(int result, bool preserveMountState);

} // namespace VP_UI
