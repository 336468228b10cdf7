// The ambiguity report: a UTF-8 text file in the "Ambiguity Reports" folder
// listing what an analysis found.
#pragma once

#include <wx/datetime.h>
#include <wx/string.h>

#include "vpui/ambiguity/ambiguity_walk.h"

namespace VP_UI {

// The report's file name: the name with each "/" as ":", "-", the time as
// "%Y-%m-%d_%H-%M-%S" and ".txt".
wxString AmbiguityReportFileName(const wxString& name, const wxDateTime& time);

// Writes the report of `findings`, named after `fileName` and `time` (local),
// headed with `headerName`; `reportPath` gets its path. False, logged, when
// the folder or the file cannot be made or a write fails (a partly written
// file stays).
bool LogAmbiguities(const AmbiguityFindings& findings, const wxString& fileName, const wxString& headerName,
                    wxString& reportPath, const wxDateTime& time);

} // namespace VP_UI
