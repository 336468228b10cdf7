// The check-box list's event and its three types, made at start-up.
#include "vpui/controls/checked_list_event.h"

wxDEFINE_EVENT(vpEVT_COMMAND_CHECKEDLIST_ITEM_CHECKED, VP_UI::CheckedListEvent);
wxDEFINE_EVENT(vpEVT_COMMAND_CHECKEDLIST_ITEM_UNCHECKED, VP_UI::CheckedListEvent);
wxDEFINE_EVENT(vpEVT_COMMAND_CHECKEDLIST_ITEM_ACTIVATED, VP_UI::CheckedListEvent);

namespace VP_UI {

CheckedListEvent::CheckedListEvent(int windowId, wxEventType type, std::uint32_t row)
    : wxCommandEvent(type, windowId), m_row(row)
{
}

} // namespace VP_UI
