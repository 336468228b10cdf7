// A list with a check box in front of every row: view column 0 holds the
// boxes, user column n is view column n + 1. Rows can be disabled (their box
// cannot be toggled), coloured and given client data. The user's clicks on
// a box and row activations reach the parents as CheckedListEvents.
#pragma once

#include <wx/dataview.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "vpui/controls/checked_list_event.h"
#include "vpui/controls/checked_list_model.h"

namespace VP_UI {

class CheckedListEventsDispatcher;

class CheckedListCtrl : private wxDataViewListCtrl {
  public:
    CheckedListCtrl(wxWindow* parent, wxWindowID id, const wxPoint& pos = wxDefaultPosition,
                    const wxSize& size = wxDefaultSize, long style = wxDV_ROW_LINES,
                    const wxValidator& validator = wxDefaultValidator);
    ~CheckedListCtrl() override;

    // The window, for sizers and layout.
    wxWindow* AsWindow() { return this; }

    void AppendColumn(const wxString& title);
    // User columns only. wx's own column helpers ask this count, so the list
    // adds its columns itself and reads the view's count by name.
    unsigned GetColumnCount() const override;
    int GetColumnWidth(unsigned column) const;
    void SetColumnWidth(unsigned column, int width);

    // An unchecked, enabled row without colour; it owns `data`.
    void AppendItem(const std::vector<wxVariant>& texts, wxClientData* data = nullptr);
    void DeleteAllItems();
    std::uint32_t GetItemCount() const;
    void SetItemText(unsigned row, unsigned column, const wxString& text);
    wxString GetItemText(unsigned row, unsigned column) const;
    void SetItemData(unsigned row, wxClientData* data);
    wxClientData* GetItemData(unsigned row) const;

    // Sets the box without an event: users re-read the rows afterwards.
    void CheckItem(unsigned row, bool checked);
    bool IsChecked(unsigned row) const;
    std::uint32_t GetCheckedItemCount() const;
    void EnableItem(unsigned row, bool enabled);
    bool IsEnabled(unsigned row) const;
    void SetItemTextColour(unsigned row, const wxColour& colour);

    int GetSelectedItem() const;
    std::size_t GetSelectedItems(std::vector<unsigned>& rows) const;
    // Checks every enabled selected row when any selected row is unchecked,
    // else unchecks them; no event.
    void SmartToggleSelectedItems();
    // 0 until the list is on the screen: a window shown while the window
    // manager's answer is pending is not on it yet.
    int GetRowHeight(unsigned row) const;
    CheckedListModel* GetStore() const;

    using wxDataViewListCtrl::AddPendingEvent;
    using wxDataViewListCtrl::GetId;
    using wxDataViewListCtrl::SetFocus;
    using wxDataViewListCtrl::SetMinSize;
    using wxDataViewListCtrl::SetToolTip;

    // No column can be dragged to another place.
    void DisableColumnReordering();

  private:
    friend class CheckedListEventsDispatcher;

    void GTKHandleRealized() override;

    std::unique_ptr<CheckedListEventsDispatcher> m_dispatcher;
    bool m_settingChecks = false; // value changes made by CheckItem, not the user
    bool m_realized = false;      // GTK made the view's windows: its rows can be measured
};

} // namespace VP_UI
