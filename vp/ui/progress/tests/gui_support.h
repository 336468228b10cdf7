// What the window tests of the framework and the controls need of a real
// display: a pump of the GUI loop, settling, simulated clicks and an answer
// for the next modal dialog. gui_main.cpp starts Xvfb and the application.
#pragma once

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/gdicmn.h>

#include <functional>

namespace VP_UI::gui {

// Runs the GUI loop until `done`, for at most 20 s.
bool PumpUntil(const std::function<bool()>& done);
// Runs the GUI loop for a short while (pending events, idle, redraws).
void Settle();
// A click on a button, as the button itself reports it.
void Click(wxButton* button);
// Real pointer clicks at a screen position, through the UI simulator.
void ClickAt(const wxPoint& screen);
void DoubleClickAt(const wxPoint& screen);
// The next modal dialog is not shown: `answer` sees it and gives its result.
void AnswerNextModal(std::function<int(wxDialog*)> answer);

} // namespace VP_UI::gui
