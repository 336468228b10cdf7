// The main window's row of nine labelled tools. The frame decides their
// states, tooltips and the Mount tool's face; a click reaches the frame as
// a menu command with the tool's id.
#pragma once

#include <wx/toolbar.h>

#include "vpui/shell/click_tooltips.h"

namespace VP_UI {

class MainWindowToolBar : public wxToolBar {
  public:
    enum ToolId : int {
        kNew = 6002,
        kEdit = 6003,
        kDelete = 6004,
        kMount = 6005,
        kExplore = 6006,
        kImport = 6007,
        kExport = 6008,
        kSettings = 6009,
        kHelp = 6010,
    };
    static constexpr int kToolCount = 9;
    static const wxString aButtonLabels[kToolCount];
    static const wxString kDismountLabel;

    explicit MainWindowToolBar(wxWindow* frame);

    // The nine tools, enabled, with empty tooltips.
    void CreateTools();
    // Changes between a Begin and its End share one layout; they nest.
    void BeginToolbarChange();
    void EndToolbarChange();

    bool ButtonIsEnabled(ToolId tool) const;
    void SetButtonEnabledState(ToolId tool, bool enabled);
    void SetButtonToolTip(ToolId tool, const wxString& text);
    wxString ButtonToolTip(ToolId tool) const;

    void SetMountButton();
    void SetUnmountButton();
    bool MountButtonIsInMountState() const;

  private:
    void SetMountButton(const wxBitmap& bitmap, const wxString& label);
    void OnToolClicked(wxCommandEvent& event);
    void OnToolEnter(wxCommandEvent& event);

    int m_changes = 0;
    // No tooltip shows under the pointer after a click.
    ToolTipsAfterClick m_tips{*this};
    wxBitmap m_mountBitmap;
    wxBitmap m_dismountBitmap;
};

} // namespace VP_UI
