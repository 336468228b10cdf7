// The pool list's error boxes: plain modal boxes titled "Error", no parent.
#pragma once

#include <wx/string.h>

namespace VP_UI {

void ShowPoolListError(const wxString& text);

} // namespace VP_UI
