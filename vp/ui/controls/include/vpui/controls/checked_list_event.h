// The check-box list's own event: a row's box checked or unchecked by the
// user, or a row activated. Its id is the list's window id.
#pragma once

#include <wx/event.h>

#include <cstdint>

namespace VP_UI {

class CheckedListEvent : public wxCommandEvent {
  public:
    CheckedListEvent(int windowId, wxEventType type, std::uint32_t row);
    CheckedListEvent(const CheckedListEvent& other) = default;
    CheckedListEvent& operator=(const CheckedListEvent& other) = default;

    wxEvent* Clone() const override { return new CheckedListEvent(*this); }
    std::uint32_t GetRow() const { return m_row; }

  private:
    std::uint32_t m_row;
};

} // namespace VP_UI

wxDECLARE_EVENT(vpEVT_COMMAND_CHECKEDLIST_ITEM_CHECKED, VP_UI::CheckedListEvent);
wxDECLARE_EVENT(vpEVT_COMMAND_CHECKEDLIST_ITEM_UNCHECKED, VP_UI::CheckedListEvent);
wxDECLARE_EVENT(vpEVT_COMMAND_CHECKEDLIST_ITEM_ACTIVATED, VP_UI::CheckedListEvent);
