// The Add File Types dialog: edits one member's file-type affinity, the
// extensions whose files the file-type policy stores on that member, from
// the five presets or typed by the user. An empty list means any file may
// be stored on the member. No window of the application opens it yet; who
// stores its result in the member is left to the window that will.
#pragma once

#include <wx/dialog.h>

#include <vector>

#include "vpui/pool_editing/pool_settings.h"

class wxButton;
class wxChoice;
class wxListBox;
class wxTextCtrl;

namespace VP_UI {

inline constexpr int kFileTypeFieldId = 6039;
inline constexpr int kAddPresetTypesId = 6040;
inline constexpr int kAddCustomTypeId = 6041;
inline constexpr int kRemoveTypesId = 6042;
inline constexpr int kClearAllTypesId = 6043;

class AddFileTypesDialog : public wxDialog {
  public:
    static const wxString ImagesStr;
    static const wxString VideoStr;
    static const wxString AudioStr;
    static const wxString DocumentsStr;
    static const wxString WebStr;

    AddFileTypesDialog(wxWindow* parent, const VolumeInfoAndProps& volume);

    // The listed extensions as an affinity text; empty (and logged) when an
    // entry cannot be stored.
    wxString GetSelectedFileTypes() const;
    // Splits typed text into extensions with a leading dot; false, after a
    // box naming the piece, when a piece is no extension.
    bool VerifyCustomTypes(const wxString& text, std::vector<wxString>& extensions);

    wxChoice* GetPresetsChoice() const { return presets_; }
    wxTextCtrl* GetCustomTypeField() const { return customType_; }
    wxListBox* GetFileTypesList() const { return types_; }

  private:
    void SyncSelectedFileTypesWithVolume();
    void InsertTypeToSelectedTypes(const wxString& extension);
    void ManageClearAllButtonState();
    void SetToolTips();

    void OnAddPresetTypes(wxCommandEvent& event);
    void OnAddCustomType(wxCommandEvent& event);
    void OnCustomFileTypeEdit(wxCommandEvent& event);
    void OnRemoveSelectedTypes(wxCommandEvent& event);
    void OnClearAllTypes(wxCommandEvent& event);
    void OnSelectType(wxCommandEvent& event);
    void OnCharInFileTypesList(wxKeyEvent& event);

    const VolumeInfoAndProps volume_;
    wxChoice* presets_ = nullptr;
    wxTextCtrl* customType_ = nullptr;
    wxListBox* types_ = nullptr;
    wxButton* remove_ = nullptr;
    wxButton* addCustom_ = nullptr;
    wxButton* clearAll_ = nullptr;
    wxButton* addPreset_ = nullptr;
};

} // namespace VP_UI
