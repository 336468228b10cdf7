// The ambiguity analysis proper: the mounted members of a pool walked side
// by side, level by level, finding the names that exist in one relative
// path on two or more members (as files, or as a file on some and a folder
// on others) and the folders shared with a differing hidden flag or
// differing mode, owner or group. Wx base only: it works on folder paths.
#pragma once

#include <wx/arrstr.h>
#include <wx/string.h>

#include <vector>

class wxThread;

namespace VP_UI {

// One ambiguous name: its path relative to the members' roots (no leading
// "/") and the names of the members that hold it, in ascending order.
struct Ambiguity {
    wxString path;
    wxArrayString members;
};

struct AmbiguityFindings {
    std::vector<Ambiguity> ambiguities;
    wxArrayString hiddenFlagFolders;
    wxArrayString securityFolders;

    bool Empty() const { return ambiguities.empty() && hiddenFlagFolders.empty() && securityFolders.empty(); }
};

// Names compare as the pool compares them: exactly, or ignoring ASCII case
// when every member folds case. Negative, 0 or positive.
int CompareFileNames(const wxString& a, const wxString& b, bool foldCase = false);
// Whether the file system under `root` ignores name case (FAT, exFAT, or a
// case-folded folder tree).
bool MemberNamesIgnoreCase(const wxString& root);

// Walks the members `names` (displayed names) with the roots `roots` (same
// order) from their roots. `thread`, when given, is polled for a stop
// request before each listing, each merge step and each listed entry; a
// stop ends the walk early and still answers true. False when a shared
// folder's attributes could not be read.
bool GetAmbiguitiesForPaths(const wxArrayString& names, const wxArrayString& roots,
                            AmbiguityFindings& findings, wxThread* thread);

} // namespace VP_UI
