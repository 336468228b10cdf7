// Ends the busy cursor for as long as a message box is up.
#pragma once

#include <wx/utils.h>

namespace VP_UI {

class SuspendBusyCursor {
  public:
    SuspendBusyCursor() { wxEndBusyCursor(); }
    ~SuspendBusyCursor() { wxBeginBusyCursor(wxHOURGLASS_CURSOR); }
    SuspendBusyCursor(const SuspendBusyCursor&) = delete;
    SuspendBusyCursor& operator=(const SuspendBusyCursor&) = delete;
};

} // namespace VP_UI
