// The explorer window's status bar: the pool's status icon, then its name,
// size, used percentage and free space, each field standing under the
// members list's column of the same figure, with a line after each field.
#pragma once

#include <wx/bitmap.h>
#include <wx/panel.h>
#include <wx/statbmp.h>
#include <wx/statline.h>
#include <wx/stattext.h>

#include <array>
#include <cstdint>
#include <vector>

namespace VP_UI {

class PoolStatusBar : public wxPanel {
  public:
    static constexpr int nPoolStatusBarColumnsCount = 4;
    // The icon's status: the pool is consistent, or not (or unknown).
    enum PoolStatusType : int { kPoolStatusOk = 0, kPoolStatusWarning = 1 };

    explicit PoolStatusBar(wxWindow* parent);

    void SetStatusText(const wxString& text, int column);
    void SetStatusIcon(int status);
    // Lines and fields 1 to 3 moved under the members list's first four columns.
    void SetStatusWidths(const std::vector<int>& widths);

    wxString GetStatusText(int column) const;
    // Whether the icon shown is the OK icon.
    bool ShowsOkIcon() const { return m_showsOk; }
    wxStaticLine* Separator(int i) const { return m_lines[static_cast<std::size_t>(i)]; }
    wxStaticText* Field(int i) const { return m_texts[static_cast<std::size_t>(i)]; }

  private:
    wxBitmap m_ok, m_warning;
    wxStaticBitmap* m_icon = nullptr;
    std::array<wxStaticLine*, 4> m_lines{};
    std::array<wxStaticText*, 4> m_texts{};
    bool m_showsOk = true;
};

} // namespace VP_UI
