// What the settings dialogs' tests share: the frame the dialogs open on and
// the look-up of the controls a user sees.
#pragma once

#include <wx/frame.h>
#include <wx/window.h>

#include <functional>

#include "vpui_testing/gui_run.h"

namespace VP_UI::testing {

// The first descendant of `parent` of type T that `match` accepts.
template <class T> T* FindChild(wxWindow* parent, const std::function<bool(T&)>& match = {})
{
    for (wxWindow* child : parent->GetChildren()) {
        if (auto* typed = dynamic_cast<T*>(child); typed != nullptr && (!match || match(*typed)))
            return typed;
        if (T* found = FindChild<T>(child, match))
            return found;
    }
    return nullptr;
}

// A shown frame, the parent the caller's window would be.
inline wxFrame* TestFrame()
{
    auto* frame = new wxFrame(nullptr, wxID_ANY, "Test frame", wxPoint(40, 40), wxSize(300, 200));
    frame->Show();
    PumpUntil([frame] { return frame->IsShownOnScreen(); });
    return frame;
}

} // namespace VP_UI::testing
