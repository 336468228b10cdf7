// A drop-down list whose items are normal items, separators (a caption
// between two lines) or disabled items (grey text). Separators and disabled
// items can be neither chosen with the mouse nor reached with the arrow
// keys. An item's kind is a prefix of its stored text, so the combo box
// keeps its usual string storage; the item-container calls see the text
// without the prefix. A ready component: no window of the application
// creates one yet.
#pragma once

#include <wx/odcombo.h>

namespace VP_UI {

// Where a separator's parts go in its rectangle: a line left of the caption,
// the caption, and a line right of it.
struct SeparatorLayout {
    wxPoint leftFrom, leftTo;
    wxPoint caption;
    wxPoint rightFrom, rightTo;
};
SeparatorLayout LayOutSeparator(const wxRect& rect, const wxSize& caption);

class ExtendedComboCtrl : public wxOwnerDrawnComboBox {
  public:
    ExtendedComboCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                      const wxSize& size = wxDefaultSize, long style = 0);
    ~ExtendedComboCtrl() override;

    int AppendNormalItem(const wxString& text);
    void InsertNormalItem(const wxString& text, unsigned int pos);
    int AppendSeparator(const wxString& caption);
    void InsertSeparator(const wxString& caption, unsigned int pos);
    int AppendDisabledItem(const wxString& text);
    void InsertDisabledItem(const wxString& text, unsigned int pos);

    // By the stored text; false for an index outside the items.
    bool IsNormalItem(int index) const;
    bool IsSeparator(int index) const;
    bool IsDisabledItem(int index) const;
    static bool IsPrefixedString(const wxString& text);
    static wxString GetNonPrefixedString(const wxString& text);

    // The nearest normal item from `from` (not included) in steps of `step`;
    // wxNOT_FOUND when there is none.
    int FindNormalItem(int from, int step) const;

    wxString GetString(unsigned int n) const override;
    // Keeps the item's kind.
    void SetString(unsigned int n, const wxString& text) override;
    int FindString(const wxString& text, bool caseSensitive = false) const override;
    // A separator is never selected: selecting one clears the selection.
    void Select(int n) override;
    void SetSelection(int n) override;

    void OnDrawItem(wxDC& dc, const wxRect& rect, int item, int flags) const override;
    wxCoord OnMeasureItem(size_t item) const override;
    wxCoord OnMeasureItemWidth(size_t item) const override;

  private:
    wxString StoredString(int index) const;
};

// The list of an ExtendedComboCtrl: hover, clicks and keys pass over
// separators and disabled items.
class ExtendedComboPopup : public wxVListBoxComboPopup {
  public:
    ~ExtendedComboPopup() override;
    // Keys on the closed combo.
    void OnComboKeyEvent(wxKeyEvent& event) override;
    // Typed characters on the closed combo: "#" is swallowed here too.
    void OnComboCharEvent(wxKeyEvent& event) override;
    ExtendedComboCtrl* GetExtendedComboCtrl() const;

  private:
    void OnMouseMove(wxMouseEvent& event);
    void OnLeftDown(wxMouseEvent& event);
    void OnLeftUp(wxMouseEvent& event);
    void OnKeyDown(wxKeyEvent& event);
    void OnChar(wxKeyEvent& event);

    wxDECLARE_EVENT_TABLE();
};

} // namespace VP_UI
