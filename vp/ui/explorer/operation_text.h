// The texts of pool paths in the explorer workers' logs and messages.
#pragma once

#include <string>

#include <wx/string.h>

#include "vplib/vp_path_bytes.h"

namespace VP_UI::operation_text {

// A path as a log line shows it.
inline std::string Shown(const wxString& path)
{
    return VP::DisplayTextOfPath(path);
}

// `format` with the path as the user reads it.
inline wxString Quoted(const wxString& format, const wxString& path)
{
    return wxString::Format(format, VP::DisplayFormOfPath(path));
}

} // namespace VP_UI::operation_text
